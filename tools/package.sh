#!/usr/bin/env bash
# Builds the Debian package, checks the manual pages render without
# warnings, installs the package (as root; otherwise unpacks it into a
# temporary root), runs both programs from PATH on a small job, and removes
# it again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF >/dev/null
cmake --build build-pkg
(cd build-pkg && cpack -G DEB >/dev/null)
deb="$(ls build-pkg/spacewise_*.deb)"
echo "package: $deb"
for page in build-pkg/quendral.1 build-pkg/quistral.1; do
  warnings="$(groff -ww -z -man "$page" 2>&1)"
  if [ -n "$warnings" ]; then echo "$page: $warnings"; exit 1; fi
  if man --help 2>/dev/null | grep -q -- --warnings; then
    warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    if [ -n "$warnings" ]; then echo "$page: $warnings"; exit 1; fi
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install build-pkg --prefix "$work/prefix" >/dev/null
for file in bin/quendral bin/quistral share/man/man1/quendral.1 share/man/man1/quistral.1; do
  [ -e "$work/prefix/$file" ] || { echo "cmake --install left out $file"; exit 1; }
done
if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null; then
  dpkg -i "$deb" >/dev/null
  installed=1
else
  dpkg -x "$deb" "$work/root"
  export PATH="$work/root/usr/bin:$PATH"
  installed=0
fi
printf 'first\n' >"$work/a.txt"
printf 'second file\n' >"$work/b.txt"
mkdir "$work/copies" "$work/moved"
(cd "$work" && quistral a.txt b.txt copies </dev/null >/dev/null)
cmp "$work/a.txt" "$work/copies/A.TXT"
cmp "$work/b.txt" "$work/copies/B.TXT"
(cd "$work" && quendral copies/A.TXT copies/B.TXT moved </dev/null >/dev/null)
cmp "$work/a.txt" "$work/moved/A.TXT"
[ ! -e "$work/copies/A.TXT" ]
quistral </dev/null | grep -q "Usage:  QUISTRAL"
if [ "$installed" -eq 1 ]; then
  [ "$(command -v quistral)" = /usr/bin/quistral ]
  man -w quistral >/dev/null
  man -w quendral >/dev/null
  dpkg -r spacewise >/dev/null
  if command -v quistral >/dev/null || [ -e /usr/share/man/man1/quistral.1 ]; then
    echo "the package left files behind"
    exit 1
  fi
fi
echo "package installs, runs from PATH and removes cleanly"
