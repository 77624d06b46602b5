#!/usr/bin/env python3
"""Writes pie_drag.txt: a drag of the gallery pie's "Windows" handle (the
--pie window, 400 x 400) as pixel points, with the data-source calls it must
cause. The values are worked out here, on their own, from the drag rule:
the angle accumulates the shortest turn between events, a whole extra turn is
folded away, and a value outside [min, max] sticks at the limit until the
mouse comes back into range from the inside direction. Sizes snap to 1/500.
"""
import math
import struct


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


start = f32(0.34)
end = f32(start + f32(0.22))
used = f32(f32(f32(start + f32(0.22)) + f32(0.16)) + f32(0.04))
lo = f32(0.08)
hi = f32(f32(0.22) + f32(1 - used))
cx = cy = 200.0
r = 0.8 * 200
inner = r + 4
handle = 16
press_deg = 360 * (end - 0.5 * handle / (2 * math.pi * inner))
angles = [215, 240, 265, 290, 300, 280, 230, 180, 150, 130, 100, 60, 20, 340, 20, 60, 100, 130, 150, 170]


def point(deg):
    a = math.radians(deg)
    return round(cx + 172 * math.cos(a)), round(cy - 172 * math.sin(a))


def angle(p):
    d = math.degrees(math.atan2(cy - p[1], p[0] - cx))
    return d + 360 if d < 0 else d


press = point(press_deg)
S = 360 * start
A = 360 * end
L = angle(press)
pin = "free"
lines = ["# pie drag: press X Y, then move X Y THUMB SNAPPED, release X Y THUMB SNAPPED",
         "press %d %d" % press]
value = end - start
pts = [point(d) for d in angles]
for k, p in enumerate(pts + [pts[-1]]):
    th = angle(p)
    d = th - L
    while d > 180:
        d -= 360
    while d <= -180:
        d += 360
    A += d
    v = (A - S) / 360
    if v >= hi + 1:
        v -= 1
        A -= 360
    elif v <= lo - 1:
        v += 1
        A += 360
    inside = lo <= v <= hi
    if pin == "free":
        if inside:
            value = v
        elif v < lo:
            value, pin = lo, "min"
        else:
            value, pin = hi, "max"
    elif pin == "min":
        if inside and d > 0:
            value, pin = v, "free"
        else:
            value = lo
    else:
        if inside and d < 0:
            value, pin = v, "free"
        else:
            value = hi
    L = th
    value = f32(value)
    snapped = f32(round(value * 500) / 500)
    kind = "release" if k == len(pts) else "move"
    lines.append("%s %d %d %.6f %.6f" % (kind, p[0], p[1], value, snapped))
open(__file__.replace("pie_drag_table.py", "pie_drag.txt"), "w").write("\n".join(lines) + "\n")
