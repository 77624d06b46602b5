"""A drag of the older partition pie chart's handle made with real input.

xdotool clicks the "Windows" wedge of the gallery's --partition-pie window
on Xvfb, waits for it to slide out, presses its handle and drags it round
the pie: through the wedge, into the 20 degrees past the minimum (where it
must snap to the minimum), further past it, back, into the free space, into
the 20 degrees past the maximum (snapping to the maximum), beyond, back, and
releases it. Every size the window reports must be the one worked out here
on its own from the disk's table and the drag rule: the angle read off the
pie, snapping to a limit within 20 degrees past it, rounding down to the
512-byte blocks the data source names and then to the disk's 4096-byte
sectors (the partition's own rounding).
Usage: partition_pie_real_drag.py GALLERY RATIO   (under xvfb-run)
"""

import math
import os
import subprocess
import sys
import tempfile
import time

GiB, MiB = 1 << 30, 1 << 20
DISK = 500 * GiB
# The gallery's disk: (name, size, minimum, maximum, free, system).
ESP, MAC, WIN, GAP, DATA, SWAP = 200 * MiB, 170 * GiB, 110 * GiB, 40 * GiB, 80 * GiB, 20 * GiB
END = DISK - (MiB + ESP + MAC + WIN + GAP + DATA + SWAP)
PARTS = [
    ("EFI", ESP, ESP, ESP, False, True),
    ("Macintosh HD", MAC, 62 * GiB, MAC, False, False),
    ("Windows", WIN, 38 * GiB, WIN + GAP, False, False),
    (None, GAP, 0, 0, True, False),
    ("Data", DATA, 12 * GiB, DATA, False, False),
    (None, SWAP, SWAP, SWAP + END, False, False),
    (None, END, 0, 0, True, False),
]
WINDOWS = 2  # its index; its partition ID is 3
BLOCK, SECTOR = 512, 4096
PI = math.pi


def polar(c, r, deg):
    a = deg * PI / 180
    return (c[0] + r * math.cos(a), c[1] - r * math.sin(a))


def angle(c, p):
    d = math.atan2(c[1] - p[1], p[0] - c[0]) * 180 / PI
    return d + 360 if d < 0 else d


class Pie:
    def __init__(self, aw, ah, w, h):
        room = max(0.0, min(w - aw, h - ah))
        self.offset = 0.1 * room
        self.radius = room / 2 - self.offset
        self.centre = (w / 2, h / 2)
        self.free = sum(p[1] for p in PARTS if p[4])
        visible = [not p[4] and not p[5] for p in PARTS]
        weights = [max(p[1] / DISK, 0.05) if v else 0 for p, v in zip(PARTS, visible)]
        self.free_weight = max(self.free / DISK, 0.05)
        self.total = sum(weights) + self.free_weight
        a, self.wedges = 0.0, []
        for wt, v in zip(weights, visible):
            if v:
                self.wedges.append((a, a + 360 * wt / self.total))
                a = self.wedges[-1][1]
            else:
                self.wedges.append(None)
        self.free_start = a

    def slid(self, i):
        a0, a1 = self.wedges[i]
        return polar(self.centre, self.offset, (a0 + a1) / 2)


def growth(beyond, pie):
    return float(beyond) * pie.free_weight * 360 / pie.total / float(pie.free)


def limits(pie, i):
    _, s, mn, mx, _, _ = PARTS[i]
    a0, a1 = pie.wedges[i]
    span = a1 - a0
    lo = a0 + span * (mn / s) if mn <= s else a1 + growth(mn - s, pie)
    hi = a1 + growth(mx - s, pie) if mx > s else a0 + span * (mx / s)
    return lo, hi


def size_at(pie, i, theta, current):
    """The size the handle at theta chooses, and whether it snapped."""
    _, s, mn, mx, _, _ = PARTS[i]
    a0, a1 = pie.wedges[i]
    span = a1 - a0
    lo_angle, hi_angle = limits(pie, i)
    middle = mn + (mx - mn) // 2
    size, snapped = None, None
    if current < middle:
        past = lo_angle - theta
        if past < 0:
            past += 360
        if past <= 20:
            size, snapped = mn, "min"
    else:
        past = theta - hi_angle
        if past < 0:
            past += 360
        if past <= 20:
            size, snapped = mx, "max"
    if size is None:
        if lo_angle < theta < hi_angle:
            if theta <= a1:
                x = (theta - a0) * float(s) / span
            else:
                x = float(s) + (theta - a1) * float(pie.free) / (pie.free_weight * 360 / pie.total)
            size = int(x) if x > 0 else 0
        else:
            x = theta - (lo_angle + hi_angle) / 2 + 180
            if x > 180:
                x -= 360
            size = mx if x < 0 else mn
    size -= size % BLOCK
    if size == 0:
        size = BLOCK
    size = min(max(size, mn), mx)
    return size - size % SECTOR, snapped


def main(gallery, ratio):
    log = tempfile.NamedTemporaryFile("w+", suffix=".log", delete=False)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", QT_SCALE_FACTOR=str(ratio))
    env.pop("QT_QPA_PLATFORM", None)
    proc = subprocess.Popen([gallery, "--partition-pie"], stdout=log, stderr=subprocess.DEVNULL, env=env)
    bad = []
    try:
        def lines(word):
            with open(log.name) as f:
                return [l.split() for l in f if l.startswith(word + " ")]

        def wait(word, count=1, cap=60.0):
            end = time.monotonic() + cap
            while len(lines(word)) < count:
                if proc.poll() is not None or time.monotonic() > end:
                    raise SystemExit("waited in vain for %d '%s' lines" % (count, word))
                time.sleep(0.01)
            return lines(word)[count - 1]

        ready = wait("ready")
        aw, ah, w, h = float(ready[1]), float(ready[2]), int(ready[3]), int(ready[4])
        pie = Pie(aw, ah, w, h)
        shown = tuple(float(v) for v in ready[5:9])
        mine = (pie.centre[0], pie.centre[1], pie.radius, pie.offset)
        if any(abs(a - b) > 1e-9 for a, b in zip(shown, mine)):
            bad.append("the pie's frame %s, worked out %s" % (shown, mine))
        wid = subprocess.check_output(["xdotool", "search", "--sync", "--name", "^Partition Pie Drag$"]).split()[0]

        def at(p):  # a whole logical pixel (Qt gives widgets whole ones), and xdotool's pixels
            q = (round(p[0]), round(p[1]))
            return q, [str(q[0] * ratio), str(q[1] * ratio)]

        def move(p):
            q, px = at(p)
            subprocess.check_call(["xdotool", "mousemove", "--sync", "--window", wid] + px)
            return q

        # Select "Windows" with a click on its wedge, and let it slide out.
        a0, a1 = pie.wedges[WINDOWS]
        move(polar(pie.centre, pie.radius / 2, (a0 + a1) / 2))
        subprocess.check_call(["xdotool", "click", "1"])
        if wait("selected") != ["selected", "3"]:
            bad.append("the click selected %s" % lines("selected"))
        wait("slid")

        s_centre = pie.slid(WINDOWS)
        press = move(polar(s_centre, pie.radius + 20.5, a1))
        subprocess.check_call(["xdotool", "mousedown", "1"])
        if wait("press", 2) != ["press", "1"]:
            raise SystemExit("the press on the handle at %s did not take it" % (press,))
        offset = angle(s_centre, press) - a1
        while offset < -10:
            offset += 360
        while offset > 10:
            offset -= 360

        lo, hi = limits(pie, WINDOWS)
        free_end = pie.free_start + 360 * pie.free_weight / pie.total
        targets = [a1 - 10, (a0 + a1) / 2, lo + 3, lo - 10, lo - 19, lo - 30, lo - 10, a0 + 0.8 * (a1 - a0),
                   a1 + 0.2 * (free_end - pie.free_start), hi - 2, hi + 10, hi + 19, hi + 40, hi + 10, hi - 5]
        current, table = WIN, []
        for k, target in enumerate(targets):
            p = move(polar(s_centre, pie.radius + 20, target + offset))
            theta = angle(s_centre, p) - offset
            if theta < 0:
                theta += 360
            if theta > 360:
                theta -= 360
            want, snapped = size_at(pie, WINDOWS, theta, current)
            got = int(wait("drag", k + 1)[1])
            table.append((theta, want, snapped, got))
            if got != want:
                bad.append("move %d to %.3f degrees: %d, want %d" % (k, theta, got, want))
            current = got
        subprocess.check_call(["xdotool", "mouseup", "1"])
        resize = wait("resize")
        want_end = size_at(pie, WINDOWS, table[-1][0], current)[0]
        if resize != ["resize", "3", str(want_end)]:
            bad.append("the release sent %s, want %d" % (resize, want_end))
        _, _, mn, mx, _, _ = PARTS[WINDOWS]
        # The snapping itself: within 20 degrees past a limit the size is that limit.
        if not any(sn == "min" and got == mn and lo - 20 <= th < lo for th, _, sn, got in table):
            bad.append("no move snapped to the minimum within 20 degrees past it")
        if not any(sn == "max" and got == mx and hi < th <= hi + 20 for th, _, sn, got in table):
            bad.append("no move snapped to the maximum within 20 degrees past it")
        if any(got % SECTOR or not mn <= got <= mx for _, _, _, got in table):
            bad.append("a size off the sector grid or outside the limits")
        for th, want, sn, got in table:
            print("%8.3f deg  %14d  %-4s %s" % (th, got, sn or "", "" if got == want else "want %d" % want))
        print("release: %s" % " ".join(resize))
    finally:
        proc.kill()
        proc.wait()
        os.unlink(log.name)
    if bad:
        print("MISMATCH:\n" + "\n".join(bad))
        return 1
    print("real drag at ratio %s: every size as worked out, snapping to the minimum and the maximum" % ratio)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1))
