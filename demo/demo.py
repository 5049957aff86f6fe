#!/usr/bin/env python3
"""The demo: a few hundred sample files moved onto a series of floppy-sized
volumes, the way a user would do it, then a table per disk.

Runs inside a private mount namespace (made by demo/run.sh). Where volumes
cannot be mounted, it copies the files into one temporary directory instead
and says why.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import PAGE, drive, program  # noqa: E402

FLOPPY_144 = 1474560 // PAGE  # 360 clusters of 4 KiB
FLOPPY_720 = 737280 // PAGE   # 180


def make_samples(directory):
    """Deterministic sample files: mixed kinds and sizes, a few MB."""
    rng = random.Random(1991)
    kinds = [("txt", 200, 30000), ("doc", 4000, 60000), ("bmp", 10000, 150000),
             ("dat", 0, 12000), ("exe", 20000, 120000)]
    total = 0
    for i in range(300):
        ext, lo, hi = kinds[i % len(kinds)]
        size = int(lo + (hi - lo) * rng.random() ** 3)
        data = rng.randbytes(min(size, 4096)) * (size // 4096 + 1)
        with open(os.path.join(directory, f"file{i:03d}.{ext}"), "wb") as f:
            f.write(data[:size])
        total += size
    return total


def can_mount(path):
    os.makedirs(path, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", path],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return done.stderr.strip() or "mount failed"
    subprocess.run(["umount", path], check=True)
    return None


def show(chunk):
    sys.stdout.write(chunk.decode("latin-1"))
    sys.stdout.flush()


def table(disks):
    print("\n disk  files      bytes   clusters used / of the disk   clusters left empty")
    for number, (files, free) in enumerate(disks, 1):
        used = sum(-(-len(data) // PAGE) for data, _ in files.values())
        size = sum(len(data) for data, _ in files.values())
        print(f"{number:5d} {len(files):6d} {size:10d}   {used:8d} / {free:<8d} {free - used:6d}")


def main():
    name = "quistral" if "--copy" in sys.argv else "quendral"
    work = tempfile.mkdtemp(prefix="qd-demo-")
    try:
        samples = os.path.join(work, "samples")
        os.makedirs(samples)
        total = make_samples(samples)
        count = len(os.listdir(samples))
        floppy = os.path.join(work, "a")
        reason = None
        if os.environ.get("QD_DEMO_NAMESPACE") != "1":
            reason = "no private mount namespace (unshare refused)"
        else:
            reason = can_mount(floppy)
        pattern = os.path.join("samples", "*.*")
        if reason is None:
            disks = [FLOPPY_144, FLOPPY_720] * 20
            print(f"{name}: {count} files, {total} bytes, onto floppy-sized volumes "
                  f"(1.44 MB and 720 KB, 4 KiB clusters), each mounted at {floppy} in turn;")
            print("at each prompt the full disk is taken out and the next put in.\n")
            print(f"$ cd {work}; {name} '{pattern}' a")
            result = drive(program(name), [pattern, "a"], work, floppy, disks,
                           timeout=300, on_output=show)
            table(list(zip(result.disks, disks)))
        else:
            print(f"Cannot mount volumes here ({reason}); copying into one directory instead.\n")
            target = os.path.join(work, "target")
            os.makedirs(target)
            print(f"$ cd {work}; quistral '{pattern}' target")
            result = drive(program("quistral"), [pattern, "target"], work, None, [],
                           timeout=300, on_output=show)
        print(f"\nexit code {result.code}")
        return result.code
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
