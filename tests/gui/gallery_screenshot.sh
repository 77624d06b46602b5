#!/bin/sh
# The gallery draws on a real X server (Xvfb) at device-pixel ratio 1 and 2:
# both pictures are written, and the second is twice the first in each
# direction. Usage: gallery_screenshot.sh GALLERY OUTDIR
set -eu
gallery=$1
out=$2
mkdir -p "$out"
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (scripts/packages/gui.txt lists xvfb)"; exit 77; }
export ASAN_OPTIONS=detect_leaks=0
unset QT_QPA_PLATFORM
size() {  # width and height from the PNG header
    python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print(*struct.unpack(">II", d[16:24]))' "$1"
}
xvfb-run -a -s "-screen 0 2400x2000x24" "$gallery" --screenshot "$out/gallery-1x.png"
QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2400x2000x24" "$gallery" --screenshot "$out/gallery-2x.png"
set -- $(size "$out/gallery-1x.png") $(size "$out/gallery-2x.png")
echo "ratio 1: $1x$2, ratio 2: $3x$4"
[ "$1" -ge 600 ] && [ "$2" -ge 400 ] || { echo "picture too small"; exit 1; }
[ "$3" -eq $(($1 * 2)) ] && [ "$4" -eq $(($2 * 2)) ] || { echo "ratio 2 is not twice ratio 1"; exit 1; }
