#!/usr/bin/env bash
# Smoke test of the desktop shell under Xvfb, driving the test build of the application from
# outside: the window and its close request through X11, later launches as a user would start
# them, and the page's own observations through the log the test build writes.
#
# Usage: shell_smoke.sh <test app> <x-close-request> <artifacts folder> [full|no-bus]
# "no-bus" runs without any session bus: the shell, its page and its tray must still work.
#
# Every wait polls with a deadline, so a broken build fails here instead of hanging CI.
set -uo pipefail

app=$1
closer=$2
artifacts=$3
mode=${4:-full}

work=$(mktemp -d /tmp/velmo-e2e-XXXXXX)
log=$work/log
app_pid=""
xvfb_pid=""

cleanup() {
  if [[ -n $app_pid ]] && kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- log"
  cat "$log" 2>/dev/null
  echo "--- application output"
  tail -n 40 "$work/app.out" 2>/dev/null
  exit 1
}
pass() { echo "ok: $*"; }

# wait_until <seconds> <command...>: polls the command until it succeeds or time runs out.
wait_until() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}

has_line() { grep -qxF -- "$1" "$log" 2>/dev/null; }
count_lines() { grep -cxF -- "$1" "$log" 2>/dev/null; }
has_lines() { [[ $(count_lines "$1") -ge $2 ]]; }
expect_line() {
  wait_until 60 has_line "$2" || fail "$1: no line '$2'"
  pass "$1"
}

# --- a private display, home and runtime folder
exec {display_fd}>"$work/display"
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
xvfb_pid=$!
wait_until 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
export DISPLAY=":$(head -n 1 "$work/display")"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run VELMO_TEST_LOG=$log
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
if [[ $mode == no-bus ]]; then
  unset DBUS_SESSION_BUS_ADDRESS
elif [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  fail "no session bus: run this inside scripts/with-test-session"
fi

win=""
find_window() {
  win=$(xdotool search --name '^Velmo Desktop v0\.2\.6$' 2>/dev/null | head -n 1)
  [[ -n $win ]]
}
map_state() { xwininfo -id "$win" 2>/dev/null | sed -n 's/^ *Map State: //p'; }
is_viewable() { [[ $(map_state) == IsViewable ]]; }
is_unmapped() { [[ $(map_state) == IsUnMapped ]]; }
app_alive() { kill -0 "$app_pid" 2>/dev/null; }
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }

# later_launch <expected exit code> <args...>: a second start of the application.
later_launch() {
  local expected=$1 rc
  shift
  timeout 30 "$app" "$@" >>"$work/later.out" 2>&1
  rc=$?
  [[ $rc -eq $expected ]] || fail "a later launch with '$*' exited with $rc: $(tail -n 5 "$work/later.out")"
}

"$app" >"$work/app.out" 2>&1 &
app_pid=$!

# --- the window
wait_until 30 find_window || fail "no window titled 'Velmo Desktop v0.2.6'"
wait_until 10 is_viewable || fail "the window is not shown"
pass "window titled 'Velmo Desktop v0.2.6' is shown"
geometry=$(xwininfo -id "$win" | sed -n 's/^ *\(Absolute upper-left [XY]\|Width\|Height\): *//p' | tr '\n' ' ')
[[ $geometry == "280 130 720 540 " ]] || fail "window geometry (x y w h) is '$geometry', not 720 x 540 centred"
pass "720 x 540, centred"
xprop -id "$win" WM_NORMAL_HINTS | grep -q "minimum size: 620 by 460" || fail "no minimum size 620 x 460"
pass "minimum size 620 x 460"
expect_line "setup ran and built the tray" 'setup true'

# --- the page: first script, commands, events, channels, policy
expect_line "first script ran" 'first-script {"stored":null}'
expect_line "inline script without a digest is blocked" 'inline-script {"ran":false,"blocked":true}'
expect_line "command answered with its JSON" 'echo {"text":"中文“引号”…","n":42,"list":[1,null,true]}'
expect_line "failed command rejects with its display text" 'fail {"rejectedWith":"string","text":"测试失败：“引号”…"}'
expect_line "unknown command rejected" 'unknown {"rejectedWith":"string","text":"unknown command: no_such_command"}'
expect_line "missing argument rejected" 'bad-args {"rejectedWith":"string","text":"command test_channel: missing argument `progress`"}'
expect_line "application version" 'version "0.2.6"'
expect_line "window command not granted" 'not-granted {"rejectedWith":"string","text":"unknown command: window:set_title"}'
ticks=$(seq -s, 0 49)
expect_line "events from a worker thread arrive in order; unlisten ends a subscription" \
  "events {\"emitted\":50,\"received\":[$ticks],\"later\":[0,1,2]}"
steps=$(seq -s, 0 19)
expect_line "channel messages arrive in order" "channel {\"answer\":\"done\",\"messages\":[$steps]}"
expect_line "window theme follows the page's choice" 'theme {"becameDark":true,"becameLight":true}'
expect_line "tray menu replaced whole" 'tray {"hasTray":true,"activatedBeta":true,"oldMenuItemGone":true}'
expect_line "tray item reports its identifier" 'tray-item "beta"'
expect_line "page finished" 'done true'
expect_line "navigation away is refused" 'still-here "velmo-app://localhost/index.html"'
visible=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l)
[[ $visible -eq 1 ]] || fail "$visible visible windows; a new window was opened"
pass "no new window"

mkdir -p "$artifacts"
shot="$artifacts/shell-smoke-$mode.png"
import -window root "$shot" && [[ -s $shot ]] || fail "no screenshot"
pass "screenshot kept as $shot"

if [[ $mode == full ]]; then
  # --- close request: hidden, still running
  "$closer" "$win" || fail "could not send the close request"
  wait_until 10 is_unmapped || fail "the close request did not hide the window"
  expect_line "close request reached the application" 'close-requested "main"'
  app_alive || fail "the application ended on a close request"
  pass "close request hides the window; the process stays"

  # --- a later launch shows the window again and ends
  later_launch 0
  wait_until 10 is_viewable || fail "a later launch did not show the window"
  expect_line "later launch handed over" 'second-instance []'
  pass "a later launch exits 0 and the window is visible again"

  link='velmodesktop://apply-key?key_id=12&client=codex'
  later_launch 0 "$link"
  expect_line "deep link of a later launch reaches the open-URL listener" "open-urls [\"$link\"]"

  # --- restart: the same process starts over; the page's local storage persists
  later_launch 0 --test-restart
  wait_until 30 has_lines "started {\"pid\":$app_pid,\"args\":[]}" 2 ||
    fail "the application did not restart in place"
  expect_line "page of the restarted application finds its local storage" 'first-script {"stored":"kept"}'
  wait_until 30 find_window || fail "no window after the restart"
  wait_until 10 is_viewable || fail "the window is not shown after the restart"
  pass "restart re-executes the same process"
  wait_until 60 has_lines 'done true' 2 || fail "the restarted page did not finish"
fi

# --- quit through the test build's hook; the exit code is the application's
later_launch 0 --test-quit
wait_until 30 app_gone || fail "the application did not end"
wait "$app_pid"
rc=$?
app_pid=""
[[ $rc -eq 0 ]] || fail "the application exited with $rc"
pass "application exits 0"
echo "shell smoke test ($mode) passed"
