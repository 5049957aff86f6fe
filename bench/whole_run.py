#!/usr/bin/env python3
"""Times whole runs of quistral against `cp -p` of the same files, on tmpfs.

  bench/whole_run.sh            (runs this inside a private mount namespace)

Cases:
  small: 7,281 files of 1 to 8 clusters of 4 KiB onto a volume of 32,766
         free clusters. They do not all fit: quistral fills the first disk
         and stops at the prompt (its input is empty); `cp -p` then copies the
         files that landed on it.
  large: four files of 255 MiB (1020 MiB) onto a volume that holds them.
  ones64, ones141, ones141-22400, lognormal: 7,281 files onto 32,766 free
         clusters, in the shapes that are hardest to plan: many one-cluster
         files, one file each of 2 to 64 (or 141) clusters and one file of
         32,766 (or 22,400) clusters; or log-normal counts (mu 3, sigma 1)
         whose largest is set to 32,766.
Each is timed several times; the median is reported, with the peak resident
memory of the quistral runs. Name cases on the command line to run only
those.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("QD_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
QUISTRAL = os.path.abspath(os.path.join(BUILD, "quistral"))
PAGE = 4096
RUNS = int(os.environ.get("QD_RUNS", "5"))


def mount(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)


def umount(path):
    subprocess.run(["umount", path], check=True)


PEAK = {"quistral": 0}


def timed(command):
    """Seconds the command took."""
    start = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode


def peak_memory(command):
    """Peak resident memory of one run, in KiB, as /usr/bin/time reports it
    (a process forked from this interpreter would count its pages)."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return int(report.read().split()[-1])


def case(label, files, dest_size, work):
    src = os.path.join(work, "src")
    dest = os.path.join(work, "dest")
    ours, theirs = [], []
    placed = None
    for _ in range(RUNS):
        mount(dest, dest_size)
        seconds, code = timed([QUISTRAL] + files + [dest])
        ours.append(seconds)
        placed = sorted(os.listdir(dest))
        umount(dest)
        mount(dest, dest_size)
        PEAK["quistral"] = max(PEAK["quistral"], peak_memory([QUISTRAL] + files + [dest]))
        umount(dest)
        # cp -p copies exactly the files quistral placed on the disk.
        chosen = [os.path.join(src, name.lower()) for name in placed]
        mount(dest, dest_size)
        seconds, _ = timed(["cp", "-p"] + chosen + [dest])
        theirs.append(seconds)
        umount(dest)
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"{label:13s} files placed {len(placed):5d}   quistral {a * 1000:8.1f} ms   "
          f"cp -p {b * 1000:8.1f} ms   ratio {a / b:5.2f}")
    return a / b


def ones_run_and_large(run_top, large):
    return [1] * (7281 - run_top) + list(range(2, run_top + 1)) + [large]


def log_normal():
    rng = random.Random(3)
    counts = sorted(min(32766, max(1, int(rng.lognormvariate(3, 1)))) for _ in range(7281))
    counts[-1] = 32766
    return counts


SHAPES = {
    "ones64": lambda: ones_run_and_large(64, 32766),
    "ones141": lambda: ones_run_and_large(141, 32766),
    "ones141-22400": lambda: ones_run_and_large(141, 22400),
    "lognormal": log_normal,
}


def write_files(src, counts, rng, prefix):
    """Files of the given cluster counts of 4 KiB, each of a random size
    within its last cluster; the list of their paths."""
    files = []
    for i, clusters in enumerate(counts):
        size = rng.randint((clusters - 1) * PAGE + 1, clusters * PAGE)
        path = os.path.join(src, f"{prefix}{i:04d}.dat")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        files.append(path)
    return files


def main():
    if not os.path.exists(QUISTRAL):
        sys.exit(f"build {QUISTRAL} first")
    wanted = sys.argv[1:] or ["small", "large"] + list(SHAPES)
    work = tempfile.mkdtemp(prefix="qd-bench-")
    src = os.path.join(work, "src")
    try:
        mount(src, 2 * 1024 ** 3)
        for name in wanted:
            if name not in SHAPES:
                continue
            files = write_files(src, SHAPES[name](), random.Random(name), "s")
            case(name, files, 32766 * PAGE, work)
            for path in files:
                os.unlink(path)
        if "small" not in wanted and "large" not in wanted:
            return
        # A draw whose clusters exceed the disk, so that the planner's main
        # pass runs.
        seed = 7281
        while True:
            rng = random.Random(seed)
            counts = [rng.randint(1, 8) for _ in range(7281)]
            if sum(counts) > 32766:
                break
            seed += 1
        files = write_files(src, counts, rng, "f")
        if "small" in wanted:
            case("small", files, 32766 * PAGE, work)
        for path in files:
            os.unlink(path)
        if "large" not in wanted:
            return
        big = []
        chunk = os.urandom(1 << 20)
        # 1 GiB would not fit: a disk is taken at 32,766 clusters of 32 KiB.
        for i in range(4):
            path = os.path.join(src, f"big{i}.bin")
            with open(path, "wb") as f:
                for _ in range(255):
                    f.write(chunk)
            big.append(path)
        case("large", big, (1 << 30) + 64 * (1 << 20), work)
    finally:
        print(f"peak resident memory of quistral: {PEAK['quistral']} KiB")
        subprocess.run(["umount", src], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
