#!/usr/bin/env bash
# Installs what is missing, builds the main example (examples/track_box) and runs it with its
# defaults: a textured box tracked in 3-D through a sequence rendered in memory. The frames with
# the estimate drawn and a plot of the pose error are written as PNG files.
#   BUILD_DIR   build directory (default: build/ in the repository)
#   OUTPUT_DIR  folder for the pictures (default: BUILD_DIR/track_box-output)
#   JOBS        parallel build jobs (default 4)
# Further arguments go to the example, e.g. scripts/demo.sh --occlusion (see --help).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
output_dir="${OUTPUT_DIR:-$build_dir/track_box-output}"

"$root/scripts/install-deps.sh"
echo "demo: building the example in $build_dir (a few minutes the first time)"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "${JOBS:-4}" --target track_box >/dev/null

"$root/scripts/with-display.sh" "$build_dir/examples/track_box" --output "$output_dir" "$@"
if [ -f "$output_dir/error_plot.png" ]; then
  echo "demo: the frames with the estimate drawn are in $output_dir/, the error plot is $output_dir/error_plot.png"
fi
