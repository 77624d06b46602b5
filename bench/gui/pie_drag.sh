#!/usr/bin/env bash
# The pie chart's frame time during a handle drag, at 400 and 1000 pixels and
# device-pixel ratios 1 and 2:
#  1. gui_pie_bench's PieDrag (wall time from a move to the end of its paint,
#     on Qt's offscreen backing store), with Qt's own thread pool and pinned
#     to one core;
#  2. a real drag on Xvfb: xdotool sends 40 moves along the rim 16 ms apart
#     (60 a second) to widget_gallery --pie; the gallery logs each move it is
#     given and each paint, and this counts the moves painted and the wall
#     time from a frame's first unpainted move to the end of its paint.
# Usage: bench/gui/pie_drag.sh [BUILD]   (BUILD: the release build, build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/gui/gui_pie_bench
gallery=$build/tools/widget_gallery/widget_gallery
for tool in "$bench" "$gallery"; do [ -x "$tool" ] || { echo "missing $tool (scripts/build release)"; exit 1; }; done
for cmd in xvfb-run xdotool /usr/bin/python3 taskset; do command -v "$cmd" >/dev/null || { echo "missing $cmd"; exit 1; }; done
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')

echo "== PieDrag (offscreen): ms per painted frame, mean"
for ratio in 1 2; do
  for pin in "" "taskset -c $cpu"; do
    $pin "$bench" --ratio=$ratio --benchmark_filter=PieDrag --benchmark_min_time=2 2>/dev/null |
      awk -v mode="${pin:+pinned}" '/^PieDrag/ { printf "%-45s %8s %s  %s\n", $1, $2, $3, (mode == "" ? "Qt pool" : mode) }'
  done
done

echo "== real drag on Xvfb: 40 moves 16 ms apart"
export PIE_X11_GALLERY=$gallery
for ratio in 1 2; do
  for side in 400 1000; do
    QT_SCALE_FACTOR=$ratio xvfb-run -a -s "-screen 0 2200x2200x24" /usr/bin/python3 - "$side" "$ratio" <<'PY'
import math, os, subprocess, sys, tempfile, time
side, ratio = int(sys.argv[1]), int(sys.argv[2])
env = dict(os.environ)
env.pop("QT_QPA_PLATFORM", None)
log = tempfile.NamedTemporaryFile("w+", delete=False)
p = subprocess.Popen([os.environ["PIE_X11_GALLERY"], "--pie", "--side", str(side)], stdout=log, stderr=subprocess.DEVNULL, env=env)
def lines():
    with open(log.name) as f:
        return [l.split() for l in f if l.strip()]
end = time.monotonic() + 30
while not any(l[0] == "ready" for l in lines()):
    if time.monotonic() > end: sys.exit("gallery never got ready")
    time.sleep(0.05)
wid = subprocess.run(["xdotool", "search", "--sync", "--name", "^Pie Drag$"], capture_output=True, text=True).stdout.split()[0]
# The handle of "Windows" (0.34 to 0.56 of a turn), as the view lays it out.
c = side / 2
r = 0.8 * c
inner = r + 4
handle = min(0.1 * side, 20) - 4
end_turn = 0.56
press = 360 * (end_turn - 0.5 * handle / (2 * math.pi * inner))
def point(deg):
    a = math.radians(deg)
    rr = inner + handle / 2
    return int(round((c + rr * math.cos(a)) * ratio)), int(round((c - rr * math.sin(a)) * ratio))
x, y = point(press)
subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y)], check=True)
time.sleep(0.3)
subprocess.run(["xdotool", "mousedown", "1"], check=True)
time.sleep(0.3)
before = len(lines())
chain = []
for k in range(1, 41):
    x, y = point(press + 1.5 * k)
    chain += ["mousemove", "--window", wid, str(x), str(y), "sleep", "0.016"]
subprocess.run(["xdotool"] + chain, check=True)
time.sleep(0.5)
subprocess.run(["xdotool", "mouseup", "1"], check=True)
time.sleep(0.3)
p.kill()
events = lines()[before:]
moves = paints = 0
frames, waiting = [], None
for l in events:
    if l[0] == "move":
        moves += 1
        if waiting is None: waiting = float(l[1])
    elif l[0] == "paint" and waiting is not None:
        paints += 1
        frames.append(float(l[2]) - waiting)
        waiting = None
frames.sort()
def pct(q): return frames[min(len(frames) - 1, int(q * len(frames)))] if frames else float("nan")
print("side %4d ratio %d: 40 moves sent, %2d received, %2d painted; ms per frame median %.1f  p90 %.1f  max %.1f"
      % (side, ratio, moves, paints, pct(0.5), pct(0.9), frames[-1] if frames else float("nan")))
PY
  done
done
