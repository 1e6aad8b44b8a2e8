#!/usr/bin/env bash
# Runs CMD with an X display: the one in DISPLAY, or a fresh Xvfb when DISPLAY is unset.
# Exits with CMD's status.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
# -noreset: by default the server resets whenever its last client disconnects, and a test that
# connects during the reset (another test process, or the context right after the display
# check closed its probe connection) cannot open the display.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
