#!/usr/bin/env bash
# Smoke test of the desktop shell under Xvfb, driving the test build of the application from
# outside: the window and its close request through X11, later launches as a user would start
# them, and the page's own observations through the log the test build writes.
#
# Usage: shell_smoke.sh <test app> <x-close-request> <artifacts folder> [full|no-bus]
# "no-bus" runs without any session bus: the shell, its page and its tray must still work.
# The page's downloads go through the test build's stand-in for the save dialog in the full run,
# and through GTK's own save dialog, answered with the keyboard, without a bus (where GTK uses
# its own dialog rather than the desktop portal).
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
  export VELMO_TEST_DOWNLOAD_DIR=$work/saved VELMO_TEST_DOWNLOAD_HOLD=$work/hold
fi
# The user's Downloads folder is where the XDG user folders say, not ~/Downloads.
fetched=$HOME/Fetched
mkdir -p "$HOME/.config" "$fetched" "$HOME/Downloads"
echo 'XDG_DOWNLOAD_DIR="$HOME/Fetched"' >"$HOME/.config/user-dirs.dirs"
staging="$HOME/Library/Application Support/VelmoDesktop/webview/downloads"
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
refused='{"ok":false,"error":"command refused: only the application'"'"'s own page may call commands"}'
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

# --- downloads: the page's own file is saved whole where the user chooses; a cancelled choice
# and every other download write nothing
expected_download=$(printf '第一行 “引号”…\nsecond line ✓')
holds_download() { [[ -f $1 && $(cat "$1"; echo x) == "${expected_download}x" ]]; }
files_in() { (cd "$1" && find . -mindepth 1 | sort | paste -sd ' '); }
visible_windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null; }
dialog=""
dialog_shown() { dialog=$(visible_windows | grep -vx "$win" | head -n 1); [[ -n $dialog ]]; }
dialog_gone() { [[ $(visible_windows | wc -l) -eq 1 ]]; }
# Keys go to the dialog as a user's would: it gets the keyboard's focus, then the key.
press() { xdotool windowfocus --sync "$dialog" key --clearmodifiers "$1"; }
menu_shown() { [[ $(visible_windows | wc -l) -gt 1 ]]; }
# download_linked_file <x> <y>: asks for the file of the page's link at x, y (the view's pixels)
# through the view's context menu: a right click on it, then the menu's third item, "Download
# Linked File" where the menu offers it. Sets menu_height to the menu's height in pixels.
download_linked_file() {
  local left top
  read -r left top < <(xwininfo -id "$win" | sed -n 's/^ *Absolute upper-left [XY]: *//p' | paste -sd ' ')
  xdotool windowfocus --sync "$win" mousemove --sync $((left + $1)) $((top + $2)) click 3
  wait_until 10 menu_shown || fail "no context menu on the page's link"
  # GTK maps a small window of its own beside the menu: the menu is the tallest.
  menu_height=$(for w in $(visible_windows | grep -vx "$win"); do
    xwininfo -id "$w" | sed -n 's/^ *Height: *//p'
  done | sort -n | tail -n 1)
  xdotool key Down Down Down Return
  wait_until 10 dialog_gone || fail "the context menu stays"
}
# Has the page offer downloads that are not its files (a link with a download name to another
# file of its origin, one to a data: URL, a document the view cannot show), then takes the
# context menu's third item on a link to another origin's file (the page server's document, on
# loopback): the menu offers no download of it, so the item is another one and the file is never
# fetched, never asked about. The same road with a file of the page's own is asked about, which
# shows the road is taken.
offer_other_downloads() {
  local line port asked
  coproc PAGE_SERVER { "$(dirname "$app")/velmo-page-server" --log-requests 2>"$work/page-server.log"; }
  read -r -t 30 _ port <&"${PAGE_SERVER[0]}" || fail "the page server did not start"
  later_launch 0 --test-download-refused "http://127.0.0.1:$port/index.html"
  wait_until 60 grep -q '^download-refused-offered {' "$log" || fail "the page offered no other downloads"
  line=$(grep '^download-refused-offered {' "$log" | tail -n 1)
  read -r -a page_file < <(sed 's/.*"pageFile":\[\([0-9]*\),\([0-9]*\)\].*/\1 \2/' <<<"$line")
  read -r -a linked_file < <(sed 's/.*"linkedFile":\[\([0-9]*\),\([0-9]*\)\].*/\1 \2/' <<<"$line")
  asked=$(grep -c '^download-asked ' "$log")
  download_linked_file "${page_file[@]}"
  asked_more() { [[ $(grep -c '^download-asked ' "$log") -gt $asked ]]; }
  wait_until 30 asked_more || fail "the page's own file was not asked about through the context menu"
  local page_menu_height=$menu_height
  download_linked_file "${linked_file[@]}"
  ((menu_height < page_menu_height)) ||
    fail "the menu of another origin's link offers as much as the page's own ($menu_height px)"
  pass "the page offered other downloads; two links were downloaded through the context menu"
}
if [[ $mode == full ]]; then
  saved=$VELMO_TEST_DOWNLOAD_DIR
  mkdir -p "$saved"
  printf 'an older file that is replaced whole' >"$saved/saved.txt"
  chmod 600 "$saved/saved.txt"
  # What any new file of the user's gets: 0666 less the application's umask, which is this one's.
  new_file_mode=$(printf '%o' $((0666 & ~$(umask))))
  later_launch 0 --test-download saved.txt
  expect_line "the page offers a file" 'download-offered "saved.txt"'
  expect_line "the user is asked where, with the page's name" 'download-asked "saved.txt"'
  wait_until 30 holds_download "$saved/saved.txt" ||
    fail "saved.txt holds '$(cat "$saved/saved.txt")', not the page's file"
  [[ $(stat -c %a "$saved/saved.txt") == "$new_file_mode" ]] ||
    fail "the saved file has mode $(stat -c %a "$saved/saved.txt"), not $new_file_mode"
  pass "the page's file replaces the chosen one whole, as a new file of the user's"

  later_launch 0 --test-download cancelled.txt
  expect_line "a cancelled choice is asked too" 'download-asked "cancelled.txt"'
  later_launch 0 --test-download ../../escaped.txt
  offer_other_downloads
  # Downloads are decided in the order they start, so once the last is saved the others are.
  later_launch 0 --test-download last.txt
  wait_until 30 holds_download "$saved/last.txt" || fail "the last download was not saved"
  asked=$(grep '^download-asked ' "$log" | paste -sd ' ')
  [[ $asked == "download-asked \"saved.txt\" download-asked \"cancelled.txt\" download-asked \"escaped.txt\" download-asked \"download\" download-asked \"last.txt\"" ]] ||
    fail "the questions asked were: $asked"
  pass "a name with folders, or none, is offered as a plain name; other downloads are never asked about"
  [[ ! -s $work/page-server.log ]] || fail "another origin's file was fetched: $(cat "$work/page-server.log")"
  pass "another origin's file is not even fetched"
  kill "$PAGE_SERVER_PID"
  [[ $(files_in "$saved") == './download ./escaped.txt ./last.txt ./saved.txt' &&
    $(cat "$saved/download") == 'page file' ]] || fail "the folder holds: $(files_in "$saved")"
  [[ -z $(files_in "$fetched") && -z $(files_in "$HOME/Downloads") ]] ||
    fail "something was saved into the Downloads folder: $(files_in "$fetched") $(files_in "$HOME/Downloads")"
  pass "a cancelled choice and refused downloads write nothing"

  # A name as long as the file system takes (255 bytes) is saved, though a temporary name
  # beside it could not add to it.
  longest=$(printf 'n%.0s' {1..251}).txt
  later_launch 0 --test-download "$longest"
  wait_until 30 holds_download "$saved/$longest" || fail "the 255-byte name was not saved: $(files_in "$saved")"
  pass "a name of 255 bytes is saved"

  # A link at the chosen name, such as another user may plant in a shared folder, is replaced:
  # the file it leads to stays as it was.
  printf 'the user'"'"'s own' >"$work/important.txt"
  chmod 600 "$work/important.txt"
  ln -s "$work/important.txt" "$saved/linked.txt"
  later_launch 0 --test-download linked.txt
  wait_until 30 holds_download "$saved/linked.txt" || fail "linked.txt was not saved"
  [[ ! -L $saved/linked.txt && $(stat -c %a "$saved/linked.txt") == "$new_file_mode" ]] ||
    fail "linked.txt is $(stat -c '%F %a' "$saved/linked.txt"), not a new file of mode $new_file_mode"
  [[ $(cat "$work/important.txt") == "the user's own" && $(stat -c %a "$work/important.txt") == 600 ]] ||
    fail "the file the link led to was written: $(stat -c %a "$work/important.txt") '$(cat "$work/important.txt")'"
  pass "a link at the chosen name is replaced, and the file it led to is untouched"

  # Where the file cannot be written (here the chosen folder is a file, which fails for root
  # too), the page hears why, in the error table's file-operation text.
  mv "$saved" "$saved.kept"
  printf 'a file where the folder was' >"$saved"
  later_launch 0 --test-download blocked.txt
  expect_line "a file not saved where the user chose is told to the page" \
    'download-failed "文件操作失败：Not a directory"'
  rm "$saved"
  mv "$saved.kept" "$saved"

  # The save runs off the window's thread: held in its flush, the window still answers, and it
  # goes on once let go.
  mkfifo "$VELMO_TEST_DOWNLOAD_HOLD"
  later_launch 0 --test-download held.txt
  expect_line "a save is held in its flush" 'download-held true'
  later_launch 0 --test-ping
  expect_line "the window answers while a save is under way" 'pong true'
  timeout 60 bash -c 'printf go >"$1"' _ "$VELMO_TEST_DOWNLOAD_HOLD" || fail "the held save never read its go"
  rm "$VELMO_TEST_DOWNLOAD_HOLD"
  wait_until 30 holds_download "$saved/held.txt" || fail "the held save did not end"
  has_line 'download-sync {"mainThread":false}' && ! has_line 'download-sync {"mainThread":true}' ||
    fail "a save was flushed on the window's thread"
  pass "saves are flushed on a thread of their own"
else
  later_launch 0 --test-download saved.txt
  wait_until 30 dialog_shown || fail "no save dialog appeared"
  import -window root "$artifacts/shell-smoke-save-dialog.png" || fail "no screenshot"
  title=$(xdotool getwindowname "$dialog")
  [[ $title == "Velmo Desktop" ]] || fail "the save dialog is titled '$title'"
  pass "the save dialog is titled with the application's name"
  press Return
  wait_until 30 holds_download "$fetched/saved.txt" ||
    fail "accepting the dialog did not save the page's file in the Downloads folder: $(files_in "$fetched")"
  wait_until 10 dialog_gone || fail "the save dialog stays"
  pass "the save dialog opens in the Downloads folder with the page's name; accepting saves the file"

  later_launch 0 --test-download cancelled.txt
  wait_until 30 dialog_shown || fail "no save dialog appeared"
  press Escape
  wait_until 10 dialog_gone || fail "the save dialog stays after Escape"
  later_launch 0 --test-download-refused "http://127.0.0.1:1/refused.txt"
  wait_until 60 grep -q '^download-refused-offered {' "$log" || fail "the page offered no other downloads"
  # A dialog that showed now would be for a refused download.
  later_launch 0 --test-download last.txt
  wait_until 30 dialog_shown || fail "no save dialog appeared"
  press Return
  wait_until 30 holds_download "$fetched/last.txt" || fail "the last download was not saved"
  wait_until 10 dialog_gone || fail "the save dialog stays"
  [[ $(files_in "$fetched") == './last.txt ./saved.txt' && -z $(files_in "$HOME/Downloads") ]] ||
    fail "the Downloads folders hold: $(files_in "$fetched") / $(files_in "$HOME/Downloads")"
  pass "a cancelled dialog and refused downloads write nothing"
fi
[[ -z $(files_in "$staging" 2>/dev/null) ]] || fail "the staging folder keeps: $(files_in "$staging")"
pass "nothing is left in the staging folder"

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
  # handled already; the page's local storage persists; the children the image before it left
  # (the view's processes) are reaped as they end
  earlier_children=$(children_of "$app_pid")
  [[ -n $earlier_children ]] || fail "the application has no children before its restart"
  later_launch 0 --test-restart
  wait_until 30 has_line "started {\"pid\":$app_pid,\"args\":[\"--test-kept\"]}" ||
    fail "the application did not restart in place with its arguments less its links"
  expect_line "the restarted application has no links to handle again" 'launch-urls []'
  expect_line "page of the restarted application finds its local storage" 'first-script {"stored":"kept"}'
  wait_until 30 find_window || fail "no window after the restart"
  wait_until 10 is_viewable || fail "the window is not shown after the restart"
  pass "restart re-executes the same process"
  # Read whole before they are searched: with pipefail, a search that stops at its first match
  # would fail the pipeline through the lister's broken pipe.
  earlier_gone() { ! grep -qxF "$earlier_children" <<<"$(children_of "$app_pid")"; }
  no_zombie_child() { ! grep -q '^Z' <<<"$(ps -o stat= --ppid "$app_pid")"; }
  wait_until 30 earlier_gone || fail "children of the image before the restart stay: $(ps -o pid=,stat=,comm= --ppid "$app_pid")"
  wait_until 30 no_zombie_child || fail "a child stays <defunct>: $(ps -o pid=,stat=,comm= --ppid "$app_pid")"
  pass "the children the image before the restart left are reaped; none stays <defunct>"
  wait_until 60 has_lines 'done true' 2 || fail "the restarted page did not finish"

  # --- events reach the page alone: a document of another origin in the view, with the bridge
  # in it, hears neither an event of the application's nor one of the shell's own. The shell's
  # event is the word on a save that fails once that document shows: the save starts while the
  # page shows, is held in its flush, and is let go to fail.
  mkfifo "$VELMO_TEST_DOWNLOAD_HOLD"
  later_launch 0 --test-download unheard.txt
  wait_until 30 has_lines 'download-held true' 2 || fail "the save was not held in its flush"
  later_launch 0 --test-foreign-document
  expect_line "another origin's document shows in the view" \
    'foreign-document-shown "https://elsewhere.invalid/"'
  later_launch 0 --test-ping
  timeout 60 bash -c 'printf fail >"$1"' _ "$VELMO_TEST_DOWNLOAD_HOLD" || fail "the held save never read its word"
  rm "$VELMO_TEST_DOWNLOAD_HOLD"
  save_failed() { grep -q '^download: cannot save .*/unheard.txt: ' "$work/app.out"; }
  wait_until 30 save_failed || fail "the held save did not fail"
  later_launch 0 --test-foreign-check
  expect_line "neither the application's event nor the shell's reaches a document that is not the page" \
    'foreign-document {"href":"https://elsewhere.invalid/","bridge":true,"heard":[]}'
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
