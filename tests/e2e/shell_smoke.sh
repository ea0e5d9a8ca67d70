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

source "$(dirname "$0")/lib.sh"

has_line() { grep -qxF -- "$1" "$log" 2>/dev/null; }
count_lines() { grep -cxF -- "$1" "$log" 2>/dev/null; }
has_lines() { [[ $(count_lines "$1") -ge $2 ]]; }
expect_line() {
  wait_until 60 has_line "$2" || fail "$1: no line '$2'"
  pass "$1"
}

# The full run starts the way the desktop starts a link it hands over: with the link among the
# first launch's arguments (and another argument that a restart keeps).
first_link='velmodesktop://auth/callback?code=abc&state=xyz'
first_args=()
if [[ $mode == no-bus ]]; then
  start_session no-bus
else
  start_session with-bus
  first_args=(--test-kept "$first_link")
fi
"$app" "${first_args[@]}" >"$work/app.out" 2>&1 &
app_pid=$!

expect_main_window
expect_line "setup ran and built the tray" 'setup true'
if [[ $mode == no-bus ]]; then
  expect_line "a first launch without links has none" 'launch-urls []'
else
  expect_line "the links of the first launch are there to ask for" "launch-urls [\"$first_link\"]"
fi

# --- the page: first script, commands, events, channels, policy
expect_line "first script ran" 'first-script {"stored":null}'
expect_line "inline script without a digest is blocked" 'inline-script {"ran":false,"blocked":true}'
expect_line "command answered with its JSON" 'echo {"text":"中文“引号”…","n":42,"list":[1,null,true]}'
expect_line "failed command rejects with its display text" 'fail {"rejectedWith":"string","text":"测试失败：“引号”…"}'
expect_line "unknown command rejected" 'unknown {"rejectedWith":"string","text":"unknown command: no_such_command"}'
expect_line "missing argument rejected" 'bad-args {"rejectedWith":"string","text":"command test_channel: missing argument `progress`"}'
expect_line "application version" "version \"$VELMO_VERSION\""
expect_line "window command not granted" 'not-granted {"rejectedWith":"string","text":"unknown command: window:set_title"}'
refused='{"ok":false,"error":"command test_report refused: only the application'"'"'s own page may call it"}'
expect_line "a same-origin child frame reaches no command" \
  "child-frame {\"reachable\":true,\"answers\":[$refused,$refused]}"
has_line 'child-frame "reached"' && fail "a child frame's message ran a command"
ticks=$(seq -s, 0 49)
expect_line "events from a worker thread arrive in order; unlisten ends a subscription" \
  "events {\"emitted\":50,\"received\":[$ticks],\"later\":[0,1,2]}"
steps=$(seq -s, 0 19)
expect_line "channel messages arrive in order" "channel {\"answer\":\"done\",\"messages\":[$steps]}"
expect_line "window theme follows the system until the page sets one, and again after null" \
  'theme {"systemWasDark":false,"becameDark":true,"becameLight":true,"followsSystemAgain":true}'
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
  expect_close_hides
  expect_line "close request reached the application" 'close-requested "main"'

  # --- a later launch shows the window again and ends
  expect_later_launch_shows
  expect_line "later launch handed over" 'second-instance []'

  link='velmodesktop://apply-key?key_id=12&client=codex'
  later_launch 0 "$link"
  expect_line "deep link of a later launch reaches the open-URL listener" "open-urls [\"$link\"]"

  # --- restart: the same process starts over with its arguments, less the links it has
  # handled already; the page's local storage persists
  later_launch 0 --test-restart
  wait_until 30 has_line "started {\"pid\":$app_pid,\"args\":[\"--test-kept\"]}" ||
    fail "the application did not restart in place with its arguments less its links"
  expect_line "the restarted application has no links to handle again" 'launch-urls []'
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

if [[ $mode == full ]]; then
  # --- the application's own page under its completed policy: the nonced splash style, the
  # early theme script, the module bundle and its style sheet and images all pass
  VELMO_TEST_PAGE=app "$app" >"$work/app.out" 2>&1 &
  app_pid=$!
  expect_line "the page's nonced style and early theme script apply before the bundle runs" \
    'app-page-parsed {"theme":"light","splashStyled":true}'
  expect_line "the page's bundle replaces the splash; the policy refuses nothing" \
    'app-page {"rendered":true,"violations":[],"origin":"velmo-app://localhost"}'
  later_launch 0 --test-quit
  wait_until 30 app_gone || fail "the application did not end"
  wait "$app_pid"
  app_pid=""

  # --- a development build's page: the window takes it from the server at the development
  # address (here the page server, on loopback), and the page's commands are answered for that
  # origin (the probe reports through one)
  coproc DEV_SERVER { "$(dirname "$app")/velmo-page-server"; }
  read -r -t 30 _ dev_port <&"${DEV_SERVER[0]}" || fail "the page server did not start"
  VELMO_TEST_PAGE=app VELMO_TEST_DEV_URL=http://127.0.0.1:$dev_port "$app" >"$work/app.out" 2>&1 &
  app_pid=$!
  expect_line "the development server's page renders and its commands are answered" \
    "app-page {\"rendered\":true,\"violations\":[],\"origin\":\"http://127.0.0.1:$dev_port\"}"
  later_launch 0 --test-quit
  wait_until 30 app_gone || fail "the application did not end"
  wait "$app_pid"
  app_pid=""
  kill "$DEV_SERVER_PID"
fi
echo "shell smoke test ($mode) passed"
