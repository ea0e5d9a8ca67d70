#!/usr/bin/env bash
# The self-update end to end: the test build, copied out of the build tree into a scratch
# applications folder, runs under Xvfb against the test bed's demo account with its background
# service started; the bed's feed offers a newer version whose package (the same bundle declaring
# the new version in its Info.plist, with a `testable-version` file, see
# tests/desktop/hooks/testable_main.cpp) is signed with minisign by a key made here, which only
# the test build is told to trust. The start removes the staging folder an earlier, killed
# install left beside the bundle. Through the page's bridge the update is checked, downloaded and
# verified, then prepared (the service stopped, the marker left); then installed and the program
# restarted. The restarted program must answer the new version, run the service again and have
# removed the marker.
#
# Usage: self_update.sh <build folder>   (inside scripts/with-test-session)
set -uo pipefail

build=$1
here=$(cd "$(dirname "$0")" && pwd)
new_version=9.9.9-e2e.1

source "$here/lib.sh"
source "$here/../testbed/demo_computer.sh"

trap 'demo_computer_stop; cleanup' EXIT

start_session with-bus

# The bundle that is replaced, and the package that replaces it.
bundle_name="Velmo Desktop.app"
installed="$work/Applications/$bundle_name"
mkdir -p "$work/Applications" "$work/stage"
cp -a "$build/$bundle_name" "$installed" || fail "the built bundle could not be copied"
cp -a "$build/$bundle_name" "$work/stage/" || fail "the built bundle could not be copied"
mkdir -p "$work/stage/$bundle_name/Contents/Resources"
printf '%s\n' "$new_version" >"$work/stage/$bundle_name/Contents/Resources/testable-version"
info="$work/stage/$bundle_name/Contents/Info.plist"
sed -i "s|<string>$VELMO_VERSION</string>|<string>$new_version</string>|g" "$info"
declared=$("$build/$bundle_name/Contents/MacOS/macos-tools/PlistBuddy" -c \
  "Print :CFBundleShortVersionString" "$info") || fail "the package's Info.plist has no version"
[[ $declared == "$new_version" ]] || fail "the package declares $declared, not $new_version"
tar -czf "$work/package.tar.gz" -C "$work/stage" "$bundle_name" || fail "the package was not made"
minisign -G -W -p "$work/update.pub" -s "$work/update.key" >/dev/null ||
  fail "minisign made no key"
minisign -S -s "$work/update.key" -m "$work/package.tar.gz" -x "$work/package.tar.gz.minisig" \
  -t "velmo desktop $new_version" >/dev/null || fail "minisign did not sign the package"

package_path=/desktop/updater/Velmo-Desktop-$new_version.app.tar.gz
cat >"$work/bed.json" <<JSON
{"routes": [
  {"method": "GET", "path": "/desktop/updater/latest.json",
   "answer": {"json": {"version": "$new_version", "notes": "end to end",
                       "pub_date": "2026-01-01T00:00:00Z",
                       "platforms": {"darwin-aarch64-app": {
                         "signature": "$(base64 -w0 "$work/package.tar.gz.minisig")",
                         "url": "{{bed_url}}$package_path"}}}}},
  {"method": "GET", "path": "$package_path",
   "answer": {"headers": {"Content-Type": "application/gzip"},
              "body_file": "$work/package.tar.gz"}}
]}
JSON

mkdir "$work/computer"
demo_computer_start "$work/computer" "$build" record "$work/bed.json" ||
  fail "the demo computer did not start"
demo_computer_store_session
# The service of this computer is ended through the copy's own launchctl stand-in.
demo_app="$installed/Contents/MacOS/velmo-desktop-testable"
app=$demo_app
export VELMO_TEST_UPDATE_FEED_URL=$demo_bed_url/desktop/updater/latest.json
export VELMO_TEST_UPDATE_KEY=$(base64 -w0 "$work/update.pub")

updater_dir="$HOME/Library/Application Support/VelmoDesktop/updater"
marker="$updater_dir/restart-service-after-update.json"
launchctl="$installed/Contents/MacOS/macos-tools/launchctl"
service_runs() {
  "$launchctl" print "gui/$(id -u)/app.velmo.desktop.agent" 2>/dev/null | grep -q "state = running"
}
service_stopped() { ! service_runs; }
marker_gone() { [[ ! -e $marker ]]; }

# The service as launchd holds it, with a job that only sleeps: on Linux the runtime itself does
# not run (see README.md), and what is tested is that the update stops and brings back the job.
agent="$HOME/Library/LaunchAgents/app.velmo.desktop.agent.plist"
mkdir -p "$(dirname "$agent")"
cat >"$agent" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>app.velmo.desktop.agent</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>1000</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
PLIST
"$launchctl" bootstrap "gui/$(id -u)" "$agent" || fail "the service could not be bootstrapped"
wait_until 30 service_runs || fail "the service's job does not run"

# What an install killed before its exchange leaves beside the bundle.
staging="$work/Applications/.$bundle_name.update"
mkdir -p "$staging/$bundle_name/Contents"
printf 'half a bundle\n' >"$staging/$bundle_name/Contents/half"
staging_gone() { [[ ! -e $staging ]]; }

inspector=127.0.0.1:$(node -e '
  const s = require("node:net").createServer();
  s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
export VELMO_INSPECTOR=$inspector VELMO_WINDOW_LOG=$work/driver.out
VELMO_TEST_AUTOMATION=1 WEBKIT_INSPECTOR_SERVER=$inspector "$app" >"$work/app.out" 2>&1 &
app_pid=$!

step() { node "$here/webdriver/self_update_step.mjs" "$1" 2>>"$work/steps.err"; }
field() { node -e 'const v = JSON.parse(process.argv[1]); console.log(eval("v" + process.argv[2]))' "$1" "$2"; }

answer=$(step version) || fail "no version answer: $(tail -n 20 "$work/steps.err")"
[[ $answer == "\"$VELMO_VERSION\"" ]] || fail "the program answers $answer before the update"
pass "the program answers $answer"
wait_until 30 staging_gone || fail "the start left the staging folder of a killed install"
pass "the start removed the staging folder of a killed install"

ran=false
service_runs && ran=true
prepared=$(step download-prepare) ||
  fail "no update was downloaded and prepared: $(tail -n 20 "$work/steps.err")"
[[ $(field "$prepared" .update.version) == "$new_version" ]] ||
  fail "the offered update is not $new_version: $prepared"
[[ $(field "$prepared" '.events.map((e) => e.event).filter((e) => e !== "Progress").join()') == \
  Started,Finished ]] || fail "the download's events are not Started..Finished: $prepared"
pass "$new_version offered, downloaded and verified"
[[ -f $marker ]] || fail "prepare_app_update left no marker"
[[ $(field "$(cat "$marker")" .resume_service) == "$ran" ]] ||
  fail "the marker's resume_service is not $ran: $(cat "$marker")"
service_stopped || fail "the service still runs after prepare_app_update"
pass "prepared: the marker asks for the service back ($ran), the service is stopped"

result=$(step install-restart) || fail "the install was not started: $(tail -n 20 "$work/steps.err")"
[[ $result == '"page gone"' ]] || fail "the install or restart failed: $result"
[[ $(cat "$installed/Contents/Resources/testable-version" 2>/dev/null) == "$new_version" ]] ||
  fail "the bundle at the application's path is not the new one"
app_alive || fail "the program ended instead of restarting"
answer=$(step version) || fail "no version answer after the restart: $(tail -n 20 "$work/steps.err")"
[[ $answer == "\"$new_version\"" ]] || fail "the restarted program answers $answer"
pass "the restarted program answers $answer"
if [[ $ran == true ]]; then
  wait_until 60 service_runs || fail "the service did not run again after the restart"
fi
wait_until 60 marker_gone || fail "the marker is still there: $(cat "$marker")"
pass "the marker is gone$([[ $ran == true ]] && echo " and the service runs again")"
leftovers=$(find "$work/Applications" -mindepth 1 -maxdepth 1 ! -name "$bundle_name")
[[ -z $leftovers ]] || fail "the install left $leftovers beside the bundle"
echo "self-update end to end test passed"
