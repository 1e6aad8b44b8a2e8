#!/usr/bin/env bash
# Builds the libraries and the benchmarks of bench/ in Release, runs every benchmark program and
# prints one table: operation, size, this library, reference, ratio (benchmarks pair by name, see
# bench/README.md and scripts/bench_table.py).
#   BUILD_DIR   build directory (default: build-release/ in the repository)
#   JOBS        parallel build jobs (default: every core, nproc)
#   BENCH_ARGS  extra arguments for every benchmark program, split at spaces
#               (e.g. "--benchmark_repetitions=5" or "--benchmark_filter=Warp")
# The JSON results stay in BUILD_DIR/bench-results/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/check-settings.sh"
no_arguments "usage: scripts/bench.sh (settings: BUILD_DIR, JOBS, BENCH_ARGS, see the script's top)" "$@"
build_dir="${BUILD_DIR:-$root/build-release}"
jobs="${JOBS:-$(nproc)}"
positive_int JOBS "$jobs"
read -r -a bench_args <<<"${BENCH_ARGS:-}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZORVEK_BUILD_BENCH=ON \
  -DZORVEK_BUILD_TESTS=OFF -DZORVEK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" >&2

results="$build_dir/bench-results"
rm -rf "$results"
mkdir -p "$results"
shopt -s nullglob
for src in "$root"/bench/*.cpp; do
  name="$(basename "$src" .cpp)"
  program="$build_dir/bench/$name"
  [ -x "$program" ] || { echo "bench: $program was not built" >&2; exit 1; }
  echo "bench: running $name" >&2
  # Some benchmarks need an OpenGL context: run under an X display.
  "$root/scripts/with-display.sh" "$program" --benchmark_out="$results/$name.json" \
    --benchmark_out_format=json "${bench_args[@]}" >/dev/null
  # A program none of whose benchmarks match a --benchmark_filter writes an empty file.
  [ -s "$results/$name.json" ] || rm -f "$results/$name.json"
done

files=("$results"/*.json)
[ "${#files[@]}" -gt 0 ] || { echo "bench: no benchmark results (none in bench/, or none matched the filter)" >&2; exit 1; }
python3 "$root/scripts/bench_table.py" "${files[@]}"
