# Shared by the window tests: a private X display, home and runtime folder per test, bounded
# waits, and the X11 view of the application's window. Sourced, never run.
#
# Callers set `app` (the program under test) before starting it and keep its process id in
# `app_pid`, so that clean-up can end it.

: "${VELMO_VERSION:?must name the project version (CTest sets it)}"
work=$(mktemp -d /tmp/velmo-e2e-XXXXXX)
log=$work/log
app_pid=""
xvfb_pid=""
win=""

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
  if [[ -s $log ]]; then
    echo "--- log"
    cat "$log"
  fi
  echo "--- application output"
  tail -n 40 "$work/app.out" 2>/dev/null
  exit 1
}
pass() { echo "ok: $*"; }

# wait_until <seconds> <command...>: polls the command until it succeeds or time runs out.
# Each limit is stretched four times: on a loaded two-core machine WebKit can take half a minute
# to show a window, and a generous limit costs time only when something is already wrong.
wait_until() {
  local seconds=$(($1 * 4))
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}

# start_session <with-bus|no-bus>: Xvfb on a free display, and a private home, runtime folder
# and log for the application.
start_session() {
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
  if [[ $1 == no-bus ]]; then
    unset DBUS_SESSION_BUS_ADDRESS
  elif [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
    fail "no session bus: run this inside scripts/with-test-session"
  fi
}

# The window's title names the project's version, which the test is given in VELMO_VERSION.
find_window() {
  win=$(xdotool search --name "^Velmo Desktop v${VELMO_VERSION//./\\.}\$" 2>/dev/null | head -n 1)
  [[ -n $win ]]
}
map_state() { xwininfo -id "$win" 2>/dev/null | sed -n 's/^ *Map State: //p'; }
is_viewable() { [[ $(map_state) == IsViewable ]]; }
is_unmapped() { [[ $(map_state) == IsUnMapped ]]; }
app_alive() { kill -0 "$app_pid" 2>/dev/null; }
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }

# expect_main_window: the window appears, titled, shown, 720 x 540 centred on the 1280 x 800
# screen, no smaller than 620 x 460.
expect_main_window() {
  wait_until 30 find_window || fail "no window titled 'Velmo Desktop v$VELMO_VERSION'"
  wait_until 10 is_viewable || fail "the window is not shown"
  pass "window titled 'Velmo Desktop v$VELMO_VERSION' is shown"
  local geometry
  geometry=$(xwininfo -id "$win" |
    sed -n 's/^ *\(Absolute upper-left [XY]\|Width\|Height\): *//p' | tr '\n' ' ')
  [[ $geometry == "280 130 720 540 " ]] ||
    fail "window geometry (x y w h) is '$geometry', not 720 x 540 centred"
  pass "720 x 540, centred"
  xprop -id "$win" WM_NORMAL_HINTS | grep -q "minimum size: 620 by 460" ||
    fail "no minimum size 620 x 460"
  pass "minimum size 620 x 460"
}

# later_launch <expected exit code> <args...>: another start of the application.
later_launch() {
  local expected=$1 rc
  shift
  timeout 120 "$app" "$@" >>"$work/later.out" 2>&1
  rc=$?
  [[ $rc -eq $expected ]] ||
    fail "a later launch with '$*' exited with $rc: $(tail -n 5 "$work/later.out")"
}

# expect_close_hides: a window manager's close request hides the window; the process stays.
expect_close_hides() {
  "$closer" "$win" || fail "could not send the close request"
  wait_until 10 is_unmapped || fail "the close request did not hide the window"
  app_alive || fail "the application ended on a close request"
  pass "close request hides the window; the process stays"
}

# expect_later_launch_shows: a later launch exits 0 and the window is visible again.
expect_later_launch_shows() {
  later_launch 0
  wait_until 10 is_viewable || fail "a later launch did not show the window"
  pass "a later launch exits 0 and the window is visible again"
}

# process_tree <pid>: the process and all its descendants, one a line.
process_tree() {
  local -A children=()
  local pid ppid
  while read -r pid ppid; do
    children[$ppid]+=" $pid"
  done < <(ps -e -o pid=,ppid=)
  local queue=("$1")
  while ((${#queue[@]})); do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$pid"
    # Word splitting is the point: the entry is a list of process ids.
    # shellcheck disable=SC2206
    queue+=(${children[$pid]:-})
  done
}

# children_of <pid>: each child of the process, zombies among them, as "<pid> <start time>", one
# a line: the start time tells a child from a later process given the same id.
children_of() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # After the name, which may hold anything: state, parent, ... start time (the 20th).
    read -r -a fields <<<"${line##*) }"
    [[ ${fields[1]} == "$1" ]] && echo "${line%% *} ${fields[19]}"
  done
  return 0
}

# listening_ports <pid>...: the TCP ports (IPv4 and IPv6) on which the processes hold a
# listening socket, one a line; each process is looked at in its own network namespace.
listening_ports() {
  local pid fd link inodes=" " local_address state inode rest
  for pid in "$@"; do
    for fd in /proc/"$pid"/fd/*; do
      link=$(readlink "$fd" 2>/dev/null) || continue
      [[ $link =~ ^socket:\[([0-9]+)\]$ ]] && inodes+="${BASH_REMATCH[1]} "
    done
  done
  for pid in "$@"; do
    cat /proc/"$pid"/net/tcp /proc/"$pid"/net/tcp6 2>/dev/null
  done | while read -r _ local_address _ state _ _ _ _ _ inode rest; do
    # State 0A is LISTEN; the port is the local address's last four hex digits.
    if [[ $state == 0A && $inodes == *" $inode "* ]]; then
      echo $((16#${local_address##*:}))
    fi
  done | sort -un
  # A process that ended meanwhile has no tables to read, which is no failure.
  return 0
}

# free_port: a loopback TCP port nobody listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! grep -qi ":$(printf '%04X' "$port") [0-9A-F:]* 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# answers_on <port>: whether something accepts a TCP connection on 127.0.0.1:<port>.
answers_on() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
