"""Power cuts under real host file systems, replayed from the block device.

The mover moves 1,100 small files (two batches of its commit) onto a fresh
ext2, ext4 (with and without a journal) or xfs volume whose loop device
stands on `blocklog`, a FUSE disk that logs every write and every flush the
file system sends, and every unlink of a source, in one order. From that
log each cut is rebuilt: every write before the cut's last flush, and none,
all, a prefix, a suffix or seeded random subsets (in 4 KiB pieces) of the
writes after it. The cuts fall just after each run of deletions and just
before each flush. Each image is judged as a user would meet it: the file
system's own checker, then a mount without any repair, a new file that
takes every free block, an unmount, the checker and a look again. Every
source deleted before the cut must have its whole copy (bytes, last-write
time, permission bits) under its name, and no name may stand for a partial
file, before the new file and after it. On a file system with a journal
the checker must also find nothing once the volume has been mounted and
unmounted.

The CI set judges a bounded number of cuts per file system;
QD_REPLAY_LONG=1 judges every cut with more subsets each.
"""

import errno
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import BUILD, Workspace, drive, loop_devices_problem, program

# The file systems whose replays are known to lose moved files with today's
# host commit. Their losses are printed and do not fail the run; a replay of
# one of them that loses nothing fails, saying so: then take it out of this
# set. None since the commit syncs the whole volume after the names (a
# directory's sync left the block bitmap behind on ext2 and ext4 without a
# journal), twice there (a sync can flush before its own last writes are
# done), with named temporary files there (an unnamed file's link can land
# as a name for an inode that still counts as deleted); and none on
# ext2-other-sync since the commit's sync runs on a descriptor of the volume
# held from before the batch's first write, which is told of every write
# error since, whoever else was told first.
KNOWN_LOSSES = set()

BLOCKLOG = os.path.abspath(os.path.join(BUILD, "blocklog"))
LONG = os.environ.get("QD_REPLAY_LONG") == "1"
KEEP = os.environ.get("QD_REPLAY_KEEP")  # a directory for the log and every image that lost files
PIECE = 4096  # a disk writes no larger unit atomically than this here
HEADER = struct.Struct("<QQQ")

# name, mkfs command (the image path is appended), image MiB, checker
# command (image appended), mount options, has a journal
FILE_SYSTEMS = [
    ("ext2", ["mkfs.ext2", "-q", "-F", "-b", "1024", "-E",
              "lazy_itable_init=0"], 12, ["e2fsck", "-fn"], "", False),
    ("ext4", ["mkfs.ext4", "-q", "-F", "-b", "1024", "-E",
              "lazy_itable_init=0,lazy_journal_init=0"], 12, ["e2fsck", "-fn"], "", True),
    ("ext4-nojournal", ["mkfs.ext4", "-q", "-F", "-b", "1024", "-O", "^has_journal", "-E",
                        "lazy_itable_init=0"], 12, ["e2fsck", "-fn"], "", False),
    # xfs is made no smaller than its tools accept; the images of one run
    # share a UUID, which xfs would refuse to mount twice at once.
    ("xfs", ["mkfs.xfs", "-q", "-f"], 300, ["xfs_repair", "-n", "-f"], ",nouuid", True),
]


def need(condition, why):
    if condition:
        return
    if os.environ.get("CI") == "true":
        raise AssertionError(why)
    raise unittest.SkipTest(why)


def sbin(tool):
    for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        if os.path.exists(os.path.join(d, tool)):
            return True
    return shutil.which(tool) is not None


def read_log(path):
    """The log as a list of (kind, offset, length, data)."""
    with open(path, "rb") as f:
        raw = f.read()
    records = []
    at = 0
    while at < len(raw):
        kind, offset, length = HEADER.unpack_from(raw, at)
        at += HEADER.size
        data = b""
        if chr(kind) in "WU":
            data = raw[at:at + length]
            at += length
        records.append((chr(kind), offset, length, data))
    return records


def pieces(record):
    """A write or zeroing as the pieces a power cut may keep or lose."""
    kind, offset, length, data = record
    out = []
    at = offset
    end = offset + length
    while at < end:
        stop = min(end, (at // PIECE + 1) * PIECE)
        if kind == "W":
            out.append((at, data[at - offset:stop - offset]))
        else:
            out.append((at, None, stop - at))
        at = stop
    return out


def apply(f, piece):
    if piece[1] is None:
        f.seek(piece[0])
        f.write(bytes(piece[2]))
    else:
        f.seek(piece[0])
        f.write(piece[1])


class Cut:
    """A point in the log: `durable` records are on the medium, `pending`
    records may be, `deleted` sources are gone. A deletion cut falls just
    after the mover deleted sources, before anything it wrote later."""

    def __init__(self, index, durable, pending, deleted, deletion):
        self.index = index
        self.durable = durable
        self.pending = pending
        self.deleted = deleted
        self.deletion = deletion


def cuts_of(records):
    """A cut after each run of deletions, one before each flush and one at
    the end of the log: each holds the most pending writes and the most
    deleted sources of its stretch, so that every other cut of the stretch
    is one of their subsets."""
    out = []
    last_flush = 0
    deleted = set()
    padded = records + [("F", 0, 0, b"")]
    for i, (kind, _, _, data) in enumerate(padded):
        if kind == "U":
            deleted.add(data.decode().lstrip("/"))
            if padded[i + 1][0] != "U":
                pending = [r for r in records[last_flush:i] if r[0] in "WZ"]
                out.append(Cut(i + 1, last_flush, pending, frozenset(deleted), True))
        if kind != "F":
            continue
        pending = [r for r in records[last_flush:i] if r[0] in "WZ"]
        out.append(Cut(i, last_flush, pending, frozenset(deleted), False))
        last_flush = i + 1
    return out


def subsets(cut, name, count):
    """The choices of pending pieces to keep: none, all, a prefix (a disk
    that kept their order), a suffix (one that wrote the newest first), then
    `count` seeded random subsets."""
    all_pieces = [p for r in cut.pending for p in pieces(r)]
    yield "none", []
    if not all_pieces:
        return
    yield "all", all_pieces
    rng = random.Random(f"{name}:{cut.index}")
    if len(all_pieces) > 1:
        yield "prefix", all_pieces[:rng.randrange(1, len(all_pieces))]
        yield "suffix", all_pieces[rng.randrange(1, len(all_pieces)):]
    for k in range(count):
        keep = rng.random()
        yield f"subset {k}", [p for p in all_pieces if rng.random() < keep]


class Replay(Workspace):
    def setUp(self):
        super().setUp()
        need(os.geteuid() == 0, "the replay needs root (loop devices)")
        problem = loop_devices_problem()
        need(problem is None, f"loop devices cannot be had: {problem}")
        need(os.path.exists(BLOCKLOG), "blocklog was not built (no libfuse3)")
        need(os.path.exists("/dev/fuse"), "no /dev/fuse")
        # Images are made and judged in memory.
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", self.work], check=True)
        self.cleanups = []

    def tearDown(self):
        for undo in reversed(self.cleanups):
            undo()
        subprocess.run(["umount", "-l", self.work], check=False)
        super().tearDown()

    def make_sources(self, directory):
        """Sources of mixed sizes, times and permission bits: name -> (data,
        mtime ns, mode). Enough of them for two batches of the commit."""
        rng = random.Random(22)
        made = {}
        stamp = 1_600_000_000_123_456_789
        for n in range(1100):
            size = rng.choice([0, 1, 100, 1023, 1024, 1025, 3000]) if n % 7 else \
                rng.randrange(4096, 40_000)
            mode = rng.choice([0o644, 0o600, 0o755, 0o640, 0o444])
            name = f"file{n:04d}.dat"
            data = random.Random(name).randbytes(size)
            path = os.path.join(directory, name)
            with open(path, "wb") as f:
                f.write(data)
            stamp += 1_000_003_001
            os.utime(path, ns=(stamp, stamp))
            os.chmod(path, mode)
            made[name] = (data, stamp, mode)
        return made

    def record_run(self, mkfs, mib, other_sync=False):
        """Makes the volume, moves the sources onto it through blocklog and
        returns (base image, log records, sources, whether the medium keeps
        nanoseconds). With `other_sync` another process syncs the volume
        during the run while the disk fails (OtherSync)."""
        base = os.path.join(self.work, "base.img")
        with open(base, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(mkfs + [base], check=True, capture_output=True)
        disk = os.path.join(self.work, "disk.img")
        shutil.copyfile(base, disk)
        src = os.path.join(self.work, "src")
        os.makedirs(src)
        sources = self.make_sources(src)
        fuse = os.path.join(self.root, "fuse")
        os.makedirs(fuse)
        log = os.path.join(self.work, "log.bin")
        daemon = subprocess.Popen([BLOCKLOG, f"--source={src}", log, disk, fuse],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(400):
            if os.path.ismount(fuse):
                break
            time.sleep(0.01)
        else:
            daemon.kill()
            self.fail("blocklog did not mount: " + daemon.stderr.read().decode())
        device = None
        try:
            device = attach_recording(os.path.join(fuse, "disk"))
            os.makedirs(self.mnt)
            subprocess.run(["mount", device, self.mnt], check=True)
            dest = os.path.join(self.mnt, "dest")
            os.mkdir(dest)
            nanoseconds = keeps_nanoseconds(self.mnt)
            subprocess.run(["sync", "-f", self.mnt], check=True)
            other = OtherSync(os.path.join(fuse, "control"), self.mnt) if other_sync else None
            try:
                result = drive(program("quendral"), ["*.*", dest], os.path.join(fuse, "src"),
                               None, [], timeout=300)
            finally:
                if other:
                    other.join()
            self.assertNotIn("Press any key", result.transcript)
            if not other_sync:
                self.assertEqual(result.code, 0, result.transcript)
            subprocess.run(["umount", self.mnt], check=True)
        finally:
            subprocess.run(["umount", self.mnt], check=False, capture_output=True)
            if device:
                detach(device)
            unmount(fuse)
            daemon.wait(timeout=30)
        self.assertEqual(daemon.returncode, 0, daemon.stderr.read().decode())
        records = read_log(log)
        self.assertEqual(self.rebuilt(base, records, len(records)), self.read(disk),
                         "the log does not rebuild the disk")
        return base, records, sources, nanoseconds

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @staticmethod
    def rebuilt(base, records, upto):
        image = bytearray(Replay.read(base))
        for kind, offset, length, data in records[:upto]:
            if kind == "W":
                image[offset:offset + length] = data
            elif kind == "Z":
                image[offset:offset + length] = bytes(length)
        return bytes(image)

    def test_replay_of_the_block_device(self):
        pass  # the cases are made per file system below


def attach_recording(disk, attempts=20):
    """A loop device over blocklog's disk, writable and with nothing of an
    earlier user cached, retried while other processes take the free ones."""
    why = ""
    for attempt in range(attempts):
        if attempt:
            time.sleep(0.05 * attempt)
        attached = subprocess.run(["losetup", "--direct-io=on", "--show", "-f", disk],
                                  capture_output=True, text=True)
        if attached.returncode != 0:
            why = attached.stderr.strip()
            continue
        device = attached.stdout.strip()
        if (loop_attached(device) == os.path.realpath(disk)
                and subprocess.run(["blockdev", "--setrw", device]).returncode == 0
                and subprocess.run(["blockdev", "--flushbufs", device]).returncode == 0):
            return device
        why = f"{device} is not ours to write"
        detach(device)
    raise AssertionError(f"no loop device for the recording: {why}")


def keeps_nanoseconds(mount):
    probe = os.path.join(mount, "probe")
    with open(probe, "wb"):
        pass
    os.utime(probe, ns=(1_600_000_000_123_456_789, 1_600_000_000_123_456_789))
    kept = os.stat(probe).st_mtime_ns == 1_600_000_000_123_456_789
    os.unlink(probe)
    return kept


class OtherSync:
    """Once the program has opened `after` sources (blocklog counts them),
    another process syncs the volume while the disk fails every write, and
    the disk heals: that process is told of the write errors (as `sync -f`
    or a desktop tool is); the program is only if it held the volume from
    before its copies."""

    def __init__(self, control, mount, after=300):
        self.control = control
        self.mount = mount
        self.after = after
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def opened(self):
        with open(self.control) as f:
            return int(f.read().split()[1])

    def watch(self):
        while not self.done.is_set():
            if self.opened() >= self.after:
                with open(self.control, "w") as f:
                    f.write("fail")
                subprocess.run(["sync", "-f", self.mount], capture_output=True)  # its EIO
                with open(self.control, "w") as f:
                    f.write("pass")
                return
            time.sleep(0.005)

    def join(self):
        self.done.set()
        self.thread.join()


def judge_image(image, point, sources, deleted, nanoseconds, checker, options):
    """Judges one rebuilt image as a user meets it. Returns (losses,
    notes): losses are files the user was promised and has not got, notes
    what the checker said."""
    losses = []
    notes = []

    def check(stage):
        done = subprocess.run(checker + [image], capture_output=True, text=True)
        if done.returncode != 0:
            notes.append(f"{stage}: {checker[0]} exit {done.returncode}")
        return done.returncode

    def look(stage, root):
        dest = os.path.join(root, "dest")
        for name in sorted(deleted):
            data, stamp, mode = sources[name]
            target = os.path.join(dest, name.upper())
            problem = copy_problem(target, data, stamp, mode, nanoseconds)
            if problem:
                losses.append(f"{stage}: deleted source {name}: {problem}")
        try:
            names = os.listdir(dest) if os.path.isdir(dest) else []
        except OSError as e:
            if deleted:
                losses.append(f"{stage}: the destination cannot be listed: {e}")
            return
        for name in names:
            if name.startswith(".qd-"):
                continue  # a temporary name, removed by the next run
            source = name.lower()
            if source not in sources:
                losses.append(f"{stage}: a name that no source had: {name!r}")
                continue
            if source in deleted:
                continue
            data, stamp, mode = sources[source]
            problem = copy_problem(os.path.join(dest, name), data, stamp, mode, nanoseconds)
            if problem:
                losses.append(f"{stage}: {name} stands for a partial file: {problem}")

    check("before mount")
    subprocess.run(["mkdir", "-p", point], check=True)
    device, refused = mount_image(image, point, options)
    if refused:
        (losses if deleted else notes).append(f"does not mount: {refused}")
        return losses, notes
    try:
        look("after the cut", point)
        fill(os.path.join(point, "new.fil"), notes)
    finally:
        unmount(point)
        detach(device)
    after = check("after a new file")
    device, refused = mount_image(image, point, options, readonly=True)
    if refused:
        (losses if deleted else notes).append(f"does not mount after a new file: {refused}")
        return losses, notes + ([f"after-checker:{after}"] if after else [])
    try:
        look("after a new file", point)
    finally:
        unmount(point)
        detach(device)
    return losses, notes + ([f"after-checker:{after}"] if after else [])


def unmount(point):
    # Another thread's child may hold a descriptor of ours for a moment
    # between its fork and its exec.
    for _ in range(100):
        if subprocess.run(["umount", point], capture_output=True).returncode == 0:
            return
        time.sleep(0.05)
    subprocess.run(["umount", point], check=True)


def loop_attached(device):
    """The image behind loop device `device`, or None once it is detached."""
    try:
        with open(f"/sys/block/{os.path.basename(device)}/loop/backing_file") as f:
            return f.read().strip()
    except OSError:
        return None


def detach(device):
    """Detaches a loop device of ours and waits until the kernel has let its
    image go: a busy machine finishes a detach later than losetup returns,
    and until then the image (and the FUSE disk under it) is still held."""
    subprocess.run(["losetup", "-d", device], check=False, capture_output=True)
    for _ in range(400):
        if loop_attached(device) is None:
            return
        time.sleep(0.025)


def same_start(device, image, length=16 << 20):
    """True when the device reads as the start of `image`: a device whose
    earlier user's blocks are still cached would show a mix of two images."""
    with open(device, "rb") as d, open(image, "rb") as f:
        while length > 0:
            want = f.read(min(length, 1 << 20))
            if not want:
                return True
            if d.read(len(want)) != want:
                return False
            length -= len(want)
    return True


def mount_image(image, point, options="", readonly=False, attempts=20):
    """Mounts `image` at `point` on a loop device of its own. Returns
    (device, None), or (None, why) when the file system refuses the image.
    Each mount gets its device explicitly: `mount -o loop` races with the
    other tests and threads for free devices (a device still being let go
    by its last user is "already mounted or mount point busy"), a device
    left read-only (blockdev --setro outlives a detach) would mount the
    image read-only, and one that still holds its last user's blocks
    would show them. Only what is the image's own makes a verdict."""
    why = "no loop device could be had"
    for attempt in range(attempts):
        if attempt:
            time.sleep(0.05 * attempt)
        attached = subprocess.run(["losetup", "-f", "--show"] + (["-r"] if readonly else [])
                                  + [image], capture_output=True, text=True)
        if attached.returncode != 0:
            why = attached.stderr.strip()
            continue  # another process took the free device first
        device = attached.stdout.strip()
        if loop_attached(device) != os.path.realpath(image):
            detach(device)
            continue
        ready = True
        if not readonly:
            ready = subprocess.run(["blockdev", "--setrw", device],
                                   capture_output=True).returncode == 0
        ready = ready and subprocess.run(["blockdev", "--flushbufs", device],
                                         capture_output=True).returncode == 0
        if not ready or not same_start(device, image):
            why = f"{device} does not show {image}"
            detach(device)
            continue
        flags = ("ro" if readonly else "rw") + options
        mounted = subprocess.run(["mount", "-o", flags, device, point], capture_output=True,
                                 text=True)
        if mounted.returncode == 0:
            return device, None
        why = mounted.stderr.strip() or f"mount exit {mounted.returncode}"
        detach(device)
        if "already mounted or mount point busy" not in why:
            return None, why  # the file system's own refusal
    raise AssertionError(f"{image}: {why}")


def copy_problem(path, data, stamp, mode, nanoseconds):
    try:
        st = os.lstat(path)
        with open(path, "rb") as f:
            content = f.read()
    except OSError as e:
        return f"missing ({e.strerror})"
    if content != data:
        return f"{len(content)} bytes of {len(data)}, not the source's"
    want = stamp if nanoseconds else stamp // 1_000_000_000 * 1_000_000_000
    if st.st_mtime_ns != want:
        return f"last-write time {st.st_mtime_ns}, not {want}"
    if st.st_mode & 0o7777 != mode:
        return f"mode {st.st_mode & 0o7777:o}, not {mode:o}"
    return None


def fill(path, notes):
    """A user's new file that takes every free block."""
    chunk = bytes([0xA5]) * (1 << 16)
    try:
        with open(path, "wb") as f:
            while True:
                f.write(chunk)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            notes.append(f"the new file: {e.strerror}")


def replay_case(name, mkfs, mib, checker, options, journal, other_sync=False):
    def test(self):
        for tool in (mkfs[0], checker[0]):
            need(sbin(tool), f"{tool} is missing")
        started = time.monotonic()
        base, records, sources, nanoseconds = self.record_run(mkfs, mib, other_sync)
        cuts = cuts_of(records)
        if KEEP:
            os.makedirs(KEEP, exist_ok=True)
            subprocess.run(["cp", "--sparse=always", base, os.path.join(KEEP, f"{name}-base.img")],
                           check=True)
            shutil.copyfile(os.path.join(self.work, "log.bin"), os.path.join(KEEP, f"{name}-log.bin"))
        chosen = cuts if LONG else choose(cuts)
        count = 24 if LONG else 2
        jobs = []
        for cut in chosen:
            for label, keep in subsets(cut, name, count):
                jobs.append((cut, label, keep))

        def judge(job):
            cut, label, keep = job
            slot = f"{'d' if cut.deletion else ''}{cut.index}-{label.replace(' ', '')}"
            image = os.path.join(self.work, f"cut{slot}.img")
            subprocess.run(["cp", "--sparse=always", base, image], check=True)
            with open(image, "r+b") as f:
                for kind, offset, length, data in records[:cut.durable]:
                    if kind == "W":
                        f.seek(offset)
                        f.write(data)
                    elif kind == "Z":
                        f.seek(offset)
                        f.write(bytes(length))
                for p in keep:
                    apply(f, p)
            kept = os.path.join(KEEP, f"{name}-cut{slot}.img") if KEEP else None
            if kept:
                subprocess.run(["cp", "--sparse=always", image, kept], check=True)
            try:
                losses, notes = judge_image(image, os.path.join(self.work, f"m{slot}"), sources,
                                            cut.deleted, nanoseconds, checker, options)
            finally:
                os.unlink(image)
            if kept and not losses:
                os.unlink(kept)
            where = (f"{'deletion ' if cut.deletion else ''}cut at record {cut.index} "
                     f"({len(cut.deleted)} sources deleted), {label}")
            return cut, where, losses, notes

        # Each image takes its whole size in memory once it is filled.
        workers = min(len(jobs), 4, len(os.sched_getaffinity(0)))
        with ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(judge, jobs))
        losses = [f"{where}: {loss}" for _, where, found, _ in results for loss in found]
        dirty = [f"{where}: {note}" for _, where, _, notes in results for note in notes
                 if note.startswith("after-checker")]
        checker_before = sum(1 for _, _, _, notes in results
                             if any(n.startswith("before mount") for n in notes))
        flushes = sum(1 for r in records if r[0] == "F")
        writes = sum(1 for r in records if r[0] == "W")
        unlinks = sum(1 for r in records if r[0] == "U")
        failed = sum(1 for r in records if r[0] == "E")
        deletion_cuts = sum(1 for cut in chosen if cut.deletion)
        images_lost = sum(1 for _, _, found, _ in results if found)
        print(f"\nreplay {name}: {writes} writes"
              + (f" ({failed} failed)" if failed else "")
              + f", {flushes} flushes, {unlinks} sources deleted; "
              f"{len(chosen)} of {len(cuts)} cuts ({deletion_cuts} at deletions), "
              f"{len(jobs)} images; {images_lost} images lose files ({len(losses)} findings)"
              f"; checker unclean before mount on {checker_before}, after a new file on "
              f"{len(dirty)}; {time.monotonic() - started:.1f} s", file=sys.stderr)
        print(f"  log: {outline(records)}", file=sys.stderr)
        shown = [f"{where}: {line}" for _, where, found, _ in results for line in grouped(found)]
        for line in shown[:40]:
            print("  " + line, file=sys.stderr)
        if name in KNOWN_LOSSES:
            self.assertNotEqual(losses, [], f"{name} lost no file at these power cuts: if "
                                "QD_REPLAY_LONG=1 agrees, take it out of KNOWN_LOSSES in "
                                "e2e/test_replay.py")
            print(f"  KNOWN LOSSES on {name}, not failing the run (KNOWN_LOSSES)",
                  file=sys.stderr)
        else:
            self.assertEqual(losses, [], f"{name}: files lost at power cuts")
        if journal:
            self.assertEqual(dirty, [], f"{name}: the checker finds a journalled volume unclean")

    test.__name__ = f"test_{name.replace('-', '_')}"
    return test


def grouped(found):
    """An image's findings in short: the same finding for many files once,
    with their number."""
    counts = {}
    for line in found:
        key = re.sub(r"(?i)file\d{4}\.dat", "*", line)
        counts[key] = counts.get(key, 0) + 1
    return [f"{n} x {key}" if n > 1 else key for key, n in counts.items()]


def outline(records, width=300):
    """The log in short: runs of one kind, as W12 F U3."""
    runs = []
    for kind, *_ in records:
        if runs and runs[-1][0] == kind:
            runs[-1][1] += 1
        else:
            runs.append([kind, 1])
    text = " ".join(kind if kind == "F" and n == 1 else f"{kind}{n}" for kind, n in runs)
    return text if len(text) <= width else text[:width] + " ..."


def choose(cuts, limit=14):
    """The CI set: every deletion cut and the two cuts after it, the first
    and the last cut, then evenly spread ones up to `limit`."""
    picked = {0, len(cuts) - 1}
    for i in range(len(cuts)):
        if cuts[i].deletion:
            picked.update({i, min(i + 1, len(cuts) - 1), min(i + 2, len(cuts) - 1)})
    step = max(1, len(cuts) // limit)
    for i in range(0, len(cuts), step):
        if len(picked) >= limit:
            break
        picked.add(i)
    return [cuts[i] for i in sorted(picked)]


del Replay.test_replay_of_the_block_device
for _case in FILE_SYSTEMS:
    _test = replay_case(*_case)
    setattr(Replay, _test.__name__, _test)
# The disk fails while another process syncs the volume between the copies
# and the commit: that process is told of the errors, and no cut may show a
# deleted source without its copy.
_test = replay_case("ext2-other-sync", *FILE_SYSTEMS[0][1:], other_sync=True)
setattr(Replay, _test.__name__, _test)
