#!/usr/bin/env bash
# Copies 1 GiB within one disk image through the block mover and through
# dd bs=16M conv=notrunc, and prints MB/s for both and their ratio; then the
# cache_read throughput of 4 KiB and 64 KiB sequential reads.
#   BUILD=build/release  BENCH_DIR=/dev/shm (or a folder on a real disk)  SIZE_MIB=1024
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/release}
tool=$build/bench/libfsutils/qv_block_bench
[ -x "$tool" ] || { echo "build first: scripts/build release" >&2; exit 1; }
dir=${BENCH_DIR:-/dev/shm}
mib=${SIZE_MIB:-1024}
img=$(mktemp -p "$dir" qv-move-XXXXXX.img)
trap 'rm -f "$img"' EXIT

# Source [0, mib), destination [mib + 16, 2 mib + 16) MiB.
pieces=$((mib / 16))
dd if=/dev/urandom of="$img" bs=16M count=$((2 * pieces + 1)) status=none
src=0
dst=$(((mib + 16) << 20))
len=$((mib << 20))

now() { date +%s.%N; }
rate() { awk -v b="$len" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

dd_run() {  # extra dd conversions in $1
  local t0 t1
  t0=$(now)
  dd if="$img" of="$img" bs=16M skip=0 seek=$(((mib + 16) / 16)) count="$pieces" conv=notrunc"$1" status=none
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

# Warm up once, then take the best of three of each, interleaved.
"$tool" move "$img" $src $dst $len >/dev/null
dd_run "" >/dev/null
ours=() dds=() ddsync=()
for _ in 1 2 3; do
  ours+=("$("$tool" move "$img" $src $dst $len)")
  dds+=("$(dd_run "")")
  ddsync+=("$(dd_run ",fdatasync")")
done
t_ours=$(best "${ours[@]}")
t_dd=$(best "${dds[@]}")
t_dds=$(best "${ddsync[@]}")
r_ours=$(rate "$t_ours"); r_dd=$(rate "$t_dd"); r_dds=$(rate "$t_dds")
echo "image: $img ($(df --output=fstype "$dir" | tail -1 | tr -d ' ')), ${mib} MiB copied"
echo "block_move:                        $r_ours MB/s"
echo "dd bs=16M conv=notrunc:            $r_dd MB/s"
echo "dd bs=16M conv=notrunc,fdatasync:  $r_dds MB/s"
awk -v a="$r_ours" -v b="$r_dd" -v c="$r_dds" 'BEGIN {
  printf "ratio block_move / dd:            %.2f\n", a / b
  printf "ratio block_move / dd+fdatasync:  %.2f\n", a / c }'

for req in 4096 65536; do
  rs=()
  for _ in 1 2 3; do rs+=("$("$tool" read "$img" $req $len)"); done
  echo "cache_read ${req}-byte sequential: $(rate "$(best "${rs[@]}")") MB/s"
done
t0=$(now); dd if="$img" of=/dev/null bs=1M count="$mib" status=none; t1=$(now)
echo "dd bs=1M read (reference):         $(rate "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')") MB/s"
