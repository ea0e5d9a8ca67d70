#!/usr/bin/env bash
# The application binary itself under Xvfb: its window with the embedded page, the close
# request that hides it, a later launch that shows it again, and a screenshot of the page.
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
"$app" >"$work/app.out" 2>&1 &
app_pid=$!

expect_main_window
wait_until 30 page_painted || fail "the window shows no page"
pass "the page is painted"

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
