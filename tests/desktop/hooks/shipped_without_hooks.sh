#!/usr/bin/env bash
# The shipped program and application library carry none of the test hooks: no symbol of them,
# none of the environment variables they read, and nothing that lets WebDriver automate the
# window. The test build carries every one of them, which shows the check would see them.
#
# Usage: shipped_without_hooks.sh <velmo-desktop> <libvelmo-desktop.so> <velmo-desktop-testable>
set -uo pipefail

markers=(VELMO_TEST_ test_hooks ScaledClock webkit_web_context_set_automation_allowed
  is-controlled-by-automation)

# Whether the marker is among the file's strings or symbols.
has_marker() {
  # grep reads to the end (no -q), so the pipe never ends early under pipefail.
  strings -a "$1" | grep -F "$2" >/dev/null || nm -C "$1" 2>/dev/null | grep -F "$2" >/dev/null
}

# Prints the first marker found in the file.
marker_in() {
  local marker
  for marker in "${markers[@]}"; do
    if has_marker "$1" "$marker"; then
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
for marker in "${markers[@]}"; do
  if ! has_marker "$3" "$marker"; then
    echo "FAIL: the test build $3 does not show '$marker': the check would not see it"
    status=1
  fi
done
exit $status
