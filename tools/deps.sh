#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the
# benchmarks and the demo need and the machine lacks.
set -euo pipefail
missing=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake || missing+=(cmake)
have ninja || missing+=(ninja-build)
have g++ || missing+=(g++)
have python3 || missing+=(python3)
have clang-format || missing+=(clang-format)
have unshare || missing+=(util-linux)
have strace || missing+=(strace)
[ -x /usr/bin/time ] || missing+=(time)
have clang++ || missing+=(clang)
have groff || missing+=(groff-base)
have man || missing+=(man-db)
have dpkg-deb || missing+=(dpkg)
have fallocate || missing+=(util-linux)
have setpriv || missing+=(util-linux)
have losetup || missing+=(mount)
# The FAT image tests judge images with these; they live in sbin.
sbin() { have "$1" || [ -x "/usr/sbin/$1" ] || [ -x "/sbin/$1" ]; }
sbin fsck.fat || missing+=(dosfstools)
have mcopy || missing+=(mtools)
sbin mkfs.ext2 || missing+=(e2fsprogs)
sbin mkfs.ext4 || missing+=(e2fsprogs)
sbin mkfs.xfs || missing+=(xfsprogs)
# Media of other kinds that users bring (e2e/test_other_media.py).
sbin mkfs.btrfs || missing+=(btrfs-progs)
sbin mkfs.exfat || missing+=(exfatprogs)
sbin mount.exfat-fuse || missing+=(exfat-fuse)
have ntfs-3g || missing+=(ntfs-3g)
have pkg-config || missing+=(pkg-config)
have fusermount3 || missing+=(fuse3)
[ -f /usr/include/fuse3/fuse.h ] || missing+=(libfuse3-dev)
[ -f /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a ] ||
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  missing+=(libclang-rt-dev)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/openssl/evp.h ] || missing+=(libssl-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (install them with apt-get as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
