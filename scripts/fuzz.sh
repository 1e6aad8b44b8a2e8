#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (everything instrumented, with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of its seed corpus.
# A crash, leak, sanitizer report, timeout or out-of-memory stops the run with the failing input
# kept under the build directory (artifacts/<target>/).
#   FUZZ_SECONDS  seconds per target (default 60; a whole number, at least 1)
#   FUZZ_TARGETS  targets to run, split at spaces (default: every fuzz/fuzz_*.cpp)
#   BUILD_DIR     build directory (default: build-fuzz/ in the repository)
#   JOBS          parallel build jobs (default: every core, nproc)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/check-settings.sh"
no_arguments "usage: scripts/fuzz.sh (settings: FUZZ_SECONDS, FUZZ_TARGETS, BUILD_DIR, JOBS, see the script's top)" "$@"
build_dir="${BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${JOBS:-$(nproc)}"
positive_int FUZZ_SECONDS "$seconds"
positive_int JOBS "$jobs"
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEK_BUILD_FUZZ=ON \
  -DZORVEK_BUILD_TESTS=OFF -DZORVEK_BUILD_BENCH=OFF -DZORVEK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  work="$build_dir/corpus/$name"
  artifacts="$build_dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz $name for $seconds s"
  # New inputs go to the working corpus; the committed seeds are only read.
  if ! "$build_dir/fuzz/$t" "$work" "$root/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      >"$build_dir/$t.log" 2>&1; then
    echo "fuzz: $t failed; its log is $build_dir/$t.log, the input in $artifacts/" >&2
    tail -n 60 "$build_dir/$t.log" >&2
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$build_dir/$t.log" | tr '\n' ' '
    echo
  fi
done
exit "$status"
