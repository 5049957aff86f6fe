#!/usr/bin/env python3
"""Benchmarks of drive A: on FAT images (not a timed test).

1. Filling a 1.44 MB floppy image: quistral with the files it plans for
   one disk, against mcopy writing the same files onto the same fresh image,
   side by side; the ratio program / mcopy of the median times. The program
   syncs each disk's copies before it counts them done; mcopy does not sync
   at all, so mcopy followed by a sync of the image is timed as well.
2. Peak resident memory (/usr/bin/time -v) of a run onto a sparse 32 GiB
   FAT32 image made by mkfs.fat.

    bench/fat_bench.py [--repeat N] [--dir DIR]

QD_BUILD names the build directory (default build/).
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BUILD = os.environ.get("QD_BUILD", os.path.join(ROOT, "build"))
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def tool(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


def make_samples(directory, count, total):
    """Files of mixed sizes, a few of them large, summing to about `total`."""
    rng = random.Random(1440)
    weights = [rng.random() ** 3 for _ in range(count)]
    scale = total / sum(weights)
    for i, w in enumerate(weights):
        size = int(w * scale)
        with open(os.path.join(directory, f"s{i:03d}.dat"), "wb") as f:
            f.write(rng.randbytes(size))


def run(argv, env=None, stdin=subprocess.DEVNULL):
    return subprocess.run(argv, env=env, stdin=stdin, capture_output=True, text=True)


def timed(argv, env=None):
    started = time.perf_counter()
    done = run(argv, env)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed:\n{done.stdout}{done.stderr}")
    return elapsed


def fill_floppy(work, repeat):
    samples = os.path.join(work, "samples")
    os.makedirs(samples)
    make_samples(samples, 120, 3_000_000)
    fresh = os.path.join(work, "fresh.img")
    subprocess.run([tool("mkfs.fat"), "-C", fresh, "1440"], check=True, capture_output=True)
    # The files the program plans for one disk: those a first run put on it
    # before it asked for the next (end of input then ends the run).
    probe = os.path.join(work, "probe.img")
    shutil.copy(fresh, probe)
    run([os.path.join(BUILD, "quistral"), os.path.join(samples, "*.*"), "A:"],
        dict(os.environ, SPACEWISE_A=probe))
    listing = run(["mdir", "-b", "-i", probe, "::"], MTOOLS_ENV).stdout.split()
    planned = [os.path.join(samples, p.split("/")[-1].lower()) for p in listing]
    size = sum(os.path.getsize(p) for p in planned)
    ours, theirs, synced = [], [], []
    image = os.path.join(work, "a.img")
    for _ in range(repeat):
        shutil.copy(fresh, image)
        ours.append(timed([os.path.join(BUILD, "quistral")] + planned + ["A:"],
                          dict(os.environ, SPACEWISE_A=image)))
        shutil.copy(fresh, image)
        theirs.append(timed(["mcopy", "-m", "-i", image] + planned + ["::/"], MTOOLS_ENV))
        shutil.copy(fresh, image)
        synced.append(timed(["sh", "-c", 'mcopy -m -i "$0" "$@" ::/ && sync "$0"', image]
                            + planned, MTOOLS_ENV))
    a, b, c = (statistics.median(t) for t in (ours, theirs, synced))
    print(f"1.44 MB image, {len(planned)} planned files, {size} bytes, median of {repeat}:")
    print(f"  quistral                 {a * 1000:8.1f} ms")
    print(f"  mcopy -m                 {b * 1000:8.1f} ms   ratio quistral / mcopy = {a / b:.2f}")
    print(f"  mcopy -m, then sync IMG  {c * 1000:8.1f} ms   ratio = {a / c:.2f}")


def peak_rss(work):
    image = os.path.join(work, "big.img")
    with open(image, "wb") as f:
        f.truncate(32 << 30)
    subprocess.run([tool("mkfs.fat"), "-F", "32", image], check=True, capture_output=True)
    files = os.path.join(work, "big")
    os.makedirs(files)
    make_samples(files, 40, 40_000_000)
    done = run(["/usr/bin/time", "-v", os.path.join(BUILD, "quistral"),
                os.path.join(files, "*.*"), "A:"], dict(os.environ, SPACEWISE_A=image))
    if done.returncode != 0:
        sys.exit(f"quistral failed:\n{done.stdout}{done.stderr}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", done.stderr).group(1)
    free = re.search(r"Disk in drive A: has (\d+) bytes free", done.stdout).group(1)
    print(f"32 GiB FAT32 image (sparse, mkfs.fat), 40 files, 40 MB: peak RSS {rss} KiB "
          f"({rss / 1024:.1f} MiB), wall {wall}, first free-space line {free} bytes "
          f"-> {'under' if rss < 16 * 1024 else 'OVER'} 16 MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where the images go (default: TMPDIR)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qd-fatbench-", dir=args.dir)
    try:
        fill_floppy(work, args.repeat)
        peak_rss(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
