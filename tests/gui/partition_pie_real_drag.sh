#!/bin/sh
# The older partition pie chart's handle dragged with real input (xdotool
# on Xvfb) against the sizes partition_pie_real_drag.py works out apart.
# Usage: partition_pie_real_drag.sh GALLERY [RATIO]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v xvfb-run >/dev/null || { echo "skipped: xvfb-run missing (package xvfb)"; exit 77; }
command -v xdotool >/dev/null || { echo "skipped: xdotool missing (package xdotool)"; exit 77; }
exec xvfb-run -a -s "-screen 0 1000x1000x24" /usr/bin/python3 "$here/partition_pie_real_drag.py" "$1" "${2:-1}"
