#!/usr/bin/env bash
# Installs what is missing, builds the main example (examples/track_box) and runs it with its
# defaults: a textured box tracked in 3-D through a sequence rendered in memory. The frames with
# the estimate drawn and a plot of the pose error are written as PNG files.
#   BUILD_DIR   build directory (default: build/ in the repository)
#   OUTPUT_DIR  folder for the pictures (default: BUILD_DIR/track_box-output; --output wins)
#   JOBS        parallel build jobs (default: every core, nproc)
# Further arguments go to the example, e.g. scripts/demo.sh --occlusion (see --help). Every
# library is built too, so that `cmake --install BUILD_DIR` can follow.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/check-settings.sh"
build_dir="${BUILD_DIR:-$root/build}"
output_dir="${OUTPUT_DIR:-$build_dir/track_box-output}"
jobs="${JOBS:-$(nproc)}"
positive_int JOBS "$jobs"

# track_box's options (a CTest compares these lists with track_box --help), checked here before
# anything is installed or built; the example checks the values' ranges itself.
int_options=" frames seed search-length "
number_options=" noise speed brightness sobel-threshold max-error max-rotation "
text_options=" output cues "
flag_options=" occlusion no-band "
usage_error() {
  echo "demo: $1" >&2
  echo "Try 'scripts/demo.sh --help' for the options." >&2
  exit 2
}
help=0
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  arg="${args[i]}"
  case "$arg" in
    --help | -h) help=1; continue ;;
    --?*) ;;
    *) usage_error "unexpected argument '$arg'" ;;
  esac
  name="${arg#--}"
  name="${name%%=*}"
  if [[ "$flag_options" == *" $name "* ]]; then
    [[ "$arg" != *=* ]] || usage_error "--$name takes no value"
    continue
  fi
  if [[ "$int_options$number_options$text_options" != *" $name "* ]]; then
    usage_error "unknown option '--$name'"
  fi
  if [[ "$arg" == *=* ]]; then
    value="${arg#*=}"
  else
    ((i + 1 < ${#args[@]})) || usage_error "--$name needs a value"
    value="${args[++i]}"
  fi
  if [[ "$int_options" == *" $name "* ]] && ! [[ "$value" =~ ^[+-]?[0-9]+$ ]]; then
    usage_error "--$name: '$value' is not an integer"
  fi
  if [[ "$number_options" == *" $name "* ]] &&
      ! [[ "$value" =~ ^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$ ]]; then
    usage_error "--$name: '$value' is not a number"
  fi
  [ -n "$value" ] || usage_error "--$name: the value must not be empty"
  [ "$name" != output ] || output_dir="$value"
done

if [ "$help" -eq 0 ]; then
  # The folder the example will write to (the last --output, else OUTPUT_DIR), made and tried now.
  mkdir -p -- "$output_dir" 2>/dev/null && [ -d "$output_dir" ] ||
    usage_error "the output folder '$output_dir' cannot be created"
  probe="$output_dir/.write-check"
  { : >"$probe"; } 2>/dev/null && rm -f -- "$probe" || usage_error "the output folder '$output_dir' is not writable"
  output_dir="$(cd -- "$output_dir" && pwd)"
fi

[ "$help" -eq 1 ] || echo "demo: the pictures go to $output_dir/"
"$root/scripts/install-deps.sh"
echo "demo: building the example in $build_dir (a few minutes the first time)"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$jobs" --target track_box zorvek_libraries >/dev/null

if [ "$help" -eq 1 ]; then
  exec "$build_dir/examples/track_box" --help
fi
"$root/scripts/with-display.sh" "$build_dir/examples/track_box" --output "$output_dir" "$@"
echo "demo: the frames with the estimate drawn and error_plot.png are in $output_dir/"
