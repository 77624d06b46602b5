#!/bin/sh
# The pie drag of pie_drag.txt made with real input: xdotool moves the X
# server's pointer over the gallery's pie window on Xvfb, and the data-source
# calls the gallery prints must be those of the table (the Qt Test drag of
# the kit's tests checks the same table). Each move waits for the pie to
# have read it and painted it, so no move is merged into the next, and
# every move must have been painted once before the next arrives.
# Usage: pie_real_drag.sh GALLERY TABLE [RATIO]
set -eu
gallery=$1
table=$2
ratio=${3:-1}
command -v xvfb-run >/dev/null || { echo "xvfb-run missing (package xvfb)"; exit 77; }
command -v xdotool >/dev/null || { echo "xdotool missing (package xdotool)"; exit 77; }
if [ -z "${PIE_DRAG_ON_XVFB:-}" ]; then
    export PIE_DRAG_ON_XVFB=1
    exec xvfb-run -a -s "-screen 0 1000x1000x24" "$0" "$@"
fi
export ASAN_OPTIONS=detect_leaks=0
unset QT_QPA_PLATFORM
export QT_SCALE_FACTOR=$ratio
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$gallery" --pie >"$log" 2>/dev/null &
pid=$!
# Until the log holds at least N lines starting with WORD (at most a minute: far beyond any loaded machine).
wait_lines() {
    i=0
    until [ "$(grep -c "^$1" "$log")" -ge "$2" ]; do
        i=$((i + 1))
        [ $i -lt 6000 ] || { echo "waited in vain for $2 '$1' lines"; kill $pid; exit 1; }
        sleep 0.01
    done
}
wait_lines ready 1
wid=$(xdotool search --sync --name '^Pie Drag$' | head -n 1)
# The table's points are the window's logical pixels; xdotool takes the screen's.
at() { echo $(($1 * ratio)) $(($2 * ratio)); }
set -- $(grep '^press' "$table")
xdotool mousemove --sync --window "$wid" $(at "$2" "$3")
xdotool mousedown 1
wait_lines willResizeSlice 1
k=0
last=none
grep -E '^(move|release)' "$table" | while read -r kind x y thumb snapped; do
    paints=$(grep -c '^paint' "$log")
    # The release comes where the last move left the pointer.
    if [ "$kind" = release ]; then xdotool mouseup 1; else xdotool mousemove --window "$wid" $(at "$x" "$y"); fi
    k=$((k + 1))
    wait_lines sizeOfSliceWithThumbPosition $k
    # A move that changes nothing (the handle held at a limit) paints nothing.
    if [ "$kind" = release ] || [ "$thumb" != "$last" ]; then wait_lines paint $((paints + 1)); fi
    last=$thumb
done
wait_lines didResizeSlice 1
kill $pid
wait $pid 2>/dev/null || true
/usr/bin/python3 - "$log" "$table" "$ratio" <<'PY'
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
calls = [l for l in lines if l[0] not in ("ready", "move", "paint")]
table = [l.split() for l in open(sys.argv[2]) if l.split() and l.split()[0] in ("move", "release")]
bad = []
if not calls or calls[0] != ["willResizeSlice", "1"]:
    bad.append("first call %r" % (calls[:1],))
# One size call per motion and one for the release, in order.
steps = [c for c in calls if c[0] == "sizeOfSliceWithThumbPosition"]
if len(steps) != len(table):
    bad.append("%d drag steps, the table has %d" % (len(steps), len(table)))
for k, (c, t) in enumerate(zip(steps, table)):
    if c[1] != "1" or abs(float(c[2]) - float(t[3])) > 2e-6 or abs(float(c[3]) - float(t[4])) > 2e-6:
        bad.append("step %d: %s, want %s %s" % (k, " ".join(c), t[3], t[4]))
end = [c for c in calls if c[0] == "didResizeSlice"]
if len(end) != 1 or abs(float(end[0][2]) - float(table[-1][3])) > 2e-6:
    bad.append("end %r" % end)
# Every drag step that moved the handle painted before the next step came
# (a step that left it where it was, held at a limit, may paint nothing).
want = [k for k, t in enumerate(table) if k == 0 or t[0] == "release" or t[3] != table[k - 1][3]]
painted, step = [], -1
for l in lines:
    if l[0] == "sizeOfSliceWithThumbPosition":
        step += 1
    elif l[0] == "paint" and step >= 0 and (not painted or painted[-1] != step):
        painted.append(step)
missing = [k for k in want if k not in painted]
if missing:
    bad.append("steps %s moved the handle and were not painted" % missing)
for c in calls:
    print(" ".join(c))
if bad:
    print("MISMATCH:\n" + "\n".join(bad))
    sys.exit(1)
print("real drag at ratio %s: %d steps as the table gives, the %d that moved the handle each painted"
      % (sys.argv[3], len(steps), len(want)))
PY
