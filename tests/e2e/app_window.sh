#!/usr/bin/env bash
# The application binary itself under Xvfb: its window with the embedded page, the close
# request that hides it, a later launch that shows it again, and a screenshot of the page. It
# starts with the variables that would open WebKit's remote inspector (a loopback port on which
# any local program runs script in the page) and GTK's: the released program opens neither.
#
# Usage: app_window.sh <velmo-desktop> <x-close-request> <artifacts folder>
set -uo pipefail

app=$1
closer=$2
artifacts=$3

source "$(dirname "$0")/lib.sh"

# The number of colours in the window's picture: a blank window has one, the page has more.
window_colours() { import -window "$win" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null; }
page_painted() { [[ $(window_colours) -gt 1 ]] 2>/dev/null; }

start_session with-bus
inspector_port=$(free_port)
inspector_http_port=$(free_port)
WEBKIT_INSPECTOR_SERVER=127.0.0.1:$inspector_port \
  WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$inspector_http_port GTK_DEBUG=interactive \
  "$app" >"$work/app.out" 2>&1 &
app_pid=$!

expect_main_window
wait_until 30 page_painted || fail "the window shows no page"
pass "the page is painted"

# By now the web context, its network and web processes and the page all exist: an inspector
# asked for by the environment would be listening.
mapfile -t tree < <(process_tree "$app_pid")
((${#tree[@]} >= 3)) || fail "the application has no web processes yet: ${tree[*]}"
ports=$(listening_ports "${tree[@]}")
[[ -z $ports ]] || fail "the application's processes listen on TCP ports: $ports"
for port in "$inspector_port" "$inspector_http_port"; do
  answers_on "$port" && fail "something answers on the inspector's port $port"
done
visible=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l)
[[ $visible -eq 1 ]] || fail "$visible visible windows: an inspector window opened"
# A process's environ shows what it was started with; the application's own removes the
# variables later, so only the processes it started tell.
for pid in "${tree[@]:1}"; do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q '^WEBKIT_INSPECTOR' &&
    fail "process $pid ($(cat "/proc/$pid/comm")) has an inspector variable in its environment"
done
pass "with the inspector variables set, no process of ${#tree[@]} listens, no inspector opens"

# The application and the window's libraries arrive with the window (the later launches never
# map them), the application's own from the program's bundle.
app_library="$(cd "$(dirname "$app")/../Frameworks" && pwd)/libvelmo-desktop.so"
grep -qF " $app_library" "/proc/$app_pid/maps" || fail "$app_library is not loaded"
grep -q '/libwebkit2gtk-4\.1\.so' "/proc/$app_pid/maps" || fail "WebKitGTK is not loaded"
pass "the application's library is loaded from the bundle, and WebKitGTK with it"

expect_close_hides
expect_later_launch_shows

mkdir -p "$artifacts"
shot="$artifacts/app-window.png"
import -window "$win" "$shot" && [[ -s $shot ]] || fail "no screenshot"
pass "screenshot kept as $shot"
echo "application window test passed"
