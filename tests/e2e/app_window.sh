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
# A bundle that another account installed, or whose bridge executable is a link to a file beside
# it, starts for this user and shows its window: the bridge's executables are taken as they are
# when they have their mode, whoever owns them.
# end_app: the application ends, and its window with it.
end_app() {
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  wait_until 10 eval '! find_window' || fail "the window outlived the application"
}
end_app
bundle=$(cd "$(dirname "$app")/../.." && pwd)
for installed in another-account bridge-link; do
  copy=$work/$installed/$(basename "$bundle")
  mkdir -p "$work/$installed"
  cp -a "$bundle" "$copy"
  bridge=$copy/Contents/Resources/DesktopBridge/velmo-codex-bridge
  if [[ $installed == another-account ]]; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "left out: a bundle another account installed: only root can give it to another user"
      continue
    fi
    chown -R 65534:65534 "$copy"
  else
    mv "$bridge" "$bridge.real"
    ln -s velmo-codex-bridge.real "$bridge"
    chmod 0644 "$bridge.real"
  fi
  "$copy/Contents/MacOS/$(basename "$app")" >"$work/app.out" 2>&1 &
  app_pid=$!
  win=""
  wait_until 30 find_window || fail "$installed: no window; the start said: $(tail -n 3 "$work/app.out")"
  wait_until 10 is_viewable || fail "$installed: the window is not shown"
  pass "a bundle with $installed starts and shows its window"
  owner_and_mode=$(stat -L -c '%u %a' "$bridge")
  if [[ $installed == another-account ]]; then
    [[ $owner_and_mode == "65534 755" ]] || fail "$installed: the bridge became $owner_and_mode"
  else
    [[ -L $bridge && $owner_and_mode == "$(id -u) 755" ]] ||
      fail "$installed: the bridge is $owner_and_mode, or no longer a link"
  fi
  end_app
done

echo "application window test passed"
