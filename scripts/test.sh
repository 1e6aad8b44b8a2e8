#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (under an X display).
#   BUILD_DIR     build directory (default: build/ in the repository)
#   CMAKE_ARGS    extra arguments for the configure step, split at spaces
#   TEST_TIMEOUT  seconds one test may take (default 600)
#   JOBS          parallel build jobs and tests run at once (default: every core, nproc)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/check-settings.sh"
no_arguments "usage: scripts/test.sh (settings: BUILD_DIR, CMAKE_ARGS, TEST_TIMEOUT, JOBS, see the script's top)" "$@"
build_dir="${BUILD_DIR:-$root/build}"
read -r -a extra_args <<<"${CMAKE_ARGS:-}"
jobs="${JOBS:-$(nproc)}"
timeout="${TEST_TIMEOUT:-600}"
positive_int JOBS "$jobs"
positive_int TEST_TIMEOUT "$timeout"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra_args[@]}"
cmake --build "$build_dir" -j "$jobs"
"$root/scripts/with-display.sh" ctest --test-dir "$build_dir" --output-on-failure --no-tests=error \
  -j "$jobs" --timeout "$timeout"
