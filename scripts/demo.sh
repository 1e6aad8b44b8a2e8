#!/usr/bin/env bash
# Installs what is missing, builds the main example (examples/track_squares) and runs it with its
# defaults: two textured squares crossing in a synthetic sequence, detected and tracked. The
# frames with the estimates drawn are written as PNG files.
#   BUILD_DIR   build directory (default: build/ in the repository)
#   OUTPUT_DIR  folder for the pictures (default: BUILD_DIR/track_squares-output)
#   JOBS        parallel build jobs (default 4)
# Further arguments go to the example, e.g. scripts/demo.sh --mcmc (see --help).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
output_dir="${OUTPUT_DIR:-$build_dir/track_squares-output}"

"$root/scripts/install-deps.sh"
echo "demo: building the example in $build_dir (a few minutes the first time)"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "${JOBS:-4}" --target track_squares >/dev/null

"$build_dir/examples/track_squares" --output "$output_dir" "$@"
if [ -d "$output_dir" ]; then
  echo "demo: the frames with the estimates drawn are in $output_dir/"
fi
