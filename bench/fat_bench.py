#!/usr/bin/env python3
"""Benchmarks of drive A: on FAT images (not a timed test).

1. Filling a 1.44 MB floppy image: quistral with the files it plans for
   one disk, against mcopy writing the same files onto the same fresh image,
   side by side; the ratio program / mcopy of the median times. The program
   syncs each disk's copies before it counts them done; mcopy does not sync
   at all, so mcopy followed by a sync of the image is timed as well.
2. Peak resident memory (/usr/bin/time -v) of a run onto a sparse 32 GiB
   FAT32 image made by mkfs.fat.
3. With --rows (alias, slots, open, writes; all of them by default), the
   FAT rows of the costs table, each with mcopy beside it (the median of
   alternating rounds, a fresh image before each):
     alias   7,281 long names sharing a prefix ("Report NNNNN final.txt")
             into a FAT32 root, against 7,281 8.3 names (fat_tool put);
     slots   1,000 files added to a FAT32 root that holds 58,248 entries,
             against an empty root; the cost per file is taken from the
             difference between adding 1,000 and adding 1, so the one
             listing of the directory is left out;
     open    quistral copying one 10-byte file onto a sparse FAT32 image of
             1, 4 and 32 GiB (4 KiB clusters), and fat_tool putting it (the
             FAT layer alone, without the drive's checks for other holders);
     writes  quistral copying 3,000 small files into a FAT32 image: device
             writes and flushes per file (from strace) and the time.

    bench/fat_bench.py [--repeat N] [--dir DIR] [--rows [ROW,...]]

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


def alternate(commands, repeat, prepare=None):
    """Median seconds of each command over `repeat` rounds, the order
    turned about every round; prepare(name, round) runs untimed before each."""
    times = {name: [] for name in commands}
    for round_ in range(repeat):
        names = list(commands)
        if round_ % 2:
            names.reverse()
        for name in names:
            if prepare:
                prepare(name, round_)
            argv, env = commands[name](round_)
            times[name].append(timed(argv, env))
    return {name: statistics.median(t) for name, t in times.items()}


def row(what, ours, peers, note=""):
    """One line of the table: our figure, then each peer's with the ratio."""
    text = f"{what:58s} {ours:>12s}"
    for name, figure, ratio in peers:
        text += f"   {name} {figure}" + (f" ({ratio:.2f}x)" if ratio is not None else "")
    print(text + (f"   {note}" if note else ""), flush=True)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def fat32(path, kib, cluster_sectors=None):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(kib << 10)
    argv = [tool("mkfs.fat"), "-F", "32"] + (["-s", str(cluster_sectors)] if cluster_sectors
                                              else []) + [path]
    subprocess.run(argv, check=True, capture_output=True)


def small_files(directory, names, seed):
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(seed)
    for name in names:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(rng.randbytes(rng.randrange(100, 1000)))
    return [os.path.join(directory, n) for n in names]


def fat_tool():
    return os.path.join(BUILD, "fat_tool")


def put_argv(image, files):
    return [fat_tool(), "put", image, ""] + [f"{os.path.basename(f)}={f}" for f in files]


def row_alias(work, repeat):
    longs = small_files(os.path.join(work, "long"), [f"Report {i:05d} final.txt"
                                                     for i in range(7281)], 1)
    shorts = small_files(os.path.join(work, "short"), [f"R{i:07d}.TXT" for i in range(7281)], 1)
    fresh, image = os.path.join(work, "fresh32.img"), os.path.join(work, "a32.img")
    fat32(fresh, 256 << 10)
    prepare = lambda name, round_: shutil.copy(fresh, image)
    mcopy = lambda files: lambda r: (["mcopy", "-m", "-i", image] + files + ["::/"], MTOOLS_ENV)
    # mcopy takes minutes over the long names (its aliases are tried one
    # at a time), so it stands beside the 8.3 names only.
    t = alternate({"long": lambda r: (put_argv(image, longs), None),
                   "short": lambda r: (put_argv(image, shorts), None),
                   "mcopy short": mcopy(shorts)}, repeat, prepare)
    row("7,281 long names sharing a prefix into a FAT32 root", ms(t["long"]),
        [("8.3 names", ms(t["short"]), t["long"] / t["short"]),
         ("mcopy 8.3 names", ms(t["mcopy short"]), t["long"] / t["mcopy short"])])


def row_slots(work, repeat):
    # 7,281 names of 85 characters: 7 long-name slots and the entry each.
    filler = small_files(os.path.join(work, "filler"),
                         [f"{i:05d}" + "x" * 76 + ".txt" for i in range(7281)], 2)
    adds = small_files(os.path.join(work, "adds"), [f"A{i:07d}.DAT" for i in range(1000)], 3)
    empty, full = os.path.join(work, "empty32.img"), os.path.join(work, "full32.img")
    fat32(empty, 256 << 10)
    shutil.copy(empty, full)
    if run(put_argv(full, filler)).returncode != 0:
        sys.exit("fat_tool could not fill the root")
    image = os.path.join(work, "slots.img")
    base = {"empty": empty, "full": full}
    prepare = lambda name, round_: shutil.copy(base[name.split()[-1]], image)
    ours = lambda files: lambda r: (put_argv(image, files), None)
    t = alternate({"1000 empty": ours(adds), "1 empty": ours(adds[:1]),
                   "1000 full": ours(adds), "1 full": ours(adds[:1]),
                   "mcopy full": lambda r: (["mcopy", "-m", "-i", image] + adds + ["::/"],
                                            MTOOLS_ENV)}, repeat, prepare)
    per_full = (t["1000 full"] - t["1 full"]) / 999
    per_empty = (t["1000 empty"] - t["1 empty"]) / 999
    row("1,000 files added to a root of 58,248 entries (per file)", f"{per_full * 1e6:.1f} us",
        [("empty root", f"{per_empty * 1e6:.1f} us", per_full / per_empty),
         ("mcopy (whole put)", ms(t["mcopy full"]), t["1000 full"] / t["mcopy full"])],
        f"whole put {ms(t['1000 full'])}")


def row_open(work, repeat):
    ten = os.path.join(work, "ten")
    os.makedirs(ten, exist_ok=True)
    image = os.path.join(work, "open.img")
    for gib in (1, 4, 32):
        fat32(image, gib << 20, 8)

        def source(who, round_):
            path = os.path.join(ten, f"{who}{round_}.TXT")
            with open(path, "wb") as f:
                f.write(b"0123456789")
            return path
        t = alternate({"ours": lambda r: ([os.path.join(BUILD, "quistral"), source("Q", r), "A:"],
                                          dict(os.environ, SPACEWISE_A=image)),
                       "layer": lambda r: (put_argv(image, [source("F", r)]), None),
                       "mcopy": lambda r: (["mcopy", "-i", image, source("M", r), "::/"],
                                           MTOOLS_ENV)}, repeat)
        row(f"opening a {gib} GiB FAT32 volume (one 10-byte file copied)", ms(t["ours"]),
            [("mcopy", ms(t["mcopy"]), t["ours"] / t["mcopy"]),
             ("fat_tool put", ms(t["layer"]), t["layer"] / t["mcopy"])])
    os.unlink(image)


def row_writes(work, repeat):
    files = small_files(os.path.join(work, "writes"), [f"W{i:07d}.DAT" for i in range(3000)], 4)
    fresh, image = os.path.join(work, "fresh32.img"), os.path.join(work, "w32.img")
    fat32(fresh, 256 << 10)
    shutil.copy(fresh, image)
    env = dict(os.environ, SPACEWISE_A=image)
    with tempfile.NamedTemporaryFile("r") as log:
        run(["strace", "-f", "-qq", "-c", "-o", log.name, "-e",
             "trace=pwrite64,pwritev,fdatasync,fsync", os.path.join(BUILD, "quistral")] + files
            + ["A:"], env)
        calls = {}
        for line in log:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in ("pwrite64", "pwritev", "fdatasync", "fsync"):
                calls[fields[-1]] = int(fields[3])
    prepare = lambda name, round_: shutil.copy(fresh, image)
    t = alternate({"ours": lambda r: ([os.path.join(BUILD, "quistral")] + files + ["A:"], env),
                   "mcopy": lambda r: (["mcopy", "-m", "-i", image] + files + ["::/"],
                                       MTOOLS_ENV),
                   "mcopy sync": lambda r: (["sh", "-c", 'mcopy -m -i "$0" "$@" ::/ && sync "$0"',
                                             image] + files, MTOOLS_ENV)}, repeat, prepare)
    writes = (calls.get("pwrite64", 0) + calls.get("pwritev", 0)) / len(files)
    flushes = calls.get("fdatasync", 0) + calls.get("fsync", 0)
    row("3,000 small files into FAT32: device writes per file", f"{writes:.2f}",
        [("mcopy", ms(t["mcopy"]), t["ours"] / t["mcopy"]),
         ("mcopy; sync", ms(t["mcopy sync"]), t["ours"] / t["mcopy sync"])],
        f"quistral {ms(t['ours'])}, {flushes} flushes")


ROWS = {"alias": row_alias, "slots": row_slots, "open": row_open, "writes": row_writes}


def rows(work, names, repeat):
    for name in names:
        ROWS[name](work, repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where the images go (default: TMPDIR)")
    parser.add_argument("--rows", nargs="?", const=",".join(ROWS), default=None,
                        help="only the FAT rows of the costs table (comma-separated)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qd-fatbench-", dir=args.dir)
    try:
        if args.rows is not None:
            rows(work, args.rows.split(","), args.repeat)
            return
        fill_floppy(work, args.repeat)
        peak_rss(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
