"""Real media: ext2 and ext4 volumes on loop devices, used by root and by an
ordinary user, with the destination below the mount point; a later disk that
holds the user's own files; no disk in the drive at the prompt; volumes of
gigabytes; what the terminal shows and reads; the help options."""

import os
import pty
import random
import shutil
import signal
import subprocess
import termios
import time

from harness import (NOBODY, PAGE, PROMPT, DriveError, ExtVolume, Workspace, as_user, banner,
                     drive, loop_devices_problem, mount_tmpfs, program, prompt_text, umount)

NO_DISK = "There is no disk in drive C:\n"
_loop_problem = None


def statvfs_free(path):
    st = os.statvfs(path)
    return st.f_bavail


def fill_to(path, free_blocks, owner=None):
    """Leaves exactly `free_blocks` 1 KiB blocks free on the volume at
    `path`, with files of the user's own of at most 12 blocks each (no
    indirect block on ext2)."""
    n = 0
    while statvfs_free(path) > free_blocks:
        n += 1
        take = min(12, statvfs_free(path) - free_blocks)
        name = os.path.join(path, f"user{n:03d}.own")
        with open(name, "wb") as f:  # ext2 allocates as it writes
            f.write(b"u" * (take * 1024))
        if owner is not None:
            os.chown(name, owner, owner)
    assert statvfs_free(path) == free_blocks, (statvfs_free(path), free_blocks)


class Media(Workspace):
    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)  # the ordinary user goes through it

    def run_program(self, name, args, disks, answers=(), cwd=None, timeout=60, mount=True,
                    prefix=(), **more):
        """As Workspace.run_program; with a `prefix` (another user) the program
        runs from a copy in the test's own directory, which every user can
        reach whatever the build directory's permissions."""
        path = program(name)
        if prefix:
            copy = os.path.join(self.root, "bin", name)
            if not os.path.exists(copy):
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                shutil.copy2(path, copy)
            path = copy
        try:
            return drive(path, args, cwd or self.root, self.mnt if mount else None, disks,
                         answers, timeout=timeout, prefix=prefix, **more)
        except DriveError as e:
            self.fail(str(e))

    def need_loop(self):
        global _loop_problem
        if _loop_problem is None:
            _loop_problem = loop_devices_problem() or ""
        if _loop_problem:
            if os.environ.get("CI") == "true":
                self.fail(f"loop devices cannot be had: {_loop_problem}")
            self.skipTest(f"loop devices cannot be had: {_loop_problem}")

    def image(self, n, **options):
        return ExtVolume(os.path.join(self.root, f"disk{n}.img"), **options)

    def sources(self, sizes, owner=None, prefix="f"):
        """Sources f01.dat ... of the given sizes: target name -> (path, data, stamp)."""
        made = {}
        if owner is not None:
            os.chown(self.src, owner, owner)
        for i, size in enumerate(sizes):
            path, data, stamp = self.make_file(f"{prefix}{i + 1:02d}.dat", size)
            if owner is not None:
                os.chown(path, owner, owner)
            made[os.path.basename(path).upper()] = (path, data, stamp)
        return made

    def assert_placed(self, result, made, under, mover=True, precision=1, kept=(), theirs=()):
        """Every source but `kept` on exactly one disk, below `under`, byte for
        byte with its time (at `precision` ns); its source gone with the mover;
        no other file of ours anywhere."""
        seen = {}
        for n, disk in enumerate(result.disks):
            for rel, (data, stamp) in disk.items():
                if rel.endswith(".own") or rel.startswith("lost+found"):
                    continue
                self.assertTrue(rel.startswith(under), f"{rel} on disk {n + 1} is not below {under}")
                name = os.path.basename(rel)
                if name in kept or name in theirs:
                    continue
                self.assertTrue(name in made, f"unexpected {rel} on disk {n + 1}")
                self.assertTrue(name not in seen, f"{name} on two disks")
                path, want, want_stamp = made[name]
                self.assertTrue(data == want, f"content of {rel}")
                self.assertEqual(stamp, want_stamp // precision * precision, f"time of {rel}")
                seen[name] = n
        for name, (path, data, _) in made.items():
            if name in kept:
                self.assertTrue(os.path.exists(path), f"refused source {path} is kept")
                continue
            self.assertTrue(name in seen, f"{name} was not placed")
            self.assertEqual(os.path.exists(path), not mover, path)
        return seen


class ExtSeries(Media):
    CASES = [
        # kind, image KiB, user. Sources of at most 12 KiB need no indirect
        # block on ext2, and a few dozen of them a disk keep each directory in
        # one block: the disks take exactly what their free blocks say.
        ("ext2", 160, None),
        ("ext2", 160, NOBODY),
        ("ext4", 400, None),
        ("ext4", 400, NOBODY),
    ]

    def test_series_with_the_destination_below_the_mount_point(self):
        self.need_loop()
        for kind, kib, user in self.CASES:
            with self.subTest(kind=kind, user=user):
                self.setUp_case()
                rng = random.Random(f"{kind}{user}")
                if kind == "ext2":
                    sizes = [rng.randint(1, 12 * 1024) for _ in range(45)] + [0, 1024, 12 * 1024]
                else:
                    sizes = [rng.randint(3 * 1024, 12 * 1024) for _ in range(110)] + [0, 4096]
                made = self.sources(sizes, owner=user)
                deep = os.path.join(self.mnt, "backup", "deep")

                def first(path):
                    os.makedirs(os.path.join(path, "backup", "deep"))
                    if user is not None:
                        os.chown(os.path.join(path, "backup"), user, user)
                        os.chown(os.path.join(path, "backup", "deep"), user, user)

                options = dict(kind=kind, kib=kib, inodes=64, owner=user, journal=False)
                disks = [self.image(1, prepare=first, **options)]
                disks += [self.image(n, **options) for n in range(2, 9)]
                args = [path for path, _, _ in made.values()] + [deep]
                result = self.run_program("quendral", args, disks,
                                          prefix=as_user(user) if user is not None else ())
                self.assertEqual(result.code, 0, result.transcript)
                self.assertNotIn("Error", result.transcript)
                self.assertGreaterEqual(len(result.disks), 3, result.transcript)
                self.assertEqual(result.transcript.count(prompt_text()), len(result.disks) - 1)
                # 128-byte inodes keep whole seconds; ext4 here keeps nanoseconds.
                self.assert_placed(result, made, "backup/deep/",
                                   precision=10**9 if kind == "ext2" else 1)
                if user is not None:
                    for disk in disks[:len(result.disks)]:
                        disk.mount(self.mnt)
                        st = os.stat(deep)
                        self.assertEqual((st.st_uid, st.st_gid), (user, user))
                        umount(self.mnt)

    def setUp_case(self):
        for name in os.listdir(self.src):
            os.unlink(os.path.join(self.src, name))


class LaterDisks(Media):
    def first_disk(self, user, free_blocks=12):
        """A disk with only `free_blocks` blocks free: the 12 KiB source alone fills it."""
        def prepare(path):
            fill_to(path, free_blocks, owner=user)
        return self.image(1, kib=400, inodes=64, owner=user, prepare=prepare)

    def test_a_later_disk_keeps_what_holds_a_target_name(self):
        self.need_loop()
        for user in (None, NOBODY):
            with self.subTest(user=user):
                for name in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, name))
                made = self.sources([12 * 1024, 1000, 1001, 1002, 1003], owner=user)

                def own(path):
                    with open(os.path.join(path, "f02.dat"), "wb") as f:
                        f.write(b"my own f02")
                    os.utime(os.path.join(path, "f02.dat"), ns=(10**18, 10**18))
                    os.mkdir(os.path.join(path, "F03.DAT"))
                    os.symlink("nowhere", os.path.join(path, "F04.DAT"))

                disks = [self.first_disk(user), self.image(2, kib=400, owner=user, prepare=own)]
                args = [path for path, _, _ in made.values()] + [self.mnt]
                result = self.run_program("quendral", args, disks,
                                          prefix=as_user(user) if user is not None else ())
                self.assertEqual(result.code, 0, result.transcript)
                for target in ("F02.DAT", "F03.DAT", "F04.DAT"):
                    self.assertIn(f"File {self.mnt.upper()}\\{target} already exists; "
                                  "removing from copy list.\n", result.transcript)
                self.assertEqual(result.disks[1]["f02.dat"], (b"my own f02", 10**18))
                self.assertNotIn("F02.DAT", result.disks[1])
                self.assert_placed(result, made, "", precision=10**9,
                                   kept=("F02.DAT", "F03.DAT", "F04.DAT"), theirs=("f02.dat",))
                disks[1].mount(self.mnt)
                try:
                    self.assertTrue(os.path.isdir(os.path.join(self.mnt, "F03.DAT")))
                    self.assertEqual(os.readlink(os.path.join(self.mnt, "F04.DAT")), "nowhere")
                finally:
                    umount(self.mnt)

    def test_no_disk_in_the_drive_at_the_prompt(self):
        self.need_loop()
        for user in (None, NOBODY):
            with self.subTest(user=user):
                for name in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, name))
                made = self.sources([12 * 1024, 3000], owner=user)
                # The key is pressed twice with nothing mounted, then the disk goes in.
                disks = [self.first_disk(user), None, None, self.image(3, kib=400, owner=user)]
                args = [path for path, _, _ in made.values()] + [self.mnt]
                result = self.run_program("quendral", args, disks,
                                          prefix=as_user(user) if user is not None else ())
                self.assertEqual(result.code, 0, result.transcript)
                self.assertIn(prompt_text() + "\n\n" + NO_DISK + prompt_text() + "\n\n" + NO_DISK
                              + prompt_text() + "\n\nDisk in drive C: has ", result.transcript)
                self.assertEqual(result.disks[1], {}, "nothing is written to the bare mount point")
                self.assertEqual(result.disks[2], {})
                self.assertEqual(os.listdir(self.mnt), [])
                self.assertIn("F02.DAT", result.disks[3])
                self.assert_placed(result, made, "", precision=10**9)

    # A disk whose file system takes more than the blocks counted (indirect
    # and extent blocks, a directory that grows, no inode left) is finished
    # and the next one asked for.
    def test_an_ordinary_users_floppy_sized_ext2_disks(self):
        self.need_loop()
        rng = random.Random(1440)
        made = self.sources([rng.randint(1, 300 * 1024) for _ in range(30)], owner=NOBODY)
        disks = [self.image(n, kib=1440, inodes=16, owner=NOBODY) for n in range(1, 12)]
        args = [path for path, _, _ in made.values()] + [self.mnt]
        result = self.run_program("quendral", args, disks, prefix=as_user())
        self.assertEqual(result.code, 0, result.transcript)
        self.assert_placed(result, made, "", precision=10**9)

    def test_many_small_files_on_journalled_ext4_disks(self):
        self.need_loop()
        rng = random.Random(4995)
        made = self.sources([rng.randint(1, 64 * 1024) for _ in range(300)])
        disks = [self.image(n, kind="ext4", kib=4096, inodes=128) for n in range(1, 12)]
        args = [path for path, _, _ in made.values()] + [self.mnt]
        result = self.run_program("quendral", args, disks, timeout=120)
        self.assertEqual(result.code, 0, result.transcript)
        self.assert_placed(result, made, "")


class LargeVolumes(Media):
    def setUp(self):
        super().setUp()
        mount_tmpfs(self.src, 4 * 1024**3 // PAGE)  # sparse sources take no memory

    def tearDown(self):
        while os.path.ismount(self.src):
            subprocess.run(["umount", "-l", self.src])
        super().tearDown()

    def test_three_gib_volume_takes_a_file_of_one_and_a_half_gb(self):
        big = os.path.join(self.src, "big.img")
        size = 1_500_000_000
        with open(big, "wb") as f:
            f.truncate(size)
        big_stamp = self.stamp
        os.utime(big, ns=(big_stamp, big_stamp))
        small, data, stamp = self.make_file("small.txt", 5000)
        # Mounted here rather than by the harness, whose snapshot would hold
        # the whole copy in memory.
        mount_tmpfs(self.mnt, 3 * 1024**3 // PAGE)
        result = drive(program("quistral"), [big, small, self.mnt], self.root, None, [],
                       timeout=120)
        self.assertEqual(result.code, 0, result.transcript)
        # 786,432 pages of 4 KiB are planned as 24,576 clusters of 128 KiB.
        self.assertIn("Disk in drive C: has 3221225472 bytes free.\n", result.transcript)
        self.assertEqual(sorted(os.listdir(self.mnt)), ["BIG.IMG", "SMALL.TXT"])
        copy = os.path.join(self.mnt, "BIG.IMG")
        self.assertEqual(os.stat(copy).st_mtime_ns, big_stamp)
        self.assertEqual(os.path.getsize(copy), size)
        zeros = bytes(1 << 24)
        with open(copy, "rb") as f:
            while chunk := f.read(len(zeros)):
                self.assertEqual(chunk, zeros[:len(chunk)])
        with open(os.path.join(self.mnt, "SMALL.TXT"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(os.path.join(self.mnt, "SMALL.TXT")).st_mtime_ns, stamp)
        umount(self.mnt)

    def test_byte_figures_beyond_four_gib(self):
        small, data, stamp = self.make_file("small.txt", 5000)
        result = self.run_program("quistral", [small, self.mnt], [6 * 1024**3 // PAGE])
        self.assertEqual(result.code, 0, result.transcript)
        # 1,572,864 pages: 24,576 clusters of 256 KiB; one page used leaves 24,575.
        self.assertIn("Disk in drive C: has 6442450944 bytes free.\n", result.transcript)
        self.assertIn(f"{small.upper():<45}(  5000)   C:6442188800 bytes free\n",
                      result.transcript)


class Terminal(Media):
    def test_control_characters_in_names_reach_the_terminal_as_question_marks(self):
        made = self.sources([100, 200])
        odd = os.path.join(self.src, "e\x1b[31mx.dat")
        with open(odd, "wb") as f:
            f.write(b"odd")
        missing = os.path.join(self.src, "gone\x07\x7f.dat")
        result = self.run_program("quistral", [odd, missing] + [p for p, _, _ in made.values()]
                                  + [self.mnt], [64])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn(odd.upper().replace("\x1b", "?"), result.transcript)
        shown = missing.upper().replace("\x07", "?").replace("\x7f", "?")
        self.assertIn(f"File {shown} does not exist", result.transcript)
        for c in ("\x1b", "\x07", "\x7f"):
            self.assertNotIn(c, result.transcript)
        self.assertEqual(result.disks[0]["E\x1b[31MX.DAT"][0], b"odd")  # the name itself is kept

    def test_a_key_typed_before_the_prompt_does_not_answer_it(self):
        made = self.sources([3 * PAGE, 3 * PAGE + 1])
        seen = bytearray()
        typed = []
        terminal = {}
        held = []

        def on_start(master):
            terminal["master"] = master

        def on_output(chunk):
            seen.extend(chunk)
            # The first file is on the disk: a key typed now, while the volume
            # is synced before the prompt, must not answer it.
            if not typed and b"bytes free" in seen and PROMPT not in seen:
                os.write(terminal["master"], b"\r")
                typed.append(True)

        def on_prompt(n):
            # Still waiting at the prompt, with the next disk in.
            at = len(seen)
            time.sleep(0.5)
            held.append(bytes(seen[at:]))

        log = os.path.join(self.root, "trace")
        # The sync before the prompt is held back, so the early key is there first.
        args = ["-f", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=syncfs",
                "-e", "inject=syncfs:delay_enter=800000", program("quendral")]
        result = drive("/usr/bin/strace", args + [p for p, _, _ in made.values()] + [self.mnt],
                       self.root, self.mnt, [3, 4], on_output=on_output, on_prompt=on_prompt,
                       on_start=on_start)
        self.assertTrue(typed)
        self.assertEqual(held, [b""], "the early key answered the prompt")
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(result.transcript.count(prompt_text()), 1)
        self.assert_placed(result, made, "")

    def test_quit_during_a_copy_and_at_the_prompt(self):
        mount_tmpfs(self.src, 200 * 1024 * 1024 // PAGE)
        try:
            path, data, _ = self.make_file("big.bin", 120 * 1024 * 1024)
            result = drive(program("quendral"), [path, self.mnt], self.root, self.mnt, [40000],
                           kill_when=b"(125829120)   ", kill_signal=signal.SIGQUIT)
            self.assertEqual(result.code, 1, result.transcript)
            self.assertEqual(result.disks[0], {}, "no temporary or partial file is left")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
            os.unlink(path)
            made = self.sources([3 * PAGE, 3 * PAGE + 1])
            master, slave = pty.openpty()
            before = termios.tcgetattr(slave)
            mount_tmpfs(self.mnt, 3)
            proc = subprocess.Popen([program("quendral")] + [p for p, _, _ in made.values()]
                                    + [self.mnt], stdin=slave, stdout=slave, stderr=slave,
                                    start_new_session=True)
            try:
                seen = b""
                while PROMPT not in seen:
                    seen += os.read(master, 4096)
                for _ in range(400):
                    if not termios.tcgetattr(master)[3] & termios.ICANON:
                        break
                    time.sleep(0.005)
                proc.send_signal(signal.SIGQUIT)
                self.assertEqual(proc.wait(timeout=10), 1)
                self.assertEqual(termios.tcgetattr(slave), before)
            finally:
                os.close(master)
                os.close(slave)
                umount(self.mnt)
            self.assertEqual(sum(os.path.exists(p) for p, _, _ in made.values()), 1)
        finally:
            while os.path.ismount(self.src):
                subprocess.run(["umount", "-l", self.src])


class Arguments(Media):
    def test_each_argument_means_what_was_typed(self):
        work = os.path.join(self.root, "work")
        os.makedirs(os.path.join(work, "D"))
        os.makedirs(os.path.join(work, "other"))
        with open(os.path.join(work, "d"), "wb") as f:
            f.write(b"file d")
        with open(os.path.join(work, "other", "x.txt"), "wb") as f:
            f.write(b"x text")
        result = self.run_program("quendral", ["d", "other/x.txt", "D"], [], cwd=work, mount=False)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(sorted(os.listdir(work)), ["D", "other"])
        self.assertEqual(sorted(os.listdir(os.path.join(work, "D"))), ["D", "X.TXT"])
        with open(os.path.join(work, "D", "X.TXT"), "rb") as f:
            self.assertEqual(f.read(), b"x text")
        with open(os.path.join(work, "D", "D"), "rb") as f:
            self.assertEqual(f.read(), b"file d")

    def test_help_options(self):
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        usage = self.run_program("quendral", [], [], cwd=work, mount=False).transcript
        self.assertIn("Usage:  QUENDRAL <source> [<destination>]", usage)
        for arg, want in (("--help", usage), ("-h", usage), ("/?", usage),
                          ("--version", banner("QUENDRAL"))):
            with self.subTest(arg=arg):
                result = self.run_program("quendral", [arg], [], cwd=work, mount=False)
                self.assertEqual((result.code, result.transcript), (0, want))
        with open(os.path.join(work, "--help"), "wb") as f:
            f.write(b"a file of that name")
        result = self.run_program("quendral", ["--help"], [], cwd=work, mount=False)
        self.assertEqual(result.code, 1)  # a source like any other, its own target
        self.assertEqual(result.transcript, banner("QUENDRAL")
                         + "File --HELP already exists; removing from copy list.\n")
