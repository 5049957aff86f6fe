#!/usr/bin/env bash
# Whole runs with the catalog off and on, on tmpfs (see bench/catalog_cost.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export QD_BUILD="${QD_BUILD:-$root/build}"
for ns in "unshare --mount --propagation private" \
          "unshare --user --map-root-user --mount --propagation private"; do
  if $ns true 2>/dev/null; then exec $ns python3 "$root/bench/catalog_cost.py" "$@"; fi
done
echo "cannot make a mount namespace here" >&2
exit 1
