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
for target in "${targets[@]}"; do
  saved="fuzz/corpus/$target"
  mkdir -p "$saved"
  scratch="$(mktemp -d)"
  out="$(mktemp)"
  if [ "$keep" = "--keep" ]; then scratch="$saved"; fi
  echo "== $target: $seconds s"
  if ! "build-fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      "$scratch" "$saved" >"$out" 2>&1; then
    tail -40 "$out"
    exit 1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|Done" "$out" || true
  [ "$keep" = "--keep" ] || rm -rf "$scratch"
  rm -f "$out"
done
