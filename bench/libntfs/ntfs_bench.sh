#!/usr/bin/env bash
# Times qvdrive ntfs's format and resize beside the peers mkntfs -Q and
# ntfsresize -s on the same sparse images and prints the ratios (ours /
# peer; below 1 is faster). Usage: bench/libntfs/ntfs_bench.sh [path/to/qvdrive]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
qvdrive=${1:-$root/build/release/tools/qvdrive/qvdrive}
# The work happens in a folder of its own: a path given relative to here
# must still name the program there.
case $qvdrive in */*) qvdrive=$(realpath "$qvdrive") ;; esac
for tool in "$qvdrive" mkntfs ntfsresize ntfs-3g ntfsfix; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d /tmp/ntfs-bench-XXXXXX)
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

. "$root/bench/common.sh"
line() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN{printf "%-36s qvdrive %8.3f s   peer %8.3f s   ratio %6.2f\n", n, a, b, (b>0?a/b:0)}'; }

# Format: 1, 8 and 64 GiB images written fresh each run.
for gib in 1 8 64; do
  blocks=$((gib * 2097152))
  ours=$(best_of_three "rm -f a.img; truncate -s ${gib}G a.img" "$qvdrive" ntfs format a.img --size $blocks --name Bench)
  peer=$(best_of_three "rm -f b.img; truncate -s ${gib}G b.img" mkntfs -F -Q -L Bench b.img)
  line "format ${gib} GiB" "$ours" "$peer"
done

# Resize: a 2 GiB volume made by mkntfs holding about 700 MB in fragmented
# files and a sparse stream; shrink to 1 GiB, then grow back to 2 GiB.
truncate -s 2G base.img
mkntfs -F -Q -L Bench base.img >/dev/null 2>&1
mkdir mnt
ntfs-3g base.img mnt
mkdir mnt/d
for i in $(seq 1 600); do head -c $((400000 + i * 1000)) /dev/urandom > mnt/d/f$i; done
for i in $(seq 1 2 600); do rm mnt/d/f$i; done
head -c 400000000 /dev/urandom > mnt/big.bin
truncate -s 10G mnt/sparse.bin
dd if=/dev/urandom of=mnt/sparse.bin bs=1M seek=5000 count=8 conv=notrunc status=none
umount mnt
cp --sparse=always base.img pristine.img

base=$(best_of_three ":" "$qvdrive" ntfs info pristine.img)
awk -v b="$base" 'BEGIN{printf "%-36s qvdrive %8.3f s   (opening the volume, in every qvdrive line)\n", "qvdrive ntfs info (fixed cost)", b}'
ours=$(best_of_three "cp --sparse=always pristine.img a.img" "$qvdrive" ntfs resize a.img --size 2097152)
peer=$(best_of_three "cp --sparse=always pristine.img b.img" ntfsresize -f -f -s 1G b.img)
line "shrink 2 GiB -> 1 GiB" "$ours" "$peer"
# Growing: both from the shrunk volume (the peer's, cleared of its check mark).
"$qvdrive" ntfs resize a.img --size 2097152 >/dev/null 2>&1
ntfsfix -d a.img >/dev/null 2>&1
cp --sparse=always a.img shrunk.img
ours=$(best_of_three "cp --sparse=always shrunk.img a.img" "$qvdrive" ntfs resize a.img --size 4194304)
peer=$(best_of_three "cp --sparse=always shrunk.img b.img" ntfsresize -f -f -s 2G b.img)
line "grow 1 GiB -> 2 GiB" "$ours" "$peer"
