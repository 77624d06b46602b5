#!/usr/bin/env bash
# The time from starting Quorvane to its main window drawn on the screen,
# under Xvfb with three loop disks attached (GUID, PC and blank images of
# 256 MiB), with fresh settings each run: the median and the best of REPEAT
# runs. "Drawn" is the first moment the main window is mapped and its
# pixels are no longer one flat colour.
#   BUILD=build/release  REPEAT=5
# Loop disks need root; without it the runs have no extra disks and say so.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${BUILD:-$root/build/release}
program=$build/Quorvane.app/Contents/Linux/Quorvane
repeat=${REPEAT:-5}
[ -x "$program" ] || { echo "build first: scripts/build release" >&2; exit 1; }
for t in dbus-run-session xvfb-run xdotool import sgdisk sfdisk; do
  command -v "$t" >/dev/null || { echo "$t is needed (scripts/packages/app.txt, gpt.txt)" >&2; exit 1; }
done

if [ -z "${QV_STARTUP_BENCH_INNER:-}" ]; then
  work=$(mktemp -d)
  loops=()
  cleanup() {
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    rm -rf "$work"
  }
  trap cleanup EXIT
  note="three loop disks"
  if [ "$(id -u)" -eq 0 ] && [ -e /dev/loop-control ]; then
    for kind in gpt pc blank; do
      img=$work/$kind.img
      truncate -s 256M "$img"
      case $kind in
        gpt) sgdisk -o -n1:2048:+64M -t1:0700 -n2:0:+64M -t2:8300 "$img" >/dev/null ;;
        pc) printf 'label: dos\nstart=2048, size=131072, type=c\nstart=133120, size=131072, type=83\n' |
              sfdisk -q "$img" ;;
      esac
      loops+=("$(losetup -f --show -P "$img")")
    done
  else
    note="no loop disks (not root)"
  fi
  export QV_STARTUP_BENCH_INNER=1 QV_STARTUP_NOTE="$note" QV_WORK="$work"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@" 2>/dev/null
  exit $?
fi

# Inside the display: one start per run.
export QT_QPA_PLATFORMTHEME= ASAN_OPTIONS=detect_leaks=0
drawn() {
  local wid
  wid=$(xdotool search --onlyvisible --name '^Quorvane$' 2>/dev/null | head -n 1) || return 1
  [ -n "$wid" ] || return 1
  local sd
  sd=$(import -window "$wid" -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null) || return 1
  awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }'
}
times=()
for ((k = 0; k < repeat; k++)); do
  cfg=$QV_WORK/config-$k
  mkdir -p "$cfg/Halvorn"
  printf '[General]\nHVUpdate%%3AautoUpdatesEnabled=false\n' > "$cfg/Halvorn/Quorvane.conf"
  t0=$(now)
  XDG_CONFIG_HOME=$cfg "$program" >/dev/null 2>&1 &
  pid=$!
  for ((i = 0; i < 2000; i++)); do
    drawn && break
    sleep 0.005
  done
  t1=$(now)
  wid=$(xdotool search --onlyvisible --name '^Quorvane$' | head -n 1)
  xdotool windowfocus --sync "$wid" key ctrl+q
  wait "$pid" || true
  times+=("$(secs "$t0" "$t1")")
done
best=$(printf '%s\n' "${times[@]}" | sort -g | head -n 1)
echo "start-up to main window drawn, $QV_STARTUP_NOTE: median $(median "${times[@]}") s, best $best s over $repeat runs (${times[*]})"
