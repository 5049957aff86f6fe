#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for SECONDS (default 20) over its saved corpus in fuzz/corpus/. New inputs
# go to a scratch directory; pass --keep to add them to the saved corpus.
#   tools/fuzz.sh            the short run CI makes
#   tools/fuzz.sh 600 --keep a longer run that grows the corpus
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
keep="${2:-}"
cd "$root"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQD_FUZZ=ON -DQD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Every fuzz/fuzz_*.cc is a target of the QD_FUZZ build.
mapfile -t targets < <(cd fuzz && ls fuzz_*.cc | sed 's/\.cc$//')
cmake --build build-fuzz --target "${targets[@]}"
# Each target is single-threaded: as many run at once as there are cores,
# so a short run costs its seconds per core, not per target.
run_one() {  # TARGET: runs it, prints its figures, or its output's tail on a failure
  local target="$1" saved="fuzz/corpus/$1" scratch out
  mkdir -p "$saved"
  scratch="$(mktemp -d)"
  out="$(mktemp)"
  if [ "$keep" = "--keep" ]; then scratch="$saved"; fi
  if ! "build-fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      "$scratch" "$saved" >"$out" 2>&1; then
    echo "== $target: FAILED"
    tail -40 "$out"
    rm -f "$out"
    return 1
  fi
  echo "== $target: $seconds s"
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|Done" "$out" || true
  [ "$keep" = "--keep" ] || rm -rf "$scratch"
  rm -f "$out"
}
jobs="$(nproc)"
logs=()
failed="$(mktemp -u)"  # made by a target that fails
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  log="$(mktemp)"
  logs+=("$log")
  (run_one "$target" >"$log" 2>&1 || touch "$failed") &
done
wait
for log in "${logs[@]}"; do cat "$log"; rm -f "$log"; done
if [ -e "$failed" ]; then
  rm -f "$failed"
  exit 1
fi
