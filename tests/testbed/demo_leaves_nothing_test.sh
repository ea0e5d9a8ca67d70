#!/usr/bin/env bash
# The demo (scripts/run --testbed) run as a user runs it, as the first process of a terminal,
# by a throwaway user with a home and a runtime folder of their own. While it runs, nothing of
# it is in /tmp and the terminal shows only what the demo says. However it is ended, it leaves
# nothing in that user's folders or on their display, no process it started, and no scratch
# computer, and it ends no process of another user's.
#
# Usage: demo_leaves_nothing_test.sh <repository> <build folder>
set -uo pipefail
# Job control: a program started in the background then gets Ctrl-C's signal as it would from a
# terminal, where a shell without it would have the program ignore it.
set -m
repository=$1
build=$2
uid=$(id -u)
launchctl="$build/Velmo Desktop.app/Contents/MacOS/macos-tools/launchctl"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-demo-test.XXXXXX")
display_pid=""
other_pid=""
case_name=""
out=/dev/null

# Processes the demo started, found by their environment, which names a folder of this test's
# (their home, their temporary folder), among this user's: the demo runs as this user. The
# background service is started with a few variables only, and its home is one of them.
demo_processes() {
  # Word splitting is the point: the list holds the paths of this user's processes.
  # shellcheck disable=SC2046
  grep -sFlz -- "$work/" $(pgrep -U "$uid" | sed 's|.*|/proc/&/environ|') | cut -d / -f 3
}

# Nothing of a failed run is left behind.
cleanup() {
  local pids
  pids=$(demo_processes)
  # Word splitting is the point: the list holds process ids.
  # shellcheck disable=SC2086
  [[ -n $pids ]] && kill -KILL $pids 2>/dev/null
  [[ -n $other_pid ]] && kill -KILL "$other_pid" 2>/dev/null
  [[ -n $display_pid ]] && kill "$display_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*"
  echo "--- the terminal"
  tail -n 40 "$out" 2>/dev/null
  exit 1
}

# wait_until <seconds> <command...>: polls the command until it succeeds or time runs out.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.2
  done
}

# The demo's processes by program name ("name pid" lines); those that have ended (zombies
# included) have no program and are left out.
demo_programs() {
  local pid exe
  for pid in $(demo_processes); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    echo "${exe##*/} $pid"
  done
}

# Whether every program the demo is expected to start runs; the background service is the
# launchd job, whose process id launchd's stand-in gives.
all_running() {
  local programs name computer service
  programs=$(demo_programs)
  for name in "${expected[@]}"; do
    grep -q "^$name " <<<"$programs" || return 1
  done
  computer=$(echo "$temp"/velmo-demo.*/computer)
  service=$(VELMO_LAUNCHD_ROOT=$computer/launchd "$launchctl" print \
    "gui/$uid/app.velmo.desktop.agent" 2>/dev/null | sed -n 's/^\tpid = //p')
  [[ -n $service ]] && kill -0 "$service" 2>/dev/null
}

# What of the demo is in /tmp: the paths of the sockets its processes listen on or hold, and of
# the files they hold open, that lie in /tmp outside this test's folder, in an entry of /tmp
# that was not there before the demo (in tmp_before). Found through the demo's own processes,
# so that what other programs of a busy machine put in /tmp meanwhile does not count. Left
# out: the socket of the demo's own X server, whose place X fixes in /tmp/.X11-unix.
demo_in_tmp() {
  local target paths=() inodes=() fds
  mapfile -t fds < <(demo_processes | sed 's|.*|/proc/&/fd|')
  ((${#fds[@]})) || return 0
  while IFS= read -r target; do
    case $target in
      socket:\[*\]) inodes+=("${target//[!0-9]/}") ;;
      /tmp/*) paths+=("$target") ;;
    esac
  done < <(find "${fds[@]}" -mindepth 1 -printf '%l\n' 2>/dev/null)
  # The socket's inode and its path are the 7th and 8th fields of the kernel's table.
  ((${#inodes[@]})) && mapfile -t -O "${#paths[@]}" paths < <(awk -v list="${inodes[*]}" '
    BEGIN { n = split(list, held, " "); for (i = 1; i <= n; i++) mine[held[i]] = 1 }
    NR > 1 && ($7 in mine) && $8 != "" { print $8 }' /proc/net/unix)
  local path rest
  for path in "${paths[@]}"; do
    [[ $path == /tmp/* && $path != "$work"/* && $path != /tmp/.X11-unix/* ]] || continue
    rest=${path#/tmp/}
    grep -qxF -- "/tmp/${rest%%/*}" <<<"$tmp_before" || echo "$path"
  done | sort -u
}

# A process of another user's, with the demo computer's home in its environment, as a program
# of another account on the machine may have; its process id goes to other_pid.
start_other_users_process() {
  local computer
  computer=$(echo "$temp"/velmo-demo.*/computer)
  (cd / && exec setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i HOME="$computer/home" "$(command -v sleep)" 600) &
  other_pid=$!
  wait_until 30 grep -qsFzx -- "HOME=$computer/home" "/proc/$other_pid/environ" ||
    fail "another user's process did not start"
}

app_pid() { demo_programs | sed -n 's/^velmo-desktop-testable //p' | head -n 1; }
app_started() { [[ -n $(app_pid) ]]; }
# The demo is what the terminal runs.
terminal_started_demo() { demo_pid=$(pgrep -P "$terminal_pid" | head -n 1) && [[ -n $demo_pid ]]; }
# while_demo_runs <command...>: the command, after failing the test if the demo has ended.
while_demo_runs() {
  ended "$demo_pid" && fail "the demo ended before it was ended"
  "$@"
}
# An ended process that its parent has not waited for yet is a zombie; it has ended.
ended() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  [[ ${stat##*) } == Z* ]]
}

# The ways a user ends the demo.
end_by_ctrl_c_and_hang_up() {
  # The terminal's line discipline sends SIGINT to its foreground process group. Once the
  # application has ended, the demo is ending; the terminal then goes, and its hang-up
  # reaches the demo in the middle of it.
  local app
  app=$(app_pid)
  printf '\003' >&"$keys"
  wait_until 60 ended "$app" || fail "the application did not end on Ctrl-C"
  kill -KILL "$terminal_pid" 2>/dev/null
}
end_by_sigterm() { kill -TERM "$demo_pid"; }
end_by_the_application_dying() { kill -KILL "$(app_pid)"; }

# A display of the user's own, on whose root window the user's accessibility bus has written
# its address. It keeps what is on it when its last client goes, as a desktop's display does.
start_user_display() {
  exec {display_fd}>"$work/display"
  Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp -noreset \
    >"$work/xvfb.out" 2>&1 &
  display_pid=$!
  wait_until 30 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }
  user_display=":$(head -n 1 "$work/display")"
  xprop -display "$user_display" -root -format AT_SPI_BUS 8s \
    -set AT_SPI_BUS "unix:path=/run/user/$uid/at-spi/bus,the-users-own"
  [[ $(user_bus_address) == *the-users-own* ]] || { echo "FAIL: xprop did not set"; exit 1; }
}
user_bus_address() { xprop -display "$user_display" -root AT_SPI_BUS 2>/dev/null; }

# The toolkit asks the session bus for the accessibility bus, which the bus can start only
# where a service file names a launcher that runs (at-spi2-core's; a fresh Debian 12 has only
# at-spi2-common): the demo is expected to run it only there.
accessibility=()
launcher=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' /usr/share/dbus-1/services/org.a11y.Bus.service \
  2>/dev/null)
[[ -n $launcher && -x $launcher ]] && accessibility=(at-spi-bus-launcher)

# name | how it ends | display: the demo's own virtual one or the user's | the user's runtime
# folder set or not
cases=(
  "ctrl-c-then-hang-up|end_by_ctrl_c_and_hang_up|own|set"
  "sigterm|end_by_sigterm|own|unset"
  "application-dies|end_by_the_application_dying|user|set"
)
for index in "${!cases[@]}"; do
  IFS='|' read -r case_name end_it display runtime <<<"${cases[index]}"
  echo "== $case_name"
  # Short: the application's socket lies in the scratch computer's runtime folder, under this.
  folder=$work/$index
  user=$folder/home
  temp=$folder/tmp
  out=$folder/terminal
  mkdir -p "$folder" "$temp"
  mkdir -m 700 "$user" "$folder/run"
  variables=(PATH="$PATH" HOME="$user" USER="$(id -un)" LANG=C.UTF-8 TERM=xterm TMPDIR="$temp")
  [[ $runtime == set ]] && variables+=(XDG_RUNTIME_DIR="$folder/run")
  expected=(velmo-desktop-testable velmo-testbed dbus-daemon gnome-keyring-daemon
    "${accessibility[@]}" dconf-service)
  if [[ $display == user ]]; then
    [[ -n $display_pid ]] || start_user_display
    variables+=(DISPLAY="$user_display")
    before=$(user_bus_address)
  else
    expected+=(Xvfb)
  fi

  # The terminal: script(1) gives the demo a pseudo-terminal whose session it leads, as
  # `xterm -e` does; what is written to the key pipe is typed on it.
  rm -f "$folder/keys"
  mkfifo "$folder/keys"
  exec {keys}<>"$folder/keys"
  command=$(printf 'exec %q --testbed --built %q' "$repository/scripts/run" "$build")
  tmp_before=$(find /tmp -mindepth 1 -maxdepth 1)
  env -i "${variables[@]}" script -qfec "$command" /dev/null <&"$keys" >"$out" 2>&1 &
  terminal_pid=$!
  wait_until 30 terminal_started_demo || fail "the terminal started nothing"

  # A setting written the way the window's save dialog writes its own has the session bus start
  # dconf's service.
  wait_until 240 while_demo_runs app_started || fail "the application did not start"
  mapfile -d '' app_environment <"/proc/$(app_pid)/environ"
  timeout 60 env -i "${app_environment[@]}" gsettings set org.gtk.Settings.FileChooser \
    show-hidden true || fail "a setting could not be written on the demo's session bus"
  wait_until 240 while_demo_runs all_running ||
    fail "not all of ${expected[*]} and the background service run: $(demo_programs | tr '\n' ' ')"
  # Given a folder it finds unfit, the keyring puts its socket in the runtime folder or ~/.cache.
  keyring=$(demo_programs | sed -n 's/^gnome-keyring-daemon //p' | head -n 1)
  control=$(tr '\0' '\n' <"/proc/$keyring/cmdline" | sed -n 's/^--control-directory=//p')
  [[ -S $control/control ]] || fail "the keyring has no socket in its control folder '$control'"
  if [[ $display == user ]]; then
    grep -qzxF "DISPLAY=$user_display" "/proc/$(app_pid)/environ" ||
      fail "the application is not on the user's display"
    [[ $(user_bus_address) == "$before" ]] ||
      fail "the user's display was changed: '$before' became '$(user_bus_address)'"
  fi

  in_tmp=$(demo_in_tmp)
  [[ -z $in_tmp ]] || fail "the demo has in /tmp: $(tr '\n' ' ' <<<"$in_tmp")"
  if ((uid == 0)); then
    start_other_users_process
  else
    echo "skipped: another user's process with the demo's home outlives it: needs root to run" \
      "a process as another user"
  fi

  "$end_it"
  wait_until 120 ended "$demo_pid" || fail "the demo did not end"
  wait_until 30 ended "$terminal_pid" || fail "the terminal did not end"
  wait "$terminal_pid"
  exec {keys}>&-

  left=$(demo_programs)
  [[ -z $left ]] || fail "processes of the demo are left: $(tr '\n' ' ' <<<"$left")"
  leftovers=$(find "$user" "$folder/run" -mindepth 1 | head -n 20)
  [[ -z $leftovers ]] || fail "the demo left files in the user's folders: $leftovers"
  leftovers=$(find "$temp" -mindepth 1 -maxdepth 1)
  [[ -z $leftovers ]] || fail "the scratch computer is left: $leftovers"
  if [[ $display == user ]]; then
    [[ $(user_bus_address) == "$before" ]] ||
      fail "the user's display was changed: '$before' became '$(user_bus_address)'"
  fi
  if [[ -n $other_pid ]]; then
    ended "$other_pid" && fail "another user's process with the demo's home was ended"
    kill -KILL "$other_pid"
    wait "$other_pid" 2>/dev/null
    other_pid=""
  fi
  # The terminal shows what the demo tells the user (and its shell's word on a program of its
  # that was killed), up to the application's last words when it died: the bus and its
  # services write to the demo's log.
  said=$(tr -d '\r' <"$out" | sed -e 's/^^C//' -e '/its last words:$/q' |
    grep -v -e '^scripts/run: ' -e '/scripts/run: line [0-9]*: *[0-9]* Killed ')
  [[ -z $said ]] || fail "the terminal shows what the demo did not say: $said"
  echo "ok: $case_name leaves nothing"
done
echo "demo leaves nothing: passed"
