#!/usr/bin/env bash
# The demo's target brings everything the demo runs and copies. scripts/run builds only
# velmo-demo on a fresh clone, and the tests build the whole tree, so a file the target misses
# shows nowhere else: it is read here from the build graph of a scratch configuration (ninja's,
# which can print it; the project's own builds may use another generator). Every file the build
# puts into the bundle must be named in velmo-demo-files.txt (the list scripts/run checks a
# build folder against), and the target must build every file the list names. The benchmarks
# are left out: one of their programs sits in the bundle only to find the application's
# library, and the demo never runs it.
#
# Usage: demo_target_test.sh <repository> <ninja>
set -uo pipefail
repository=$1
ninja=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

[[ -x $ninja ]] || fail "no ninja ($ninja); scripts/install-deps installs it"
build=$work/build
cmake -S "$repository" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_BUILD_TYPE=Release -DVELMO_BUILD_BENCH=OFF >"$work/configure.out" 2>&1 ||
  { tail -n 30 "$work/configure.out"; fail "the scratch configuration failed"; }
cd "$build" || fail "no build folder"
[[ -f velmo-demo-files.txt ]] || fail "the configuration wrote no velmo-demo-files.txt"
sort -u velmo-demo-files.txt | sed '/^$/d' >"$work/listed"

# What the build makes in the bundle: the outputs of its build statements there. CMake also
# gives each custom output a phony alias by its absolute path, which builds nothing of its own.
"$ninja" -t targets all | sed -n -e '/: phony$/d' -e 's/^\(Velmo Desktop\.app\/.*\): [^ ]*$/\1/p' |
  sort -u >"$work/bundle"
[[ -s $work/bundle ]] || fail "the build graph puts nothing into the bundle"
grep -qxF "Velmo Desktop.app/Contents/MacOS/velmo-desktop" "$work/bundle" ||
  fail "the build graph has no velmo-desktop in the bundle: $(head -n 5 "$work/bundle")"

# What building velmo-demo builds: every file of its graph, its order-only inputs (the targets
# it depends on) included. Its nodes print as `"<address>" [label="<path>"]`.
"$ninja" -t graph velmo-demo >"$work/graph.dot" || fail "ninja knows no velmo-demo target"
sed -n 's/^"[^"]*" \[label="\(.*\)"\]$/\1/p' "$work/graph.dot" | sort -u >"$work/built"

unlisted=$(comm -23 "$work/bundle" "$work/listed" | sed 's/^/  /')
[[ -z $unlisted ]] || fail "velmo-demo-files.txt does not name these files the build puts" \
  "into the bundle:"$'\n'"$unlisted"
unbuilt=$(comm -23 "$work/listed" "$work/built" | sed 's/^/  /')
[[ -z $unbuilt ]] || fail "the velmo-demo target does not build:"$'\n'"$unbuilt"
echo "velmo-demo builds all $(wc -l <"$work/listed") files the demo runs and copies"
