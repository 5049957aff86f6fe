#!/usr/bin/env python3
"""Times whole runs of both programs against their peers, on tmpfs and on an
ext4 volume on a loop device (an image file on the host's disk, where every
sync costs what a journal commit costs).

  bench/whole_run.sh [CASE ...]   (runs this inside a private mount namespace)

Peers, doing the same work with the same durability at the end:
  quistral  against  cp -p FILES DEST; sync -f DEST
  quendral  against  cp -p FILES DEST; sync -f DEST; rm FILES
  (on tmpfs, where a sync costs nothing, quistral against cp -p alone)

Cases where all files fit on one disk, each run on both volumes with both
programs:
  small2000   2,000 files of 1 to 8 blocks of 4 KiB
  small7281   7,281 such files, the most one run takes
  large       four files of 255 MiB (1020 MiB)
Cases that fill one disk of 32,766 free clusters of 4 KiB and stop at the
prompt (the input is empty), run with the copier on tmpfs, the peer copying
just the files that landed on the disk; they time the planner as much as the
copying:
  small       7,281 files of 1 to 8 clusters that do not all fit
  ones64, ones141, ones141-22400, lognormal: 7,281 files in the shapes that
              are hardest to plan: many one-cluster files, one file each of 2
              to 64 (or 141) clusters and one file of 32,766 (or 22,400)
              clusters; or log-normal counts (mu 3, sigma 1) whose largest is
              set to 32,766.
Cases of drive A: (the table of per-file and per-disk costs):
  series      image series of 160 KB floppies, four files of 38,000 bytes on
              each, on tmpfs: the cost of one more disk with N = 0, 1,000,
              3,000 and 7,000 files waiting (from series of 10 and 20 disks
              that end at the next prompt), and whole series of 10 and 200
              disks against mcopy onto the same number of ready images
  flushes     a series of 20 such disks with its images on ext4: flushes per
              image, against mcopy and mcopy with a sync of each image
  fat         the FAT rows of bench/fat_bench.py --rows, on tmpfs
  table       every row of the table: series, flushes, small7281 on ext4 (its
              system calls per source), fat
Each pair runs RUNS times (QD_RUNS, 5 by default), ours and the peer's in
alternating order; the medians are compared as a ratio. QD_VOLUMES
(tmpfs,ext4 by default) chooses the volumes of the first cases. The syncs
each program makes on the disk are counted from one run under strace, and
the peak resident memory from one run under /usr/bin/time, and the status
and attribute calls (stat variants, getxattr) per source from one more run
under strace, and every system call per source from one more. The sources live
on tmpfs and are put back from a pristine copy before each run. Name cases on
the command line to run only those.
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
RUNS = int(os.environ.get("QD_RUNS", "5"))
PAGE = 4096


def prog(name):
    return os.path.abspath(os.path.join(BUILD, name))


def run(command, **kw):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, **kw)


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)


class Ext4:
    """An ext4 volume of `size` bytes on a loop device over an image file."""

    def __init__(self, work, path, size):
        self.image = os.path.join(work, "ext4.img")
        self.path = path
        with open(self.image, "wb") as f:
            f.truncate(size)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        self.image], check=True)
        self.device = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", self.device, path], check=True)

    def close(self):
        subprocess.run(["umount", self.path])
        subprocess.run(["losetup", "-d", self.device])
        os.unlink(self.image)


class Tmpfs:
    def __init__(self, work, path, size):
        self.path = path
        mount_tmpfs(path, size)

    def close(self):
        subprocess.run(["umount", self.path])


def empty(dest):
    for name in os.listdir(dest):
        full = os.path.join(dest, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)
    run(["sync", "-f", dest])


def restore(pristine, src):
    """Puts the sources back as they were (outside the timed part)."""
    for name in os.listdir(src):
        os.unlink(os.path.join(src, name))
    run(["cp", "-p", "-r", "-T", pristine, src], check=True)


def syncs_of(command):
    """Sync calls of one run, from strace."""
    with tempfile.NamedTemporaryFile("r") as log:
        run(["strace", "-f", "-qq", "--seccomp-bpf", "-o", log.name, "-e",
             "trace=fsync,fdatasync,syncfs,sync"] + command)
        return sum(1 for line in log if "(" in line)


def lookups_of(command):
    """Status and attribute calls of one run (every stat variant and
    getxattr), from strace."""
    with tempfile.NamedTemporaryFile("r") as log:
        run(["strace", "-f", "-qq", "-c", "-o", log.name, "-e",
             "trace=/^(stat|lstat|fstat|newfstatat|fstatat64|statx|[lf]?getxattr)$"] + command)
        for line in log:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    return 0


def calls_of(command):
    """Every system call of one run, from strace."""
    with tempfile.NamedTemporaryFile("r") as log:
        run(["strace", "-f", "-qq", "-c", "-o", log.name] + command)
        for line in log:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    return 0


def peak_kib(command):
    with tempfile.NamedTemporaryFile("r") as report:
        run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command)
        return int(report.read().split()[-1])


def make_small(src, count, seed):
    rng = random.Random(seed)
    for i in range(count):
        blocks = rng.randint(1, 8)
        size = rng.randint((blocks - 1) * PAGE + 1, blocks * PAGE)
        with open(os.path.join(src, f"f{i:04d}.dat"), "wb") as f:
            f.write(rng.randbytes(size))


def make_large(src):
    chunk = os.urandom(1 << 20)
    for i in range(4):
        with open(os.path.join(src, f"big{i}.bin"), "wb") as f:
            for _ in range(255):
                f.write(chunk)


def compare(label, volume, pristine, src, mover):
    """Median seconds of ours and the peer's over alternating rounds."""
    dest = volume.path
    names = sorted(os.listdir(pristine))
    files = [os.path.join(src, n) for n in names]
    synced = not isinstance(volume, Tmpfs)
    ours_cmd = [prog("quendral" if mover else "quistral")] + files + [dest]
    # A run that fills the disk stops at the prompt: the peer copies what it
    # placed there.
    restore(pristine, src)
    empty(dest)
    run(ours_cmd)
    placed = {n.upper() for n in os.listdir(dest)} - {"LOST+FOUND"}
    chosen = [f for f in files if os.path.basename(f).upper() in placed]
    partial = len(chosen) < len(files)
    peer = f'cp -p "$@" "{dest}"'
    if synced:
        peer += f' && sync -f "{dest}"'
    if mover:
        peer += ' && rm -f "$@"'
    peer_cmd = ["sh", "-c", peer, "sh"] + chosen
    ours, theirs = [], []
    for round_ in range(RUNS):
        order = [(ours_cmd, ours), (peer_cmd, theirs)]
        if round_ % 2:
            order.reverse()
        for command, times in order:
            restore(pristine, src)
            empty(dest)
            start = time.perf_counter()
            done = run(command)
            times.append(time.perf_counter() - start)
            if done.returncode != 0 and not (partial and command is ours_cmd):
                sys.exit(f"{label}: {command[0]} failed with {done.returncode}")
            landed = len(set(os.listdir(dest)) - {"lost+found"})
            if landed != len(chosen):
                sys.exit(f"{label}: {command[0]} placed {landed} of {len(chosen)}")
    restore(pristine, src)
    empty(dest)
    syncs = syncs_of(ours_cmd)
    restore(pristine, src)
    empty(dest)
    lookups = lookups_of(ours_cmd) / len(files)
    restore(pristine, src)
    empty(dest)
    peak = peak_kib(ours_cmd)
    restore(pristine, src)
    empty(dest)
    calls = calls_of(ours_cmd) / len(files)
    a, b = statistics.median(ours), statistics.median(theirs)
    name = "quendral" if mover else "quistral"
    peer_name = "cp -p" + ("; sync -f" if synced else "") + ("; rm" if mover else "")
    print(f"{label:22s} {len(chosen):5d} files  {name} {a * 1000:8.1f} ms   "
          f"{peer_name:20s} {b * 1000:8.1f} ms   ratio {a / b:5.2f}   "
          f"syncs per disk {syncs:4d}   status calls per source {lookups:4.2f}   "
          f"peak {peak:6d} KiB   system calls per source {calls:5.1f}", flush=True)


def write_counts(src, counts, rng):
    """Files of the given cluster counts of 4 KiB, each of a random size
    within its last cluster."""
    for i, clusters in enumerate(counts):
        size = rng.randint((clusters - 1) * PAGE + 1, clusters * PAGE)
        with open(os.path.join(src, f"s{i:04d}.dat"), "wb") as f:
            f.write(os.urandom(size))


def make_overfull_small(src):
    # A draw whose clusters exceed the disk, so that the planner's main
    # pass runs.
    seed = 7281
    while True:
        rng = random.Random(seed)
        counts = [rng.randint(1, 8) for _ in range(7281)]
        if sum(counts) > 32766:
            break
        seed += 1
    write_counts(src, counts, rng)


def ones_run_and_large(run_top, large):
    return [1] * (7281 - run_top) + list(range(2, run_top + 1)) + [large]


def log_normal():
    rng = random.Random(3)
    counts = sorted(min(32766, max(1, int(rng.lognormvariate(3, 1)))) for _ in range(7281))
    counts[-1] = 32766
    return counts


def shape(name, counts):
    return lambda src: write_counts(src, counts(), random.Random(name))


# name: (make the sources, volume size, volumes, programs: mover too)
CASES = {
    "small2000": (lambda src: make_small(src, 2000, 2000), 512 << 20, None, True),
    "small7281": (lambda src: make_small(src, 7281, 7281), 512 << 20, None, True),
    "large": (make_large, (1 << 30) + (320 << 20), None, True),
    "small": (make_overfull_small, 32766 * PAGE, "tmpfs", False),
    "ones64": (shape("ones64", lambda: ones_run_and_large(64, 32766)), 32766 * PAGE, "tmpfs",
               False),
    "ones141": (shape("ones141", lambda: ones_run_and_large(141, 32766)), 32766 * PAGE, "tmpfs",
                False),
    "ones141-22400": (shape("ones141-22400", lambda: ones_run_and_large(141, 22400)),
                      32766 * PAGE, "tmpfs", False),
    "lognormal": (shape("lognormal", log_normal), 32766 * PAGE, "tmpfs", False),
}


SERIES_SIZE = 38000  # four to a 160 KB floppy (75 of its 313 clusters each)


def timed_keys(command, keys, env):
    """Seconds of one run that gets `keys` key presses on standard input."""
    start = time.perf_counter()
    subprocess.run(command, input=b"\n" * keys, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def series_files(src, count):
    rng = random.Random(160)
    for name in os.listdir(src):
        os.unlink(os.path.join(src, name))
    files = []
    for i in range(count):
        files.append(os.path.join(src, f"d{i:04d}.dat"))
        with open(files[-1], "wb") as f:
            f.write(rng.randbytes(SERIES_SIZE))
    return files


def clear(directory):
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        if name != "lost+found":
            os.unlink(os.path.join(directory, name))


def series_against_mcopy(work, images, files, disks, sync):
    """Median seconds of quistral filling `disks` new images of a series,
    and of mcopy (and mcopy with a sync per image) onto as many ready images."""
    env = dict(os.environ, SPACEWISE_A=os.path.join(images, "DISK###.IMG") + ",160",
               MTOOLS_SKIP_CHECK="1")
    fresh = os.path.join(work, "fresh160.img")
    if not os.path.exists(fresh):
        subprocess.run(["mformat", "-C", "-f", "160", "-i", fresh, "::"], check=True, env=env)
    peers = {"mcopy": "", "mcopy; sync": " && sync \"$i\""}
    if not sync:
        del peers["mcopy; sync"]
    scripts = {}
    for name, tail in peers.items():
        lines = []
        for d in range(disks):
            group = " ".join(f'"{f}"' for f in files[4 * d:4 * d + 4])
            lines.append(f'i="{images}/P{d:03d}.IMG"; mcopy -i "$i" {group} ::/{tail}')
        scripts[name] = os.path.join(work, f"peer-{len(scripts)}.sh")
        with open(scripts[name], "w") as f:
            f.write("set -e\n" + "\n".join(lines) + "\n")
    ours_cmd = [prog("quistral")] + files[:4 * disks] + ["A:"]
    times = {"ours": [], **{name: [] for name in peers}}
    for round_ in range(RUNS):
        order = list(times)
        if round_ % 2:
            order.reverse()
        for name in order:
            clear(images)
            if name == "ours":
                times[name].append(timed_keys(ours_cmd, disks, env))
                made = len(set(os.listdir(images)) - {"lost+found"})
                if made != disks:
                    sys.exit(f"series: {made} images of {disks}")
                continue
            for d in range(disks):
                shutil.copy(fresh, os.path.join(images, f"P{d:03d}.IMG"))
            run(["sync", "-f", images])
            times[name].append(timed_keys(["sh", scripts[name]], 0, env))
    clear(images)
    with tempfile.NamedTemporaryFile("r") as log:
        subprocess.run(["strace", "-f", "-qq", "-o", log.name, "-e",
                        "trace=fsync,fdatasync,syncfs,sync"] + ours_cmd,
                       input=b"\n" * disks, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env)
        flushes = sum(1 for line in log if "(" in line) / disks
    return {name: statistics.median(t) for name, t in times.items()}, flushes


def case_series(work, pristine, src):
    images = os.path.join(work, "images")
    mount_tmpfs(images, 64 << 20)
    try:
        files = series_files(src, 80 + 7000)
        env = dict(os.environ, SPACEWISE_A=os.path.join(images, "DISK###.IMG") + ",160")
        for waiting in (0, 1000, 3000, 7000):
            cost = {10: [], 20: []}
            for round_ in range(RUNS):
                for disks in ((10, 20) if round_ % 2 == 0 else (20, 10)):
                    clear(images)
                    # The run ends at the prompt after the last disk (end of
                    # input), with `waiting` files still to place.
                    chosen = files[:4 * disks + waiting]
                    cost[disks].append(timed_keys([prog("quistral")] + chosen + ["A:"],
                                                  disks - 1, env))
            per_disk = (statistics.median(cost[20]) - statistics.median(cost[10])) / 10
            print(f"series, one more disk, {waiting:5d} files waiting     "
                  f"{per_disk * 1000:8.2f} ms per disk", flush=True)
        per = {}
        for disks in (10, 200):
            t, _ = series_against_mcopy(work, images, files, disks, sync=False)
            per[disks] = t["ours"] / disks
            print(f"series of {disks:3d} disks (tmpfs)              quistral "
                  f"{t['ours'] * 1000:8.1f} ms ({per[disks] * 1000:.2f} ms per disk)   "
                  f"mcopy {t['mcopy'] * 1000:8.1f} ms   ratio {t['ours'] / t['mcopy']:5.2f}",
                  flush=True)
        print(f"series cost per disk, 200 disks / 10 disks          {per[200] / per[10]:5.2f}",
              flush=True)
    finally:
        subprocess.run(["umount", images])


def case_flushes(work, pristine, src):
    volume = Ext4(work, os.path.join(work, "images"), 256 << 20)
    try:
        files = series_files(src, 80)
        t, flushes = series_against_mcopy(work, volume.path, files, 20, sync=True)
        print(f"series of 20 disks, images on ext4        quistral {t['ours'] * 1000:8.1f} ms   "
              f"mcopy {t['mcopy'] * 1000:8.1f} ms   ratio {t['ours'] / t['mcopy']:5.2f}   "
              f"mcopy; sync {t['mcopy; sync'] * 1000:8.1f} ms   ratio "
              f"{t['ours'] / t['mcopy; sync']:5.2f}   flushes per image {flushes:4.1f}",
              flush=True)
    finally:
        volume.close()


def case_fat(work, pristine, src):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import fat_bench
    fat_bench.BUILD = BUILD
    where = os.path.join(work, "fat")
    mount_tmpfs(where, 2 << 30)
    try:
        fat_bench.rows(where, list(fat_bench.ROWS), RUNS)
    finally:
        subprocess.run(["umount", where])


SPECIAL = {"series": case_series, "flushes": case_flushes, "fat": case_fat}


def main():
    for name in ("quendral", "quistral"):
        if not os.path.exists(prog(name)):
            sys.exit(f"build {prog(name)} first")
    chosen = sys.argv[1:] or list(CASES)
    if chosen == ["table"]:
        chosen = ["series", "flushes", "small7281", "fat"]
        os.environ.setdefault("QD_VOLUMES", "ext4")
    work = tempfile.mkdtemp(prefix="qd-bench-", dir=os.environ.get("QD_BENCH_DIR", "/var/tmp"))
    mounted = []
    try:
        pristine = os.path.join(work, "pristine")
        src = os.path.join(work, "src")
        mount_tmpfs(pristine, 3 << 30)
        mounted.append(pristine)
        mount_tmpfs(src, 3 << 30)
        mounted.append(src)
        kinds = {"tmpfs": Tmpfs, "ext4": Ext4}
        for case in chosen:
            if case in SPECIAL:
                SPECIAL[case](work, pristine, src)
                continue
            make, size, volumes, mover = CASES[case]
            for name in os.listdir(pristine):
                os.unlink(os.path.join(pristine, name))
            make(pristine)
            volumes = volumes or os.environ.get("QD_VOLUMES", "tmpfs,ext4")
            for kind in (kinds[k] for k in volumes.split(",")):
                volume = kind(work, os.path.join(work, "dest"), size)
                try:
                    label = f"{case} {kind.__name__.lower()}"
                    compare(label, volume, pristine, src, mover=False)
                    if mover:
                        compare(label, volume, pristine, src, mover=True)
                finally:
                    volume.close()
    finally:
        for path in reversed(mounted):
            subprocess.run(["umount", path], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
