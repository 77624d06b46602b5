#!/bin/sh
# The pie drag of pie_drag.txt made with real input: xdotool moves the X
# server's pointer over the gallery's pie window on Xvfb, and the data-source
# calls the gallery prints must be those of the table (the Qt Test drag of
# the kit's tests checks the same table).
# Usage: pie_real_drag.sh GALLERY TABLE
set -eu
gallery=$1
table=$2
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (scripts/packages/gui.txt lists xvfb)"; exit 77; }
command -v xdotool >/dev/null || { echo "xdotool is not installed (scripts/packages/gui.txt lists it)"; exit 77; }
if [ -z "${PIE_DRAG_ON_XVFB:-}" ]; then
    export PIE_DRAG_ON_XVFB=1
    exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$@"
fi
export ASAN_OPTIONS=detect_leaks=0
unset QT_QPA_PLATFORM QT_SCALE_FACTOR
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$gallery" --pie >"$log" 2>/dev/null &
pid=$!
# Waits until the gallery has printed $2 lines that start with $1 (at most a
# minute: far beyond any loaded machine).
wait_for() {
    i=0
    until [ "$(grep -c "^$1" "$log")" -ge "$2" ]; do
        i=$((i + 1))
        [ $i -lt 6000 ] || { echo "the gallery never printed $2 of $1"; kill $pid; exit 1; }
        sleep 0.01
    done
}
wait_for ready 1
wid=$(xdotool search --sync --name '^Pie Drag$' | head -n 1)
set -- $(grep '^press' "$table")
xdotool mousemove --sync --window "$wid" "$2" "$3"
xdotool mousedown 1
wait_for willResizeSlice 1
# Each motion once the gallery has taken the one before, so that none is
# merged with the next.
n=0
grep -E '^(move|release)' "$table" | while read -r kind x y thumb snapped; do
    if [ "$kind" = release ]; then
        xdotool mouseup 1
        wait_for didResizeSlice 1
    else
        n=$((n + 1))
        xdotool mousemove --window "$wid" "$x" "$y"
        wait_for sizeOfSliceWithThumbPosition $n
    fi
done
kill $pid
wait $pid 2>/dev/null || true
python3 - "$log" "$table" <<'PY'
import sys
calls = [l.split() for l in open(sys.argv[1]) if l.strip() and l.split()[0] != "ready"]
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
for c in calls:
    print(" ".join(c))
if bad:
    print("MISMATCH:\n" + "\n".join(bad))
    sys.exit(1)
print("real drag: %d steps as the table gives" % len(steps))
PY
