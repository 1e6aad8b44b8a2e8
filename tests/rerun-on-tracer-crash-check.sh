#!/usr/bin/env bash
# Checks rerun-on-tracer-crash.sh over stand-in programs: only a tracer crash after passing tests
# is run again, once; a leak, a failing test and a crash that comes back keep their status.
set -uo pipefail

wrapper="$(dirname "${BASH_SOURCE[0]}")/rerun-on-tracer-crash.sh"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

# fake OUTCOME...: prints the outcome of its next run (the first word on the first run, the second
# on the second) and exits with its status.
cat >"$dir/fake" <<'FAKE'
#!/usr/bin/env bash
runs="$(cat "$0.runs" 2>/dev/null || echo 0)"; echo $((runs + 1)) >"$0.runs"
shift "$runs"
case "$1" in
  pass)   echo '[  PASSED  ] 1 test.'; exit 0 ;;
  tracer) echo '[  PASSED  ] 1 test.'; echo 'Tracer caught signal 11: addr=0x2858 pc=0x1 sp=0x2'
          echo '==1==LeakSanitizer has encountered a fatal error.'; exit 1 ;;
  leak)   echo '[  PASSED  ] 1 test.'; echo '==1==ERROR: LeakSanitizer: detected memory leaks'; exit 1 ;;
  fail)   echo '[  FAILED  ] A.B'; echo 'Tracer caught signal 11: addr=0x2858 pc=0x1 sp=0x2'
          echo '==1==LeakSanitizer has encountered a fatal error.'; exit 1 ;;
esac
FAKE
chmod +x "$dir/fake"

failures=0
expect() {  # expect STATUS RUNS OUTCOME...
  rm -f "$dir/fake.runs"
  "$wrapper" "$dir/fake" "${@:3}" >"$dir/out" 2>&1
  local status=$? runs
  runs="$(cat "$dir/fake.runs")"
  if [ "$status" -ne "$1" ] || [ "$runs" -ne "$2" ]; then
    echo "FAIL: outcomes ${*:3}: status $status after $runs runs, expected $1 after $2"
    failures=$((failures + 1))
  fi
}
expect 0 1 pass
expect 0 2 tracer pass
expect 1 2 tracer tracer
expect 1 1 leak pass
expect 1 1 fail pass
expect 1 2 tracer leak
[ "$failures" -eq 0 ] && echo "rerun-on-tracer-crash: all outcomes as expected"
exit "$failures"
