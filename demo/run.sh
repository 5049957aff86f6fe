#!/usr/bin/env bash
# Builds the programs if needed and runs the demo: sample files moved onto a
# series of 1.44 MB floppy images, as an ordinary user and with no mount
# (pass --copy to copy them instead, --keep to keep the images). With
# --tmpfs, the older demo onto floppy-sized tmpfs volumes mounted in turn.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ ! -x build/quendral ] || [ ! -x build/quistral ]; then
  tools/deps.sh
  cmake -S . -B build -G Ninja -DQD_TESTS=OFF >/dev/null
  cmake --build build --target quendral quistral >/dev/null
fi
export QD_BUILD="$root/build"
if [[ " $* " != *" --tmpfs "* ]]; then
  exec python3 demo/floppies.py "$@"
fi
for ns in "unshare --mount --propagation private" \
          "unshare --user --map-root-user --mount --propagation private"; do
  if $ns true 2>/dev/null; then
    exec env QD_DEMO_NAMESPACE=1 $ns python3 demo/demo.py "$@"
  fi
done
exec python3 demo/demo.py "$@"
