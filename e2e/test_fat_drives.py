"""Drives A: and B: on FAT images, run as an ordinary user with no mount.

Every image a test produces is judged by readers nobody here wrote:
`fsck.fat -n` must pass and mtools must read every name, byte and time back.
"""

import concurrent.futures
import contextlib
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time

import model
from harness import NOBODY, DriveError, Workspace, as_user, drive, program

# A zone with summer time, so that a time taken as UTC instead of local
# time, or in the wrong half of the year, shows.
TZ = "CET-1CEST,M3.5.0,M10.5.0/3"
KILLS = int(os.environ.get("QD_FAT_KILLS", "200"))
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ=TZ)
# What fsck.fat may say of a volume cut off at a random moment: clusters
# that no entry owns yet (in one FAT copy or both), and a free-cluster hint
# that is out of date.
ALLOWED_AFTER_KILL = [
    re.compile(r"^Reclaimed \d+ unused clusters? \(\d+ bytes\)\.$"),
    re.compile(r"^FATs differ but appear to be intact\.$"),
    re.compile(r"^\s*Using first FAT\.$"),
    re.compile(r"^Free cluster summary (wrong|uninitialized).*"),
    re.compile(r"^\s*Auto-correcting\.$"),
    re.compile(r"^\s*\d+ vs\. corrected \d+.*"),
    re.compile(r"^\s*(1\) Correct|2\) Don't correct).*"),
]


def tool(name):
    """A dosfstools program, which may live outside an ordinary user's PATH."""
    return shutil.which(name) or os.path.join("/usr/sbin", name)


def dos_stamp_ns(ns):
    """A POSIX time as FAT holds it: the even second at or below it (the
    zone's offsets are whole hours, so local and UTC seconds agree)."""
    seconds = ns // 1_000_000_000
    return (seconds - seconds % 2) * 1_000_000_000


def fsck(image):
    done = subprocess.run([tool("fsck.fat"), "-n", image], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def fsck_complaints(image):
    """The lines of fsck.fat's report that are neither its banner, its
    summary, nor a complaint a cut-off run may leave."""
    code, text = fsck(image)
    if code == 0:
        return []
    lines = []
    for line in text.splitlines():
        if (not line.strip() or line.startswith("fsck.fat ") or line.startswith(image + ":")
                or line == "Leaving filesystem unchanged."
                or any(p.match(line) for p in ALLOWED_AFTER_KILL)):
            continue
        lines.append(line)
    if code not in (0, 1):
        lines.append(f"exit code {code}")
    return lines


def mtools(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, env=MTOOLS_ENV,
                          check=check)


def image_attributes(image):
    """Path (with '/') -> attribute letters, for every entry of the image
    (mattrib fails on an image without files: that is an empty answer)."""
    done = mtools("mattrib", "-/", "-i", image, "::", check=False)
    attrs = {}
    for line in done.stdout.splitlines():
        if "::/" not in line:
            continue
        letters, path = line.split("::/", 1)
        if path:
            attrs[path] = letters.strip()
    return attrs


def read_image(image):
    """Every file of the image as mtools reads it: path -> (bytes, mtime ns)."""
    listing = mtools("mdir", "-/", "-b", "-a", "-i", image, "::", check=False)
    if not listing.stdout.strip():
        return {}
    out = tempfile.mkdtemp(prefix="qd-mcopy-")
    try:
        mtools("mcopy", "-s", "-m", "-n", "-i", image, "::*", out)
        files = {}
        for dirpath, _, names in os.walk(out):
            for name in names:
                full = os.path.join(dirpath, name)
                with open(full, "rb") as f:
                    files[os.path.relpath(full, out)] = (f.read(), os.stat(full).st_mtime_ns)
        return files
    finally:
        shutil.rmtree(out, ignore_errors=True)


def mkfs(image, fat, kilobytes, sectors_per_cluster=None):
    args = [tool("mkfs.fat"), "-C", "-F", str(fat)]
    if sectors_per_cluster:
        args += ["-s", str(sectors_per_cluster)]
    subprocess.run(args + [image, str(kilobytes)], check=True, capture_output=True)


@contextlib.contextmanager
def model_clusters(cluster_bytes):
    """The model of a run, planned in clusters of `cluster_bytes`."""
    saved = model.PAGE
    model.PAGE = cluster_bytes
    try:
        yield
    finally:
        model.PAGE = saved


def as_drive_c(transcript, letter="A"):
    """The transcript with drive `letter` named C:, as the model writes it."""
    transcript = transcript.replace(f"Disk in drive {letter}: has", "Disk in drive C: has")
    transcript = transcript.replace(f"new disk in drive {letter}:\n", "new disk in drive C:\n")
    return re.sub(rf"\)   {letter}:(?=[ \d]{{7}} bytes free)", ")   C:", transcript)


class FatWorkspace(Workspace):
    def setUp(self):
        missing = [t for t in ("mcopy", "mdir", "mattrib") if not shutil.which(t)]
        missing += [t for t in ("fsck.fat", "mkfs.fat") if not os.path.exists(tool(t))]
        if missing and os.environ.get("CI") != "true":
            self.skipTest(f"missing {', '.join(missing)} (tools/deps.sh installs them)")
        super().setUp()
        self.images = os.path.join(self.root, "disks")
        os.makedirs(self.images)
        self.as_root = os.geteuid() == 0
        if self.as_root:
            for path in (self.root, self.src, self.images):
                os.chown(path, NOBODY, NOBODY)

    def own(self, path):
        if self.as_root:
            os.chown(path, NOBODY, NOBODY)

    def make_file(self, name, size, mode=None, directory=None):
        made = super().make_file(name, size, mode, directory)
        self.own(made[0])
        return made

    def sources(self, sizes, prefix="f", names=None):
        made = []
        for i, size in enumerate(sizes):
            name = names[i] if names else f"{prefix}{i + 1:02d}.dat"
            path, data, stamp = self.make_file(name, size)
            made.append((name, {"shown": name.upper(), "size": size, "target": name.upper(),
                                "data": data, "stamp": dos_stamp_ns(stamp), "path": path}))
        return made

    def command(self, name, args, env):
        """The program as an ordinary user, with the drive mapping `env`. It
        runs from a copy in the test's directory, which that user can reach
        whatever the build directory's permissions."""
        copy = os.path.join(self.root, "bin", name)
        if not os.path.exists(copy):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(program(name), copy)
            os.chmod(os.path.dirname(copy), 0o755)
        settings = [f"TZ={TZ}"] + [f"{k}={v}" for k, v in env.items()]
        user = as_user() + ["--"] if self.as_root else []
        argv = user + ["env"] + settings + [copy] + list(args)
        return shutil.which(argv[0]), argv[1:]

    def run_fat(self, name, args, env, answers=(), on_prompt=None, timeout=120, cwd=None,
                **kw):
        path, argv = self.command(name, args, env)
        try:
            return drive(path, argv, cwd or self.src, None, [], answers, timeout=timeout,
                         on_prompt=on_prompt, **kw)
        except DriveError as e:
            self.fail(str(e))

    def series(self, width=2, ext="IMG"):
        return os.path.join(self.images, "DISK" + "#" * width + "." + ext)

    def series_images(self):
        return [os.path.join(self.images, n) for n in sorted(os.listdir(self.images))]

    def assertClean(self, image):
        code, text = fsck(image)
        self.assertEqual(code, 0, f"fsck.fat -n {image}:\n{text}")

    def assertImage(self, image, expected):
        """`expected`: path -> (bytes, mtime ns), the image's whole content."""
        self.assertClean(image)
        got = read_image(image)
        self.assertEqual(sorted(got), sorted(expected), image)
        for name, (data, stamp) in expected.items():
            self.assertEqual(got[name][0], data, f"content of {name} on {image}")
            self.assertEqual(got[name][1], stamp, f"time of {name} on {image}")

    def check_model_run(self, name, made, sizes_kb, cluster_bytes, free_clusters, dest="A:"):
        """Runs `name '*.*' dest` over a fresh series of floppies of
        `sizes_kb` and checks the whole transcript and every image against
        the model of the run."""
        env = {"SPACEWISE_A": self.series() + f",{sizes_kb}"}
        result = self.run_fat(name.lower(), ["*.*", dest], env)
        entries = [entry for _, entry in made]
        with model_clusters(cluster_bytes):
            text, code, contents = model.expected_run(name, entries, [free_clusters] * 40)
        self.assertEqual(as_drive_c(result.transcript), text)
        self.assertEqual(result.code, code)
        images = self.series_images()
        self.assertEqual(len(images), len(contents))
        for image, want in zip(images, contents):
            self.assertImage(image, want)
        for _, entry in made:
            self.assertEqual(os.path.exists(entry["path"]), name == "QUISTRAL", entry["path"])
        return result, images


class ImageSeries(FatWorkspace):
    def test_move_onto_a_series_of_floppies(self):
        # 1.44 MB floppies: 2,847 clusters of 512 bytes; empty, under a
        # sector, exact clusters, and files that need the next disks.
        sizes = [0, 1, 511, 512, 513, 3000, 65536, 65537, 200000, 333333, 500000, 700000,
                 900000, 1200000, 4096, 100]
        made = self.sources(sizes)
        result, images = self.check_model_run("QUENDRAL", made, 1440, 512, 2847)
        self.assertIn("Disk in drive A: has 1457664 bytes free.\n", result.transcript)
        self.assertGreaterEqual(len(images), 3)
        self.assertEqual([os.path.basename(i) for i in images],
                         [f"DISK{n:02d}.IMG" for n in range(1, len(images) + 1)])

    def test_copy_onto_720k_floppies(self):
        made = self.sources([30000, 250000, 260000, 1, 700000, 9000, 512 * 1024, 1024, 1025])
        self.check_model_run("QUISTRAL", made, 720, 1024, 713)

    def test_every_standard_size(self):
        # size KB -> (bytes per cluster, clusters)
        sizes = {160: (512, 313), 180: (512, 351), 320: (1024, 315), 360: (1024, 354),
                 720: (1024, 713), 1200: (512, 2371), 1440: (512, 2847), 2880: (1024, 2863)}
        for kb, (cluster, clusters) in sizes.items():
            with self.subTest(kb=kb):
                image = os.path.join(self.images, f"F{kb}.IMG")
                path, data, stamp = self.make_file(f"s{kb}.bin", 5000)
                result = self.run_fat("quistral", [path, "A:"],
                                      {"SPACEWISE_A": f"{image},{kb}"})
                self.assertEqual(result.code, 0, result.transcript)
                self.assertIn(f"Disk in drive A: has {cluster * clusters} bytes free.\n",
                              result.transcript)
                self.assertImage(image, {f"S{kb}.BIN": (data, dos_stamp_ns(stamp))})

    def test_long_names_get_aliases_and_lookups_ignore_case(self):
        names = ["a long name.text", "Mixed.Case.Name.txt", "verylongname.dat", "short.txt",
                 "verylongname2.dat"]
        made = self.sources([100, 2000, 3000, 40, 50], names=names)
        image = os.path.join(self.images, "ONE.IMG")
        env = {"SPACEWISE_A": image}
        result = self.run_fat("quistral", ["*.*", "A:"], env)
        self.assertEqual(result.code, 0, result.transcript)
        expected = {e["target"]: (e["data"], e["stamp"]) for _, e in made}
        self.assertImage(image, expected)
        listing = mtools("mdir", "-i", image, "::").stdout
        for alias in ("ALONGN~1 TEX", "MIXEDC~1 TXT", "VERYLO~1 DAT", "VERYLO~2 DAT",
                      "SHORT    TXT"):
            self.assertIn(alias, listing)
        # Every look-up ignores case, for long names and aliases alike: each
        # target now exists, under its long name or its alias.
        result = self.run_fat("quistral", ["*.*", "A:"], env)
        self.assertEqual(result.code, 1)
        for _, e in made:
            self.assertIn(f"File A:\\{e['target']} already exists; removing from copy list.\n",
                          result.transcript)
        alias_source, _, _ = self.make_file("verylo~1.dat", 10)
        result = self.run_fat("quistral", [alias_source, "a:\\"], env)
        self.assertEqual(result.code, 1)
        self.assertIn("already exists", result.transcript)
        self.assertImage(image, expected)

    def test_copy_into_a_directory_made_on_each_later_disk(self):
        made = self.sources([300000, 400000, 500000, 600000, 20000])
        first = os.path.join(self.images, "DISK01.IMG")
        mkfs(first, 12, 720)
        self.own(first)
        mtools("mmd", "-i", first, "::/GAMES")
        result = self.run_fat("quistral", ["*.*", "A:\\GAMES"],
                              {"SPACEWISE_A": self.series() + ",720"})
        self.assertEqual(result.code, 0, result.transcript)
        images = self.series_images()
        self.assertGreaterEqual(len(images), 2)
        seen = {}
        for image in images:
            self.assertClean(image)
            self.assertIn("GAMES", image_attributes(image))
            files = read_image(image)
            for path, content in files.items():
                self.assertTrue(path.startswith("GAMES/"), path)
                seen[path[len("GAMES/"):]] = content
        self.assertEqual(seen, {e["target"]: (e["data"], e["stamp"]) for _, e in made})

    def test_full_root_directory_finishes_the_disk(self):
        # 160 KB floppies hold 64 root entries and 313 clusters; the label
        # of each disk of a series takes one of the entries.
        made = self.sources([10] * 100, prefix="r")
        result = self.run_fat("quendral", ["*.*", "A:"], {"SPACEWISE_A": self.series() + ",160"})
        self.assertEqual(result.code, 0, result.transcript)
        images = self.series_images()
        self.assertEqual(len(images), 2, result.transcript)
        contents = [read_image(i) for i in images]
        self.assertEqual([len(c) for c in contents], [63, 37])
        every = {}
        for image, files in zip(images, contents):
            self.assertClean(image)
            every.update(files)
        self.assertEqual(every, {e["target"]: (e["data"], e["stamp"]) for _, e in made})
        for _, e in made:
            self.assertFalse(os.path.exists(e["path"]))

    def test_series_disks_are_labelled_and_existing_labels_kept(self):
        # 160 KB floppies: the files need three disks or more; the second is
        # an image of another tool's with a label of its own, which stays.
        made = self.sources([60000] * 7)
        second = os.path.join(self.images, "DISK02.IMG")
        mkfs(second, 12, 160)
        mtools("mlabel", "-i", second, "::KEEPME")
        self.own(second)
        result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": self.series() + ",160"})
        self.assertEqual(result.code, 0, result.transcript)
        images = self.series_images()
        self.assertGreaterEqual(len(images), 3, result.transcript)
        serials = set()
        for number, image in enumerate(images, start=1):
            self.assertClean(image)
            shown = mtools("mlabel", "-s", "-i", image, "::").stdout
            listing = mtools("mdir", "-i", image, "::").stdout
            label = "KEEPME" if number == 2 else f"DISK {number:02d}"
            self.assertIn(f"Volume label is {label}", shown, image)
            self.assertIn(f"Volume in drive : is {label}", listing, image)
            serial = re.search(r"Volume Serial Number is ([0-9A-F]{4}-[0-9A-F]{4})", listing)
            self.assertIsNotNone(serial, listing)
            serials.add(serial.group(1))
            with open(image, "rb") as f:
                boot = f.read(512)
            if number != 2:
                self.assertEqual(boot[43:54], f"DISK {number:02d}".ljust(11).encode())
        self.assertEqual(len(serials), len(images))
        every = {}
        for image in images:
            every.update(read_image(image))
        self.assertEqual(every, {e["target"]: (e["data"], e["stamp"]) for _, e in made})

    def test_a_single_image_made_by_the_program_has_no_label(self):
        path, _, _ = self.make_file("one.txt", 10)
        image = os.path.join(self.images, "ONE.IMG")
        result = self.run_fat("quistral", [path, "A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("Volume has no label", mtools("mlabel", "-s", "-i", image, "::").stdout)

    def test_copies_get_the_archive_bit_and_keep_read_only(self):
        plain, _, _ = self.make_file("plain.txt", 10)
        locked, _, _ = self.make_file("locked.txt", 20, mode=0o444)
        image = os.path.join(self.images, "ATTR.IMG")
        result = self.run_fat("quendral", [plain, locked, "A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        attrs = image_attributes(image)
        self.assertEqual(attrs["PLAIN.TXT"], "A")
        self.assertEqual(attrs["LOCKED.TXT"].replace(" ", ""), "AR")
        self.assertFalse(os.path.exists(plain))
        self.assertTrue(os.path.exists(locked))  # the mover keeps a read-only source
        self.assertClean(image)


class MkfsImages(FatWorkspace):
    def fill(self, fat, kilobytes, sectors_per_cluster, sizes):
        """Fills an image that mkfs.fat made and mtools put files on; the
        run stops at the prompt for the next disk."""
        image = os.path.join(self.root, f"fat{fat}.img")
        mkfs(image, fat, kilobytes, sectors_per_cluster)
        self.own(image)
        old = {}
        for i, size in enumerate([100, 5000, 70000]):
            path, data, stamp = self.make_file(f"old{i}.bin", size, directory=self.root)
            mtools("mcopy", "-m", "-i", image, path, "::/")
            old[f"old{i}.bin"] = (data, dos_stamp_ns(stamp))
        mtools("mmd", "-i", image, "::/KEEP")
        made = self.sources(sizes)
        result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": image},
                              answers=[b"\x03"])
        self.assertEqual(result.code, 1, result.transcript)
        self.assertTrue(result.transcript.endswith("Press any key to continue.^C\n"),
                        result.transcript[-300:])
        self.assertClean(image)
        got = read_image(image)
        for name, content in old.items():
            self.assertEqual(got.pop(name), content, name)
        self.assertIn("KEEP", image_attributes(image))
        copied = {e["target"]: (e["data"], e["stamp"]) for _, e in made}
        for name, content in got.items():
            self.assertEqual(content, copied[name], name)
        self.assertGreater(len(got), 0)
        return result, got

    def test_fat12_image_filled(self):
        self.fill(12, 1440, 1, [200000, 300000, 400000, 500000, 600000, 3000, 12345])

    def test_fat16_image_filled(self):
        # 8,000-odd clusters of 512 bytes.
        self.fill(16, 4200, 1, [900000, 1000000, 1100000, 1300000, 1700000, 77, 40000])

    def test_fat32_image_filled(self):
        # 70,000-odd clusters of 512 bytes: more than 32,766 free, so the
        # cluster is presented doubled.
        result, _ = self.fill(32, 36000, 1, [9000000, 10000000, 11000000, 13000000, 5,
                                             20000000])
        self.assertRegex(result.transcript, r"Disk in drive A: has \d+ bytes free\.\n")


class Signals(FatWorkspace):
    def test_interrupt_during_a_copy_leaves_a_clean_disk(self):
        image = os.path.join(self.root, "big.img")
        mkfs(image, 16, 40000, 8)
        self.own(image)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                made = self.sources([30 * 1024 * 1024], prefix=sig.name[3:].lower())
                path, argv = self.command("quendral", ["*.*", "A:"], {"SPACEWISE_A": image})
                result = drive(path, argv, self.src, None, [], timeout=60,
                               kill_when=b"(31457280)   ", kill_signal=sig)
                (_, entry), = made
                self.assertClean(image)
                on_disk = read_image(image)
                if result.code == 1:  # the signal came during the copy, as it nearly always does
                    self.assertEqual(on_disk, {})
                    with open(entry["path"], "rb") as f:
                        self.assertEqual(f.read(), entry["data"])
                    os.unlink(entry["path"])
                else:
                    self.assertEqual(on_disk, {entry["target"]: (entry["data"], entry["stamp"])})
                mtools("mdel", "-i", image, "::/*", check=False)

    def test_a_signal_before_a_new_images_first_commit_leaves_no_image(self):
        """A new image of a series has no name until its first batch is on
        it: a signal amid that batch's copy (held at its second write of
        data) ends the run with no image at all, and the source kept."""
        strace = shutil.which("strace")
        if not strace or os.uname().machine != "x86_64":
            if os.environ.get("CI") == "true":
                self.fail("strace is missing (tools/deps.sh installs it)")
            self.skipTest("needs strace on x86_64")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                made = self.sources([600 * 1024], prefix=sig.name[3:].lower())
                (_, entry), = made
                path, argv = self.command("quendral", [os.path.basename(entry["path"]), "A:"],
                                          {"SPACEWISE_A": self.series(),
                                           "ASAN_OPTIONS": "detect_leaks=0"})
                copy = argv[-3]
                # The format's writes come first (five), then the copy's.
                traced = ["-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                          "inject=pwrite64:delay_enter=1000000:when=7", "--", path]
                seen = {}

                def started(master):
                    threading.Thread(target=signal_when_stalled, args=(copy, 18, sig, seen),
                                     daemon=True).start()

                result = drive(strace, traced + argv, self.src, None, [], timeout=60,
                               on_start=started)
                self.assertTrue(seen.get("sent"), result.transcript)
                self.assertEqual(result.code, 1, result.transcript)
                self.assertIn("(614400)", result.transcript)
                self.assertEqual(os.listdir(self.images), [])
                with open(entry["path"], "rb") as f:
                    self.assertEqual(f.read(), entry["data"])
                os.unlink(entry["path"])

    def test_a_signal_while_the_copy_stalls_leaves_nothing_of_it(self):
        """The signal comes while the run is held at one system call on the
        image: amid the copy's data, or at the flush that puts its chain and
        its temporary entry on the image before its name (the next flush is
        the names')."""
        strace = shutil.which("strace")
        if not strace or os.uname().machine != "x86_64":
            if os.environ.get("CI") == "true":
                self.fail("strace is missing (tools/deps.sh installs it)")
            self.skipTest("needs strace on x86_64")
        numbers = {"pwrite64": 18, "fdatasync": 75}
        for call, when in (("pwrite64", 5), ("fdatasync", 1)):
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(call=call, when=when, signal=sig.name):
                    image = os.path.join(self.root, f"{call}{when}{sig.name}.img")
                    mkfs(image, 16, 40000, 8)
                    self.own(image)
                    made = self.sources([3 * 1024 * 1024], prefix=sig.name[3:].lower())
                    (_, entry), = made
                    # A sanitized build's leak check cannot run under strace.
                    path, argv = self.command("quendral", [os.path.basename(entry["path"]), "A:"],
                                              {"SPACEWISE_A": image,
                                               "ASAN_OPTIONS": "detect_leaks=0"})
                    copy = argv[-3]
                    traced = ["-f", "-qq", "-o", "/dev/null", "-P", image, "-e", f"trace={call}",
                              "-e", f"inject={call}:delay_enter=1000000:when={when}", "--", path]
                    terminal = {}

                    def started(master):
                        terminal["fd"] = os.dup(master)
                        terminal["before"] = termios.tcgetattr(master)
                        threading.Thread(target=signal_when_stalled,
                                         args=(copy, numbers[call], sig, terminal),
                                         daemon=True).start()

                    try:
                        result = drive(strace, traced + argv, self.src, None, [], timeout=60,
                                       on_start=started)
                        terminal["after"] = termios.tcgetattr(terminal["fd"])
                    finally:
                        os.close(terminal["fd"])
                    self.assertTrue(terminal.get("sent"), result.transcript)
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertEqual(terminal["after"], terminal["before"])
                    self.assertClean(image)
                    self.assertEqual(read_image(image), {})
                    with open(entry["path"], "rb") as f:
                        self.assertEqual(f.read(), entry["data"])
                    os.unlink(entry["path"])


def running(exe):
    """The id of a process running `exe`, None when there is none."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                return int(pid)
        except OSError:
            pass
    return None


def signal_when_stalled(exe, number, sig, seen):
    """Sends `sig` to the process running `exe` once it has been held at the
    entry of system call `number` for 0.2 s (the stop at an ordinary call
    ends at once), and records in `seen` that it did."""
    pid = None
    held = 0
    deadline = time.monotonic() + 30
    while held < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
        pid = pid or running(exe)
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/syscall") as f:
                current = f.read().split()[0]
        except (OSError, IndexError):
            held = 0
            continue
        held = held + 1 if state == "t" and current == str(number) else 0
    if held >= 20:
        os.kill(pid, sig)
        seen["sent"] = True


class NotReady(FatWorkspace):
    def test_drives_that_are_not_ready(self):
        garbage = os.path.join(self.images, "garbage.img")
        with open(garbage, "wb") as f:
            f.write(random.Random(1).randbytes(1474560))
        self.own(garbage)
        cases = [("unmapped", {}),
                 ("not a FAT volume", {"SPACEWISE_A": garbage}),
                 ("directory missing", {"SPACEWISE_A": os.path.join(self.root, "no", "d.img")}),
                 ("bad size", {"SPACEWISE_A": os.path.join(self.images, "x.img,1000")}),
                 ("only B: mapped", {"SPACEWISE_B": os.path.join(self.images, "b.img")})]
        path, data, _ = self.make_file("keep.txt", 10)
        for label, env in cases:
            with self.subTest(label):
                result = self.run_fat("quendral", [path, "A:"], env)
                self.assertEqual(result.code, 1)
                self.assertTrue(result.transcript.endswith(
                    "\nQUENDRAL: error reading drive information"), result.transcript)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(os.path.join(self.images, "x.img")))

    def test_drive_b_and_a_single_image_read_afresh(self):
        image = os.path.join(self.images, "B.IMG")
        made = self.sources([500000, 600000, 700000])
        taken = []

        def swap(n):
            # The disk is taken out at the prompt: the drive must see the new one.
            os.rename(image, image + f".{n}")
            taken.append(image + f".{n}")

        result = self.run_fat("quendral", ["*.*", "b:"], {"SPACEWISE_B": f"{image},720"},
                              on_prompt=swap)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("Please insert a new disk in drive B:\n", result.transcript)
        every = {}
        for disk in taken + [image]:
            self.assertClean(disk)
            every.update(read_image(disk))
        self.assertEqual(every, {e["target"]: (e["data"], e["stamp"]) for _, e in made})


class BlockDevices(FatWorkspace):
    def test_a_block_device_as_drive_a(self):
        if not self.as_root and os.environ.get("CI") != "true":
            self.skipTest("loop devices need root")
        image = os.path.join(self.root, "usb.img")
        mkfs(image, 12, 1440)
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True,
                              text=True, check=True).stdout.strip()
        owner = os.stat(loop)
        try:
            os.chown(loop, NOBODY, NOBODY)  # the user the floppy drive is given to
            made = self.sources([100000, 2000, 0, 70000])
            result = self.run_fat("quendral", ["*.*", "A:"], {"SPACEWISE_A": loop})
            self.assertEqual(result.code, 0, result.transcript)
            self.assertIn("Disk in drive A: has 1457664 bytes free.\n", result.transcript)
        finally:
            os.chown(loop, owner.st_uid, owner.st_gid)
            subprocess.run(["losetup", "-d", loop], check=True)
        self.assertImage(image, {e["target"]: (e["data"], e["stamp"]) for _, e in made})


class Sources(FatWorkspace):
    def test_sources_on_a_fat_drive(self):
        image = os.path.join(self.images, "SRC.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        files = {}
        for name, size, attr in (("plain.txt", 100, None), ("ro.txt", 200, "+r"),
                                 ("hid.txt", 300, "+h"), ("sys.txt", 400, "+s")):
            path, data, stamp = self.make_file(name, size, directory=self.root)
            mtools("mcopy", "-m", "-i", image, path, "::/")
            if attr:
                mtools("mattrib", "-i", image, attr, f"::/{name}")
            files[name] = (data, dos_stamp_ns(stamp))
        dest = os.path.join(self.root, "out")
        os.mkdir(dest)
        self.own(dest)
        result = self.run_fat("quendral", ["a:\\*.*", dest], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(sorted(os.listdir(dest)), ["PLAIN.TXT", "RO.TXT"])
        for name in ("plain.txt", "ro.txt"):
            with open(os.path.join(dest, name.upper()), "rb") as f:
                self.assertEqual(f.read(), files[name][0])
            self.assertEqual(os.stat(os.path.join(dest, name.upper())).st_mtime_ns,
                             files[name][1])
        left = read_image(image)
        self.assertEqual(sorted(left), ["hid.txt", "ro.txt", "sys.txt"])
        self.assertClean(image)


class KillAnywhere(FatWorkspace):
    def trial(self, index, delay):
        """One move over a fresh series, killed after `delay` seconds.
        Returns the problems found and how long the program ran."""
        rng = random.Random(index)
        work = tempfile.mkdtemp(prefix=f"qd-kill{index}-", dir=self.root)
        src = os.path.join(work, "src")
        images = os.path.join(work, "disks")
        os.makedirs(src)
        os.makedirs(images)
        for path in (work, src, images):
            self.own(path)
        made = {}
        for i in range(20):
            size = rng.choice([0, 1, 600, 5000, 40000, 90000, 150000, 250000])
            data = rng.randbytes(size)
            path = os.path.join(src, f"k{i}.bin")
            with open(path, "wb") as f:
                f.write(data)
            self.own(path)
            made[f"K{i}.BIN"] = (path, data)
        path, argv = self.command("quendral", ["*.*", "A:"],
                                  {"SPACEWISE_A": os.path.join(images, "D##.IMG,360")})
        started = time.monotonic()
        result = drive(path, argv, src, None, [], timeout=60, kill_after=delay)
        ran = time.monotonic() - started
        killed = result.code == -signal.SIGKILL
        problems = []
        on_disks = {}
        for name in sorted(os.listdir(images)):
            image = os.path.join(images, name)
            if name.startswith("."):
                # An image being made when the kill came is an unnamed file:
                # nothing of it may stay behind.
                problems.append(f"{name}: a half-made image was left behind")
                continue
            complaints = fsck_complaints(image)
            if complaints:
                problems.append(f"{name}: fsck.fat: {complaints}")
                continue
            try:
                attrs = image_attributes(image)
                files = read_image(image)
            except subprocess.CalledProcessError as e:
                problems.append(f"{name}: mtools cannot read it: {e.stderr.strip()}")
                continue
            for target, (data, _) in files.items():
                if "H" in attrs.get(target, ""):
                    continue  # an unfinished temporary entry
                if target not in made:
                    problems.append(f"{name}: unexpected file {target}")
                elif data != made[target][1]:
                    problems.append(f"{name}: {target} is not complete ({len(data)} bytes)")
                on_disks[target] = True
        for target, (path, data) in made.items():
            if os.path.exists(path):
                with open(path, "rb") as f:
                    if f.read() != data:
                        problems.append(f"source {target} changed")
            elif target not in on_disks:
                problems.append(f"{target} is gone from its source and every disk")
        shutil.rmtree(work, ignore_errors=True)
        return problems, ran, killed

    def test_sigkill_at_random_moments(self):
        workers = max(2, min(8, os.cpu_count() or 2))
        rng = random.Random(20261222)
        failures = []
        cut = 0
        tried = 0
        # The kills are spread over the length of a whole run made side by
        # side with others, as the trials run. The machine's load can change
        # that length while the trials go on, so a round that placed too few
        # kills within the run is followed by another, timed afresh.
        for _ in range(4):
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                wholes = list(pool.map(self.trial, range(-1 - tried, -1 - tried - workers, -1),
                                       [1000] * workers))
            for problems, _, _ in wholes:
                self.assertEqual(problems, [])
            length = min(ran for _, ran, _ in wholes)
            delays = [rng.uniform(0, length) for _ in range(KILLS)]
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                trials = pool.map(self.trial, range(tried, tried + KILLS), delays)
                for index, (problems, _, killed) in enumerate(trials):
                    cut += killed
                    if problems:
                        failures.append(f"trial {tried + index} (kill after "
                                        f"{delays[index]:.3f} s): " + "; ".join(problems))
            tried += KILLS
            if cut > KILLS // 4:
                break
        self.assertEqual(failures, [])
        self.assertGreater(cut, KILLS // 4, "too few kills came while the run went on")
        print(f"\n{tried} SIGKILLs over image series ({cut} during the run, a whole run "
              f"{length:.2f} s), each image checked by fsck.fat and mtools, nothing lost")


if __name__ == "__main__":
    import unittest
    unittest.main()
