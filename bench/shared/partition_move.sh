#!/usr/bin/env bash
# Shifts one partition of SIZE_MIB (1 GiB) by SHIFT_MIB within a GUID disk
# image with `qvdrive run --commit 'move ...'` (the partition mover with its
# move-safety record), and the same shift on copies of the image with
# `sfdisk --move-data` and with dd; prints MB/s of each and the ratios, and
# checks that our move and sfdisk's leave the partition's bytes intact.
#   BUILD=build/release  BENCH_DIR=/dev/shm (or a folder on a real disk)
#   SIZE_MIB=1024  SHIFT_MIB=1040 (less than SIZE_MIB: the shift overlaps
#   itself; dd then copies downward from the end, piece by piece)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/release}
drive=$build/tools/qvdrive/qvdrive
[ -x "$drive" ] || { echo "build first: scripts/build release" >&2; exit 1; }
for t in sgdisk sfdisk dd; do command -v $t >/dev/null || { echo "$t is needed" >&2; exit 1; }; done
dir=${BENCH_DIR:-/dev/shm}
mib=${SIZE_MIB:-1024}
shift_mib=${SHIFT_MIB:-1040}
img=$(mktemp -p "$dir" qv-pmove-XXXXXX.img)
copy="$img.copy"
trap 'rm -f "$img" "$copy"' EXIT

start=2048                                # blocks (1 MiB)
count=$((mib * 2048))
newstart=$((start + shift_mib * 2048))
disk_mib=$((1 + mib + shift_mib + 2))
truncate -s "${disk_mib}M" "$img"
sgdisk -o -a 1 -n 1:$start:$((start + count - 1)) "$img" >/dev/null
dd if=/dev/urandom of="$img" bs=1M seek=1 count="$mib" conv=notrunc status=none
sum() { dd if="$1" bs=1M skip=$(($2 / 2048)) count="$mib" status=none | md5sum | cut -d' ' -f1; }
want=$(sum "$img" $start)
len=$((mib << 20))

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
rate() { awk -v b="$len" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

# sfdisk --move-data on a copy.
cp --sparse=always "$img" "$copy"
t0=$(now)
echo "$newstart" | sfdisk -q --no-reread --move-data -N 1 "$copy" >/dev/null 2>&1
t1=$(now)
t_sf=$(secs "$t0" "$t1")
[ "$(sum "$copy" $newstart)" = "$want" ] || echo "warning: sfdisk --move-data changed the partition's bytes" >&2

# dd on a copy: downward in pieces when the shift overlaps.
cp --sparse=always "$img" "$copy"
t0=$(now)
if [ "$shift_mib" -ge "$mib" ]; then
  dd if="$copy" of="$copy" bs=16M iflag=skip_bytes oflag=seek_bytes skip=$((start * 512)) seek=$((newstart * 512)) \
     count=$((mib / 16)) conv=notrunc,fdatasync status=none
else
  piece=$((shift_mib < 16 ? shift_mib : 16))
  for ((off = mib - piece; off >= 0; off -= piece)); do
    dd if="$copy" of="$copy" bs=${piece}M iflag=skip_bytes oflag=seek_bytes skip=$(((start * 512) + (off << 20))) \
       seek=$(((newstart * 512) + (off << 20))) count=1 conv=notrunc status=none
  done
  sync "$copy"
fi
t1=$(now)
t_dd=$(secs "$t0" "$t1")

# Ours, on the image itself.
t0=$(now)
"$drive" run "$img" --commit "move 0 $newstart" >/dev/null 2>&1
t1=$(now)
t_ours=$(secs "$t0" "$t1")
[ "$(sum "$img" $newstart)" = "$want" ] || { echo "error: the partition's bytes changed" >&2; exit 1; }
sgdisk -v "$img" | grep -q "No problems found" || { echo "error: sgdisk finds problems" >&2; exit 1; }

r_ours=$(rate "$t_ours"); r_sf=$(rate "$t_sf"); r_dd=$(rate "$t_dd")
echo "image: $img ($(df --output=fstype "$dir" | tail -1 | tr -d ' ')), ${mib} MiB partition shifted by ${shift_mib} MiB"
echo "qvdrive move (partition mover):  $r_ours MB/s"
echo "sfdisk --move-data:              $r_sf MB/s"
echo "dd bs=16M conv=notrunc + sync:   $r_dd MB/s"
awk -v a="$r_ours" -v b="$r_sf" -v c="$r_dd" 'BEGIN {
  printf "ratio ours / sfdisk:            %.2f\n", a / b
  printf "ratio ours / dd:                %.2f\n", a / c }'
