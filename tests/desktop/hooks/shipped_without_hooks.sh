#!/usr/bin/env bash
# The shipped program and application library carry none of the test hooks: no symbol of them
# and none of the environment variables they read. The test build carries both, which shows the
# check would see them.
#
# Usage: shipped_without_hooks.sh <velmo-desktop> <libvelmo-desktop.so> <velmo-desktop-testable>
set -uo pipefail

markers=(VELMO_TEST_ test_hooks ScaledClock)

# Prints the first marker found in the file's strings or symbols.
marker_in() {
  local file=$1 marker
  for marker in "${markers[@]}"; do
    # grep reads to the end (no -q), so the pipe never ends early under pipefail.
    if strings -a "$file" | grep -F "$marker" >/dev/null ||
      nm -C "$file" 2>/dev/null | grep -F "$marker" >/dev/null; then
      echo "$marker"
      return 0
    fi
  done
  return 1
}

status=0
for shipped in "$1" "$2"; do
  if found=$(marker_in "$shipped"); then
    echo "FAIL: $shipped contains '$found'"
    status=1
  else
    echo "ok: $shipped carries no test hook"
  fi
done
if ! marker_in "$3" >/dev/null; then
  echo "FAIL: the test build $3 shows no hook: the check sees nothing"
  status=1
fi
exit $status
