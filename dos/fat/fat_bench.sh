#!/usr/bin/env bash
# Benchmarks of the FAT layer through build/fat_tool (not run by CI):
#  1. filling a 1.44 MB image with a planned set of files, against mcopy
#     writing the same files onto the same fresh image, side by side;
#  2. peak resident memory while a 32 GiB FAT32 volume (4 KiB clusters,
#     a 32 MiB FAT) is worked: free space, a listing, a 20 MB file written;
#  3. CPU time of writing 3,000 small files into one FAT32 directory in one
#     batch, under long names (an alias each) and under 8.3 names.
#  4. with "table": only the FAT rows of the costs table, with mcopy beside
#     each (aliases of long names sharing a prefix, the free-slot search in a
#     root of 58,248 entries, opening FAT32 volumes of 1 to 32 GiB, device
#     writes per small file; see bench/fat_bench.py --rows).
#   dos/fat/fat_bench.sh [BUILD-DIR] [many|table]   (many: only the third)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="$(cd "${1:-$root/build}" && pwd)/fat_tool"
only="${2:-}"
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

many() {  # CPU seconds (user + system) of one put of 3,000 files named by printf "$1"
  mkdir -p many
  python3 -c "
import random
rng = random.Random(3)
for i in range(3000):
    open(f'many/{i}', 'wb').write(rng.randbytes(rng.randrange(100, 1000)))"
  local args=() i
  for i in $(seq 0 2999); do args+=("$(printf "$1" "$i")=many/$i"); done
  rm -f many.img && mkfs.fat -F 32 -C many.img 262144 >/dev/null
  /usr/bin/time -f '%U %S' -o cpu.txt "$tool" put many.img "" "${args[@]}" >/dev/null
  fsck.fat -n many.img >/dev/null
  read -r user sys <cpu.txt
  echo "3,000 files into one FAT32 directory, names like $(printf "$1" 7): user ${user} s," \
    "system ${sys} s"
}
if [ "$only" = "table" ]; then
  QD_BUILD="$(dirname "$tool")" python3 "$root/bench/fat_bench.py" --rows --repeat 5 --dir "$work"
  exit 0
fi
if [ "$only" = "many" ]; then
  many 'Small file %04d.txt'
  many 'file%04d.dat'
  exit 0
fi

# The planned files: sizes from a fixed sequence until the disk is nearly
# full (the planner fills to the last cluster; here 99% is enough).
mkdir src
python3 - <<'EOF'
import random
rng = random.Random(14)
total, i = 0, 0
while True:
    size = rng.choice([rng.randrange(100, 4000), rng.randrange(4000, 40000),
                       rng.randrange(40000, 120000)])
    clusters = (size + 511) // 512
    if total + clusters > 2847 * 0.99:
        break
    total += clusters
    with open(f"src/FILE{i:03d}.DAT", "wb") as f:
        f.write(rng.randbytes(size))
    i += 1
print(f"{i} files, {total} clusters of 2847")
EOF
mapfile -t files < <(ls src/*)

best() {  # best of five wall-clock runs of "$@", after a fresh image each
  local best=999999 start end ms
  for _ in 1 2 3 4 5; do
    rm -f a.img && "$tool" format a.img 1440
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    [ "$ms" -lt "$best" ] && best=$ms
  done
  echo "$best"
}
args=()
for f in "${files[@]}"; do args+=("$(basename "$f")=$f"); done
ours_batch=$(best "$tool" put a.img "" "${args[@]}")
fsck.fat -n a.img >/dev/null
ours_each=$(best "$tool" fill a.img "" "${files[@]}")
fsck.fat -n a.img >/dev/null
theirs=$(best mcopy -i a.img "${files[@]}" ::)
mcopy_synced() { mcopy -i a.img "$@" :: && sync a.img; }
theirs_synced=$(best mcopy_synced "${files[@]}")
echo "fill 1.44 MB: fat_tool one batch (two fsyncs) ${ours_batch} ms, fat_tool a batch per file" \
  "(two fsyncs each) ${ours_each} ms; mcopy (no fsync) ${theirs} ms, mcopy then fsync" \
  "${theirs_synced} ms"
python3 -c "print(f'ratio fat_tool one batch / mcopy: {${ours_batch}/max(${theirs},1):.2f}; / mcopy then fsync: {${ours_batch}/max(${theirs_synced},1):.2f}')"

# 32 GiB FAT32: a sparse image, 8.4 million clusters.
mkfs.fat -F 32 -s 8 -C big.img 33554432 >/dev/null
head -c 20000000 /dev/urandom >big.bin
for step in "free big.img" "ls big.img" "put big.img \"\" big.bin=big.bin" "cat big.img BIG.BIN"; do
  eval "/usr/bin/time -f '%M' -o rss.txt \"$tool\" $step" >/dev/null
  echo "32 GiB FAT32, fat_tool $step: peak RSS $(cat rss.txt) KB"
done
fsck.fat -n big.img | tail -1

many 'Small file %04d.txt'
many 'file%04d.dat'
