#!/bin/sh
# Runs gallery_atspi.py on its own session bus and X server, as the
# application's end-to-end scenarios run. Exits 77 (skipped) when the
# accessibility bus, pyatspi or xdotool is missing.
# Usage: gallery_atspi.sh GALLERY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for cmd in dbus-run-session xvfb-run xdotool; do
    command -v "$cmd" >/dev/null || { echo "skipped: $cmd missing (packages dbus-daemon, xvfb, xdotool)"; exit 77; }
done
[ -x /usr/libexec/at-spi-bus-launcher ] || { echo "skipped: at-spi-bus-launcher missing (package at-spi2-core)"; exit 77; }
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: pyatspi missing (package python3-pyatspi)"; exit 77; }
unset QT_QPA_PLATFORM QT_SCALE_FACTOR
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 "$here/gallery_atspi.py" "$1"
