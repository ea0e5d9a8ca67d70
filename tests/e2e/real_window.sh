#!/usr/bin/env bash
# The test build's real window driven through WebKitGTK's WebDriver (webdriver/real_window.test.mjs)
# under Xvfb, against the test bed's demo account in a scratch computer with no stored session,
# and a Codex configuration of the user's own that must come back byte for byte. The program is
# the demo computer's copy of the build, which the demo's update replaces.
#
# Usage: real_window.sh <build folder> <artifacts folder>   (inside scripts/with-test-session)
set -uo pipefail

build=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)

source "$here/lib.sh"
source "$here/../testbed/demo_computer.sh"

# The driver ends the application with its session; should the test die first, the
# application of this computer (found by its program and home) is ended here. WebKit's
# automation also has the session bus start the accessibility bus, whose launcher outlives the
# bus and would hold CTest's output open until the test's time runs out: it goes too.
end_started() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    if [[ $exe == "$demo_app" ]]; then
      tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "HOME=$HOME" || continue
    elif [[ $exe == */at-spi-bus-launcher ]]; then
      tr '\0' '\n' <"$proc/environ" 2>/dev/null |
        grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" || continue
    else
      continue
    fi
    kill "${proc#/proc/}" 2>/dev/null
  done
}
trap 'end_started; demo_computer_stop; cleanup' EXIT

start_session with-bus
mkdir "$work/computer"
demo_computer_start "$work/computer" "$build" record || fail "the demo computer did not start"
unset CODEX_HOME CLAUDE_CONFIG_DIR

mkdir -p "$HOME/.codex"
cat >"$HOME/.codex/config.toml" <<'TOML'
# My own settings.
model = "o3"   # the one I like
approval_policy = "on-request"

[mcp_servers.files]
command = "npx"
args = ["-y", "files-server"]

[[profiles.extra]]
name = "kept"
TOML

# The driver's screenshots need the compositor, with GL and its frames shared as DMA-BUFs: an
# empty GDK_GL and a 0 here keep the window from turning either off (see the automation hook).
export GDK_GL= WEBKIT_DISABLE_DMABUF_RENDERER=0
# The opener writes down the environment it is started with, then does the demo's opener's work.
cat >"$work/recording-opener" <<SCRIPT
#!/bin/sh
env >>'$work/opener-env'
echo -- >>'$work/opener-env'
exec '$VELMO_TEST_OPENER' "\$@"
SCRIPT
chmod 755 "$work/recording-opener"
export VELMO_TEST_OPENER=$work/recording-opener VELMO_OPENER_ENV=$work/opener-env
# The save dialog's stand-in saves the page's downloads here.
export VELMO_TEST_DOWNLOAD_DIR=$work/downloads
export VELMO_TEST_AUTOMATION=1 VELMO_DEMO_APP=$demo_app VELMO_DEMO_OPENED=$demo_opened
export VELMO_DEMO_BED_LOG=$work/computer/testbed.log VELMO_DEMO_BED_URL=$demo_bed_url
export VELMO_DEMO_UPDATE_VERSION=$demo_update_version VELMO_WINDOW_ARTIFACTS=$artifacts
export VELMO_WINDOW_LOG=$work/app.out
node --test --test-reporter=spec "$here/webdriver/real_window.test.mjs" || fail "the real window's test failed"
echo "real window test passed"
