"""--plan: every disk worked out before the run, with nothing written.

The plan of a series must be what the run then does: disk for disk and file
for file, in order, judged on the images the run leaves (read by mtools).
"""

import hashlib
import os
import random
import re
import shutil
import subprocess
import sys

from test_fat_drives import FatWorkspace, fsck, mkfs, mtools, read_image, tool

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "demo"))
from demo import make_samples  # noqa: E402

DISK_HEAD = re.compile(r"^Disk (\d+), image (.*): (\d+) bytes free, (\d+) clusters of (\d+) bytes\.$")
FILE_LINE = re.compile(r"^  (.+?)\s*\(\s*(\d+)\)\s+(\d+) clusters$")
SUMMARY = re.compile(r"^Disks needed: (\d+)\.  Files that fit on no disk: (\d+)\.$")


def parse_plan(transcript):
    """The plan's disks, [(image, [(shown name, size, clusters)])], and its
    summary (disks needed, files that fit on no disk)."""
    disks, summary = [], None
    for line in transcript.replace("\r", "").splitlines():
        head = DISK_HEAD.match(line)
        if head:
            disks.append((head.group(2), []))
            continue
        entry = FILE_LINE.match(line)
        if entry and disks:
            disks[-1][1].append((entry.group(1), int(entry.group(2)), int(entry.group(3))))
            continue
        done = SUMMARY.match(line)
        if done:
            summary = (int(done.group(1)), int(done.group(2)))
    return disks, summary


def image_names(image):
    """The files of the image's root in directory order, upper-cased."""
    listing = mtools("mdir", "-b", "-i", image, "::", check=False).stdout
    return [line[3:].upper() for line in listing.splitlines() if line.startswith("::/")]


PLACED = re.compile(r"^(.*?)\s*\(\s*\d+\)\s+A:\s*\d+ bytes free$")


def placed_per_disk(transcript):
    """The names of the files the run placed, per disk, in the order it
    placed them (a directory may take a later file into an earlier hole)."""
    disks = []
    for line in transcript.replace("\r", "").splitlines():
        if line.startswith("Disk in drive A: has "):
            disks.append([])
        placed = PLACED.match(line)
        if placed and disks:
            disks[-1].append(placed.group(1))
    return [d for d in disks if d]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(path):
    """Every entry under `path` with its size, time and mode."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            found[os.path.relpath(full, path)] = (st.st_size, st.st_mtime_ns, st.st_mode)
    return found


class PlanMatchesRun(FatWorkspace):
    def check_series(self, name, kb, args=("*.*", "A:")):
        """Plans, then runs, `name args` over a fresh series of `kb` KB
        floppies; the plan must be what the run placed. Returns the plan's
        disks and the run's transcript."""
        env = {"SPACEWISE_A": self.series() + f",{kb}"}
        before = tree(self.src)
        plan = self.run_fat(name, ["--plan"] + list(args), env)
        self.assertEqual(plan.code, 0, plan.transcript)
        self.assertEqual(os.listdir(self.images), [], "the plan made an image")
        self.assertEqual(tree(self.src), before, "the plan changed a source")
        self.assertNotIn("Press any key", plan.transcript)
        disks, summary = parse_plan(plan.transcript)
        self.assertEqual(summary, (len(disks), 0), plan.transcript)
        run = self.run_fat(name, list(args), env)
        self.assertEqual(run.code, 0, run.transcript)
        images = self.series_images()
        self.assertEqual([os.path.basename(i) for i in images],
                         [os.path.basename(image) for image, _ in disks], plan.transcript)
        placed = placed_per_disk(run.transcript)
        self.assertEqual(len(placed), len(disks), run.transcript)
        for (image, files), made, order in zip(disks, images, placed):
            names = [os.path.basename(f[0]) for f in files]
            self.assertEqual(order, names, f"{made}\n{plan.transcript}\n{run.transcript}")
            self.assertEqual(sorted(image_names(made)), sorted(names), made)
            self.assertEqual(fsck(made)[0], 0)
        if os.environ.get("QD_PLAN_DEBUG"):
            print(plan.transcript, run.transcript)
        return disks, run.transcript

    def test_the_demo_data_both_programs(self):
        make_samples(self.src)
        for path in os.listdir(self.src):
            self.own(os.path.join(self.src, path))
        for name in ("quistral", "quendral"):
            with self.subTest(name=name):
                try:
                    disks, _ = self.check_series(name, 1440)
                    self.assertGreaterEqual(len(disks), 3)
                finally:
                    shutil.rmtree(self.images)
                    os.makedirs(self.images)
                    self.own(self.images)
        self.assertEqual(os.listdir(self.src), [])  # the mover's run took them all

    def test_random_file_sets_with_long_names_and_full_roots(self):
        # Small floppies with roots of 64 or 112 entries, many small files and
        # long names of several entries each: most series end a disk on a full
        # root directory before its clusters.
        full_roots = 0
        for seed in range(6):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                for entry in os.listdir(self.src):
                    os.remove(os.path.join(self.src, entry))
                count = rng.randrange(40, 140)
                sizes = [int(rng.random() ** 4 * 40000) for _ in range(count)]
                names = []
                for i in range(count):
                    if rng.random() < 0.4:
                        names.append(f"f{i:03d}.dat")
                    else:
                        stem = "".join(rng.choice("abcdefghij klm") for _ in range(rng.randrange(9, 40)))
                        names.append(f"{stem.strip() or 'x'} {i}.text")
                self.sources(sizes, names=names)
                kb = rng.choice([160, 180, 360])
                name = "quendral" if seed % 2 else "quistral"
                try:
                    _, transcript = self.check_series(name, kb)
                    full_roots += "Disk in drive A: is full." in transcript
                finally:
                    shutil.rmtree(self.images)
                    os.makedirs(self.images)
                    self.own(self.images)
        self.assertGreaterEqual(full_roots, 3)


class PlanPassesOver(FatWorkspace):
    def test_an_image_an_earlier_run_filled_is_passed_over_as_in_the_run(self):
        # DISK01.IMG holds a file of another run and has room for none of
        # these: the run goes on with DISK02.IMG, and the plan says so.
        first = os.path.join(self.images, "DISK01.IMG")
        mkfs(first, 12, 160)
        filler = os.path.join(self.root, "old.bin")
        with open(filler, "wb") as f:
            f.write(b"o" * 130000)
        mtools("mcopy", "-i", first, filler, "::OLD.BIN")
        self.own(first)
        self.sources([30000, 40000, 50000, 60000, 70000])
        env = {"SPACEWISE_A": self.series() + ",160"}
        before = digest(first)
        plan = self.run_fat("quistral", ["--plan", "*.*", "A:"], env)
        self.assertEqual(plan.code, 0, plan.transcript)
        self.assertEqual(digest(first), before)
        self.assertEqual(os.listdir(self.images), ["DISK01.IMG"])
        disks, summary = parse_plan(plan.transcript)
        self.assertIn(f"\nImage {first} can take none of the files: passed over.\n",
                      plan.transcript.replace("\r", ""))
        self.assertEqual(disks[0][0], os.path.join(self.images, "DISK02.IMG"), plan.transcript)
        self.assertEqual(summary, (len(disks), 0))
        run = self.run_fat("quistral", ["*.*", "A:"], env)
        self.assertEqual(run.code, 0, run.transcript)
        self.assertIn("can take none of the files", run.transcript)
        self.assertEqual(placed_per_disk(run.transcript),
                         [[os.path.basename(f[0]) for f in files] for _, files in disks])
        self.assertEqual([os.path.basename(i) for i in self.series_images()],
                         ["DISK01.IMG"] + [os.path.basename(image) for image, _ in disks])


class PlanFullRootOfALaterImage(FatWorkspace):
    def test_a_later_image_that_cannot_take_the_directory_is_finished_in_plan_and_run(self):
        # DISK02.IMG exists, its 64 root entries all taken by empty files: it cannot take
        # A:\SUB. The run finishes it as full and goes on with DISK03.IMG;
        # the plan must do the same, not stop with files left.
        second = os.path.join(self.images, "DISK02.IMG")
        subprocess.run([tool("mkfs.fat"), "-C", "-F", "12", "-r", "64", second, "160"],
                       check=True, capture_output=True)
        fill = os.path.join(self.root, "fill")
        os.makedirs(fill)
        fillers = []
        for i in range(64):
            fillers.append(os.path.join(fill, f"o{i:02d}.txt"))
            open(fillers[-1], "wb").close()  # an entry, and no cluster
        mtools("mcopy", "-i", second, *fillers, "::")
        self.own(second)
        before = digest(second)
        self.sources([100000, 90000, 80000, 70000])
        env = {"SPACEWISE_A": self.series() + ",160"}
        args = ["*.*", "A:\\SUB"]
        plan = self.run_fat("quistral", ["--plan"] + args, env)
        text = plan.transcript.replace("\r", "")
        self.assertEqual(plan.code, 0, text)
        self.assertIn(f"\nDisk 2, image {second}: no room for the destination directory.\n", text)
        self.assertEqual(os.listdir(self.images), ["DISK02.IMG"])
        self.assertEqual(digest(second), before)
        disks, summary = parse_plan(text)
        self.assertEqual(summary, (len(disks), 0), text)
        self.assertNotIn(second, [image for image, _ in disks])
        run = self.run_fat("quistral", args, env)
        self.assertEqual(run.code, 0, run.transcript)
        self.assertIn("Disk in drive A: is full.", run.transcript)
        images = self.series_images()
        self.assertEqual([i for i in images if i != second], [image for image, _ in disks], text)
        for (image, files) in disks:
            self.assertEqual(sorted(read_image(image)),
                             sorted("SUB/" + os.path.basename(f[0]) for f in files), image)
        for image in images:
            self.assertClean(image)
        self.assertEqual(len(read_image(second)), 64)


class PlanLimits(FatWorkspace):
    def test_a_file_no_disk_can_take(self):
        self.sources([1000, 200000, 2000], names=["a.dat", "huge.dat", "b.dat"])
        env = {"SPACEWISE_A": self.series() + ",160"}
        plan = self.run_fat("quendral", ["--plan", "*.*", "A:"], env)
        self.assertEqual(plan.code, 1, plan.transcript)
        disks, summary = parse_plan(plan.transcript)
        self.assertEqual(summary, (1, 1), plan.transcript)
        self.assertEqual(sorted(f[0] for f in disks[0][1]), ["A.DAT", "B.DAT"])
        self.assertIn("QUENDRAL: Not enough space to copy a file.\n",
                      plan.transcript.replace("\r", ""))
        self.assertEqual(os.listdir(self.images), [])
        self.assertEqual(sorted(os.listdir(self.src)), ["a.dat", "b.dat", "huge.dat"])

    def test_refused_sources_and_an_existing_first_image(self):
        # The first image is another tool's and holds B.DAT already: B.DAT is
        # refused as the run refuses it; the image is only read.
        self.sources([3000, 4000, 5000], names=["a.dat", "b.dat", "c.dat"])
        first = os.path.join(self.images, "DISK01.IMG")
        mkfs(first, 12, 360)
        other = os.path.join(self.root, "b.dat")
        with open(other, "wb") as f:
            f.write(b"theirs")
        mtools("mcopy", "-i", first, other, "::B.DAT")
        os.chmod(first, 0o444)
        self.own(first)
        before = digest(first)
        env = {"SPACEWISE_A": self.series() + ",360"}
        plan = self.run_fat("quendral", ["--plan", "*.*", "missing.dat", "A:"], env)
        text = plan.transcript.replace("\r", "")
        self.assertEqual(plan.code, 0, text)
        self.assertIn("File A:\\B.DAT already exists; removing from copy list.\n", text)
        self.assertIn("missing.dat", text.lower())
        disks, summary = parse_plan(text)
        self.assertEqual(summary, (1, 0))
        self.assertEqual(sorted(f[0] for f in disks[0][1]), ["A.DAT", "C.DAT"])
        self.assertEqual(digest(first), before)
        self.assertEqual(sorted(os.listdir(self.images)), ["DISK01.IMG"])

    def test_a_plan_of_only_a_file_named_plan_is_a_run(self):
        # "--plan" is an option only while no file has that name.
        self.make_file("--plan", 10)
        image = os.path.join(self.images, "ONE.IMG")
        result = self.run_fat("quistral", ["--plan", "A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertNotIn("Plan only", result.transcript)
        self.assertEqual(image_names(image), ["--PLAN"])


class PlanWritesNothing(FatWorkspace):
    WRITING = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND")
    CHANGING = re.compile(r"^\d+\s+(mkdir|mkdirat|rename|renameat2?|unlink|unlinkat|link|linkat|"
                          r"symlink|symlinkat|truncate|ftruncate|fallocate|utimensat|fchmod|"
                          r"fchmodat|fsetxattr|setxattr)\(")

    def traced(self, args, env, cwd=None):
        strace = shutil.which("strace")
        if not strace:
            if os.environ.get("CI") == "true":
                self.fail("strace is missing (tools/deps.sh installs it)")
            self.skipTest("strace is missing")
        log = os.path.join(self.root, "strace.log")
        # The leak checker of a sanitizer build cannot run under ptrace.
        env = dict(env, ASAN_OPTIONS="detect_leaks=0")
        path, argv = self.command("quendral", args, env)
        command = [strace, "-f", "-qq", "-o", log, "-e",
                   "trace=open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,"
                   "unlink,unlinkat,link,linkat,symlink,symlinkat,truncate,ftruncate,fallocate,"
                   "utimensat,fchmod,fchmodat,setxattr,fsetxattr",
                   path] + argv
        done = subprocess.run(command, cwd=cwd or self.src, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        with open(log) as f:
            calls = f.read().splitlines()
        return done, calls

    def assertNothingWritten(self, calls):
        for call in calls:
            if re.match(r"^\d+\s+open", call):
                self.assertIsNone(self.WRITING.search(call), call)
            self.assertIsNone(self.CHANGING.match(call), call)

    def test_a_series_and_a_host_directory(self):
        self.sources([3000, 200000, 150000, 90000, 0])
        first = os.path.join(self.images, "DISK01.IMG")
        mkfs(first, 12, 360)
        self.own(first)
        env = {"SPACEWISE_A": self.series() + ",360"}
        done, calls = self.traced(["--plan", "*.*", "A:"], env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Disks needed: ", done.stdout)
        self.assertTrue(any("DISK01.IMG" in c for c in calls))
        self.assertNothingWritten(calls)
        out = os.path.join(self.root, "out")
        os.makedirs(out)
        self.own(out)
        done, calls = self.traced(["--plan", "*.*", out], {})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("A disk may take fewer files than planned", done.stdout)
        self.assertIn("Disks needed: 1.  Files that fit on no disk: 0.", done.stdout)
        self.assertNothingWritten(calls)
        self.assertEqual(os.listdir(out), [])
