#!/usr/bin/env bash
# scripts/run --testbed --built with a build folder that lacks some of what the demo runs and
# copies names each file it lacks and ends with a failure before it starts anything: no scratch
# computer is made and nothing lands in the user's home. The folders are a few files standing
# in for a build: the check reads only the folder's list (velmo-demo-files.txt) and what is
# there.
#
# Usage: demo_built_check_test.sh <repository>
# shellcheck disable=SC2317 # the folders' makers are called by name from the table below
set -uo pipefail
repository=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bundle="Velmo Desktop.app/Contents"
bridge=$bundle/Resources/DesktopBridge
# A folder configured and built by the test programs' targets alone, as scripts/run once built
# it: the bridge's folder is there (the configuration makes it) but empty, and the shipped
# program is missing.
partly_built() {
  mkdir -p "$1/$bundle/MacOS" "$1/$bridge" "$1/tests"
  touch "$1/CMakeCache.txt" "$1/$bundle/MacOS/velmo-desktop-testable" "$1/tests/velmo-testbed"
  printf '%s\n' "$bundle/MacOS/velmo-desktop-testable" "$bundle/MacOS/velmo-desktop" \
    "$bridge/velmo-codex-bridge" "tests/velmo-testbed" "$bridge/velmo-codex-bridge.mjs" \
    >"$1/velmo-demo-files.txt"
}
configured_without_the_list() { mkdir -p "$1" && touch "$1/CMakeCache.txt"; }
no_folder() { :; }

# name | makes the folder | what the terminal must name as missing, ";" between files
cases=(
  "partly built|partly_built|$bundle/MacOS/velmo-desktop;$bridge/velmo-codex-bridge;$bridge/velmo-codex-bridge.mjs"
  "configured without the demo's list|configured_without_the_list|velmo-demo-files.txt"
  "no build folder|no_folder|CMakeCache.txt;velmo-demo-files.txt"
)
failed=0
for index in "${!cases[@]}"; do
  IFS='|' read -r name make expected <<<"${cases[index]}"
  folder=$work/$index
  build=$folder/build
  mkdir -p "$folder/home" "$folder/tmp"
  "$make" "$build"
  out=$(env -i PATH="$PATH" HOME="$folder/home" TMPDIR="$folder/tmp" LANG=C.UTF-8 \
    timeout 60 "$repository/scripts/run" --testbed --built "$build" 2>&1)
  status=$?
  named=$(sed -n 's/^scripts\/run:   //p' <<<"$out")
  problems=()
  ((status == 1)) || problems+=("it ended with $status, not 1")
  [[ $named == "$(tr ';' '\n' <<<"$expected")" ]] || problems+=("it named a different list")
  grep -qF "the build folder $build lacks what the demo runs and copies" <<<"$out" ||
    problems+=("it did not say which folder lacks them")
  # A demo that started would also have said so, and would have made its computer in TMPDIR.
  said=$(grep -v -e '^scripts/run:   ' -e '^scripts/run: the build folder .* lacks ' \
    -e '^scripts/run: the velmo-demo target builds all of it: ' <<<"$out")
  [[ -z $said ]] || problems+=("it said more than what is missing")
  started=$(find "$folder/tmp" "$folder/home" -mindepth 1 | head -n 5)
  [[ -z $started ]] || problems+=("it left files: $started")
  if ((${#problems[@]})); then
    failed=1
    echo "FAIL ($name): $(printf '%s; ' "${problems[@]}")"
    echo "--- the terminal"
    echo "$out"
  else
    echo "ok: $name"
  fi
done
exit "$failed"
