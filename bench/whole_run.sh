#!/usr/bin/env bash
# Times whole runs of both programs against cp -p and friends on tmpfs and
# on ext4 over a loop device (see bench/whole_run.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export QD_BUILD="${QD_BUILD:-$root/build}"
for ns in "unshare --mount --propagation private" \
          "unshare --user --map-root-user --mount --propagation private"; do
  if $ns true 2>/dev/null; then exec $ns python3 "$root/bench/whole_run.py" "$@"; fi
done
echo "cannot make a mount namespace here" >&2
exit 1
