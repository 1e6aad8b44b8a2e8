#!/usr/bin/env bash
# Runs one test program of a sanitizer build. When the program's tests passed and only
# LeakSanitizer's own tracer then crashed ("Tracer caught signal", no leak report), it is run once
# more, with a line that says so; every other outcome (a leak, a failure, a second crash) stands.
set -uo pipefail

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -ne 0 ] &&
   grep -q '^Tracer caught signal' "$out" &&
   grep -q 'LeakSanitizer has encountered a fatal error' "$out" &&
   ! grep -q 'LeakSanitizer: detected memory leaks' "$out" &&
   grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
  echo "rerun-on-tracer-crash: the tests passed, then LeakSanitizer's tracer crashed at the leak check; running them once more"
  "$@"
  exit $?
fi
exit "$status"
