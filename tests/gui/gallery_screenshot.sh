#!/bin/sh
# The gallery draws on a real X server (Xvfb) at device-pixel ratio 1 and 2:
# both pictures are written, the second is twice the first in each
# direction and, scaled down, close to it, and a few pixels of each widget
# are what the widget draws there (the pie's slices and free space, the
# status bar's border row, the selection runs of the tables, a colour cell,
# the unit field's text, the size cells' pills, an icon cell, a pressed
# pill, the fading contents, the flash, the bezel). The window itself fits a
# 1280 × 800 screen.
# Usage: gallery_screenshot.sh GALLERY OUTDIR
set -eu
gallery=$1
out=$2
mkdir -p "$out"
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (scripts/packages/gui.txt lists xvfb)"; exit 77; }
command -v convert >/dev/null && command -v compare >/dev/null || { echo "convert, compare missing (package imagemagick)"; exit 77; }
export ASAN_OPTIONS=detect_leaks=0
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1600x1000x24" "$gallery" --screenshot "$out/gallery-1x.png" >"$out/gallery-1x.txt"
QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 1600x1000x24" "$gallery" --screenshot "$out/gallery-2x.png" >"$out/gallery-2x.txt"
for r in 1x 2x; do
    convert "$out/gallery-$r.png" -depth 8 "rgb:$out/gallery-$r.rgb"
done
convert "$out/gallery-2x.png" -resize 50% "$out/gallery-2x-half.png"
rmse=$(compare -metric RMSE "$out/gallery-1x.png" "$out/gallery-2x-half.png" null: 2>&1 | sed 's/.*(\(.*\)).*/\1/')
/usr/bin/python3 - "$out" "$rmse" <<'PY'
import math, struct, sys
out, rmse = sys.argv[1], float(sys.argv[2])
bad = []

def load(r):
    png = open("%s/gallery-%s.png" % (out, r), "rb").read(24)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    w, h = struct.unpack(">II", png[16:24])
    pixels = open("%s/gallery-%s.rgb" % (out, r), "rb").read()
    at, window = {}, None
    for line in open("%s/gallery-%s.txt" % (out, r)):
        f = line.split()
        if f and f[0] == "at":
            at[f[1]] = tuple(int(v) for v in f[2:6])
        elif f and f[0] == "window":
            window = tuple(int(v) for v in f[1].split("x"))
    return w, h, pixels, at, window

pictures = {r: load(r) for r in ("1x", "2x")}
w1, h1 = pictures["1x"][:2]
w2, h2 = pictures["2x"][:2]
print("ratio 1: %dx%d, ratio 2: %dx%d, ratio 2 scaled down against ratio 1: RMSE %.3f" % (w1, h1, w2, h2, rmse))
if (w1, h1) < (600, 400):
    bad.append("picture too small")
if (w2, h2) != (2 * w1, 2 * h1):
    bad.append("ratio 2 is not twice ratio 1")
if rmse > 0.09:
    bad.append("ratio 2 scaled down differs from ratio 1 (RMSE %.3f)" % rmse)

for r, scale in (("1x", 1), ("2x", 2)):
    w, h, pixels, at, window = pictures[r]
    if not window or window[0] > 1280 or window[1] > 800:
        bad.append("%s: the window is %s, more than 1280 x 800" % (r, window))

    def px(x, y):  # a logical point of the gallery
        i = (int(y * scale) * w + int(x * scale)) * 3
        return tuple(pixels[i:i + 3])

    def probe(what, x, y, test):
        c = px(x, y)
        if not test(*c):
            bad.append("%s: %s at (%d, %d) is %s" % (r, what, x, y, c))

    for name in ("pie", "statusBar", "focusedTablePicture", "inactiveTable", "colourCells", "partitionSize", "sizeTable",
                 "iconCells", "pressedPill", "fadePanel", "bezelPanel", "flashPanel"):
        if name not in at:
            bad.append("%s: no place printed for %s" % (r, name))
    if bad:
        continue
    # The pie: "Windows" (0.34 to 0.644 of a turn) selected in full colour,
    # the others darkened, the free space (from 0.844) near black, the
    # background light. Points in the ring the gloss leaves out (0.9 to 1
    # of the radius), off the labels.
    x, y, pw, ph = at["pie"]
    cx, cy, rad = x + pw / 2, y + ph / 2, 0.8 * min(pw, ph) / 2
    def pie(turn, f=0.95):
        return cx + f * rad * math.cos(2 * math.pi * turn), cy - f * rad * math.sin(2 * math.pi * turn)
    probe("the selected Windows slice", *pie(0.40), lambda R, G, B: G > R + 30 and G > B and G > 110)
    probe("the darkened Macintosh HD slice", *pie(0.25), lambda R, G, B: B > R + 15 and max(R, G, B) < 200)
    probe("the darkened Data slice", *pie(0.70), lambda R, G, B: R > B + 10 and max(R, G, B) < 150)
    probe("the free space", *pie(0.92), lambda R, G, B: max(R, G, B) < 40 and max(R, G, B) - min(R, G, B) < 6)
    probe("the background", x + 4, y + 4, lambda R, G, B: min(R, G, B) > 200)
    # The status bar: its top row is the border, the row below it not.
    x, y, bw, bh = at["statusBar"]
    top = [px(x + k, y) for k in range(180, 470, 20)]
    below = [px(x + k, y + 1.0 / scale) for k in range(180, 470, 20)]
    if not all(abs(c[0] - 191) <= 4 and c[0] == c[1] == c[2] for c in top):
        bad.append("%s: the status bar's top row is not its border: %s" % (r, top[:3]))
    if any(abs(c[0] - 191) <= 4 for c in below):
        bad.append("%s: the status bar's border is more than one device pixel: %s" % (r, below[:3]))
    # The tables: the selected rows in a blue run (with the keyboard) or a
    # grey-blue one (without), the others light.
    for name, test in (("focusedTablePicture", lambda R, G, B: B > R + 80), ("inactiveTable", lambda R, G, B: 25 < B - R < 70)):
        x, y, tw, th = at[name]
        probe(name + " selected row", x + tw - 20, y + 25 + 1.5 * 30, test)
        probe(name + " unselected row", x + tw - 20, y + 25 + 0.5 * 30, lambda R, G, B: min(R, G, B) > 215)
    # A colour cell: the first, red under its veil.
    x, y, _, _ = at["colourCells"]
    probe("the red colour cell", x + 10, y + 10, lambda R, G, B: R > G + 15 and R > B + 25)
    # The unit field: dark text at its start, white after the pill.
    x, y, fw, fh = at["partitionSize"]
    if not any(max(px(x + k, y + fh / 2)) < 110 for k in range(4, 60)):
        bad.append("%s: no text in the unit field" % r)
    probe("the unit field's end", x + fw - 12, y + fh / 2, lambda R, G, B: min(R, G, B) > 245)
    # The size cells: a light blue pill after the first row's text; the icon
    # cell's blue icon before "Finder".
    x, y, sw, sh = at["sizeTable"]
    row = [px(x + k, y + sh - 3 * 19 + 9) for k in range(60, 140)]
    if not any(B > R + 20 and R > 150 for R, G, B in row):
        bad.append("%s: no unit pill in the size table's first row" % r)
    x, y, iw, ih = at["iconCells"]
    if not any(B > R + 80 for R, G, B in (px(x + k, y + 25 + 20) for k in range(170, 200))):
        bad.append("%s: no icon in the icon cell" % r)
    # The pressed pill: dark blue; the fading contents a tint of their blue;
    # the flash's blue border; the bezel's light box on green.
    x, y, pw, ph = at["pressedPill"]
    probe("the pressed pill", x + 6, y + ph / 2, lambda R, G, B: B > R + 80)
    x, y, _, _ = at["fadePanel"]
    probe("the fading contents", x + 15, y + 85, lambda R, G, B: R < 245 and B > R + 8)
    x, y, _, _ = at["flashPanel"]
    probe("the flash's border", x + 2, y + 55, lambda R, G, B: B > R + 80)
    x, y, _, _ = at["bezelPanel"]
    probe("the panel under the bezel", x + 8, y + 100, lambda R, G, B: G > R + 30 and G > B + 30)
    probe("the bezel's box", x + 42, y + 58, lambda R, G, B: min(R, G, B) > 190)

if bad:
    print("MISMATCH:\n" + "\n".join(bad))
    sys.exit(1)
print("pictures and probes as drawn")
PY
