#!/usr/bin/env bash
# The test build of the application (velmo-desktop-testable) under Xvfb, with its real setup:
# the tray's menu in the page's language (read from the tray's menu on the session bus), the
# close request that hides the window, and a later launch that shows it again and exits 0. The
# test build keeps WebKit's inspector variables, which its WebDriver needs: started with one,
# it listens where that asks, which shows that app_window.sh's check of the released program
# would see a listening inspector.
#
# Usage: testable_window.sh <velmo-desktop-testable> <x-close-request>
set -uo pipefail

app=$1
closer=$2

source "$(dirname "$0")/lib.sh"

# The application's own connection to the session bus, found by its process id.
app_bus_name() {
  local name pid
  for name in $(gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames |
    grep -o "':[0-9.]*'" | tr -d "'"); do
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
      sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
    if [[ $pid == "$app_pid" ]]; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

# The labels of the tray's menu, in order, joined by "|".
tray_labels() {
  local name
  name=$(app_bus_name) || return 1
  gdbus call --session --dest "$name" --object-path /org/ayatana/NotificationItem/main_tray/Menu \
    --method com.canonical.dbusmenu.GetLayout 0 -- -1 "[]" 2>/dev/null |
    grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/" | paste -sd '|'
}
labels_are() { [[ $(tray_labels) == "$1" ]]; }

start_session with-bus
data="$HOME/Library/Application Support/VelmoDesktop"
mkdir -p "$data"
printf 'zh-Hant' >"$data/ui-language"
export VELMO_DESKTOP_SKIP_AUTOSTART=1 VELMO_LAUNCHD_ROOT=$work/launchd

inspector_port=$(free_port)
WEBKIT_INSPECTOR_SERVER=127.0.0.1:$inspector_port "$app" >"$work/app.out" 2>&1 &
app_pid=$!

expect_main_window
# grep reads to the end (no -q), so the pipe never ends early under pipefail.
inspector_listens() {
  listening_ports $(process_tree "$app_pid") | grep -x "$inspector_port" >/dev/null
}
wait_until 30 inspector_listens ||
  fail "the test build does not listen on $inspector_port: its processes listen on" \
    "'$(listening_ports $(process_tree "$app_pid") | paste -sd ' ')'"
pass "the test build keeps the inspector variable and listens on $inspector_port"
# The tray starts in the saved language (tray_menu_test covers that); once the page has
# started it hands the tray its own, which with empty storage in this C-locale environment is
# English. Only that end state is certain: how long the saved language shows depends on how
# soon the page starts.
expected='Open Velmo Desktop|Refresh status|Quit'
wait_until 30 labels_are "$expected" ||
  fail "the tray's menu reads '$(tray_labels)', not '$expected'"
[[ $(cat "$data/ui-language") == en ]] ||
  fail "the saved language is '$(cat "$data/ui-language")', not the page's 'en'"
pass "the tray's menu has its three items in the page's language, which is saved"

expect_close_hides
expect_later_launch_shows
echo "test build window test passed"
