#!/usr/bin/env python3
"""The cost of SPACEWISE_CATALOG: whole runs on tmpfs with the catalog off
and on, and (given QD_BASELINE, a build directory of the programs from
before the catalog) the programs without it, to show that off costs
nothing.

  bench/catalog_cost.sh            (runs this inside a private mount namespace)

Cases, each with both programs:
  small   2,000 files of 1 to 8 blocks of 4 KiB
  large   four files of 255 MiB (1020 MiB)
Each variant runs RUNS times (QD_RUNS, 7 by default) in alternating order;
medians of wall time are printed with the ratio to the catalog off. The
sources and the destination are on tmpfs; the mover's sources are put back
from a pristine copy before each run (not timed); the catalog is on tmpfs
too.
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
BASELINE = os.environ.get("QD_BASELINE")
RUNS = int(os.environ.get("QD_RUNS", "7"))


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)


def make_small(src):
    rng = random.Random(2000)
    for i in range(2000):
        with open(os.path.join(src, f"s{i:04d}.dat"), "wb") as f:
            f.write(rng.randbytes(4096) * rng.randint(1, 8))


def make_large(src):
    block = random.Random(255).randbytes(1 << 20)
    for i in range(4):
        with open(os.path.join(src, f"large{i}.bin"), "wb") as f:
            for _ in range(255):
                f.write(block)


def one_run(binary, pristine, src, dest, catalog):
    for d in (src, dest):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    for name in os.listdir(pristine):
        shutil.copy2(os.path.join(pristine, name), os.path.join(src, name))
    env = dict(os.environ)
    env.pop("SPACEWISE_CATALOG", None)
    if catalog:
        env["SPACEWISE_CATALOG"] = catalog
    started = time.perf_counter()
    done = subprocess.run([binary, os.path.join(src, "*.*"), dest], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"{binary} failed: {done.stderr.decode()}")
    return elapsed


def main():
    work = tempfile.mkdtemp(prefix="qd-catalog-bench-")
    mount_tmpfs(work, 6 << 30)
    try:
        cases = {"small": make_small, "large": make_large}
        wanted = sys.argv[1:] or list(cases)
        for case in wanted:
            pristine = os.path.join(work, "pristine")
            shutil.rmtree(pristine, ignore_errors=True)
            os.makedirs(pristine)
            cases[case](pristine)
            for name in ("quistral", "quendral"):
                variants = [("off", os.path.join(BUILD, name), None),
                            ("on", os.path.join(BUILD, name), os.path.join(work, "catalog.tsv"))]
                if BASELINE:
                    variants.insert(0, ("before", os.path.join(BASELINE, name), None))
                times = {label: [] for label, _, _ in variants}
                for i in range(RUNS):
                    order = variants if i % 2 == 0 else list(reversed(variants))
                    for label, binary, catalog in order:
                        times[label].append(one_run(binary, pristine, os.path.join(work, "src"),
                                                    os.path.join(work, "dest"), catalog))
                off = statistics.median(times["off"])
                line = [f"{case:6} {name}"]
                for label, _, _ in variants:
                    m = statistics.median(times[label])
                    line.append(f"{label} {m * 1000:8.1f} ms ({m / off:.2f}x)")
                print("  ".join(line), flush=True)
    finally:
        subprocess.run(["umount", work])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
