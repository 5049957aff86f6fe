"""What the mover promises on every disk: a copy never replaces a name, the
mover deletes only the file it copied, a copy is the whole file with its time
and permission bits, files of 4 GiB are refused, and a disk that fills early
is finished. Races are made deterministic by stalling the program at one
system call (strace's fault injection) while the test changes the world."""

import glob
import os
import re
import signal
import stat
import subprocess
import threading
import time
import unittest

from harness import (BUILD, PAGE, DriveError, Workspace, drive, mount_tmpfs, program, snapshot,
                     umount)

TEMP = re.compile(r"^\.qd-.*\.tmp$")
FAULTFS = os.path.abspath(os.path.join(BUILD, "faultfs"))


def stalled(name, call, seconds=1.5, when="1", path=None):
    """The command line of `name` run under strace, stalled for `seconds`
    before its `when`-th call of `call` (of those on `path`, when given)."""
    args = ["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E",
            "ASAN_OPTIONS=detect_leaks=0", "-e", f"trace={call}",
            "-e", f"inject={call}:delay_enter={int(seconds * 1e6)}:when={when}"]
    if path:
        args += ["-P", path]
    else:
        args += ["--seccomp-bpf"]
    return args + [program(name)]


class FaultFs:
    """faultfs with `options` showing `backing` at `mountpoint`."""

    def __init__(self, backing, mountpoint, options):
        os.makedirs(backing, exist_ok=True)
        os.makedirs(mountpoint, exist_ok=True)
        self.mountpoint = mountpoint
        self.proc = subprocess.Popen([FAULTFS] + list(options) + [backing, mountpoint],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            if os.path.ismount(mountpoint):
                return
            time.sleep(0.01)
        self.proc.kill()
        raise RuntimeError("faultfs did not mount")

    def close(self):
        subprocess.run(["umount", self.mountpoint], check=False)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Promise(Workspace):
    def setUp(self):
        super().setUp()
        self.mounts = []

    def tearDown(self):
        for fs in reversed(self.mounts):
            fs.close()
        super().tearDown()

    def faultfs(self, name, options):
        if not os.path.exists(FAULTFS):
            if os.environ.get("CI") == "true":
                self.fail("faultfs was not built (libfuse3-dev missing)")
            self.skipTest("faultfs was not built (no libfuse3)")
        if not os.path.exists("/dev/fuse"):
            if os.environ.get("CI") == "true":
                self.fail("no /dev/fuse")
            self.skipTest("no /dev/fuse")
        fs = FaultFs(os.path.join(self.root, name + "-backing"), os.path.join(self.root, name),
                     options)
        self.mounts.append(fs)
        return fs.mountpoint

    def run_cmd(self, cmd, args, disks=(64,), mnt=True, **kw):
        try:
            return drive(cmd[0], cmd[1:] + list(args), self.root, self.mnt if mnt else None,
                         list(disks), timeout=60, **kw)
        except DriveError as e:
            self.fail(str(e))

    def assertNoTemp(self, directory):
        names = os.listdir(directory)
        self.assertFalse([n for n in names if TEMP.match(n)], f"temporary files in {names}")

    def assertSource(self, path, data):
        self.assertTrue(os.path.exists(path), f"{path} was deleted")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data, f"source {path}")


def copies_in_progress(directory):
    """The permission bits of the copies being written in `directory`: named
    temporary files, and unnamed ones as the processes writing them hold
    them open."""
    found = {}
    for name in os.listdir(directory):
        if TEMP.match(name):
            st = os.stat(os.path.join(directory, name))
            found[st.st_ino] = stat.S_IMODE(st.st_mode)
    for held in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if not os.readlink(held).startswith(os.path.join(directory, "#")):
                continue
            st = os.stat(held)
        except OSError:
            continue
        found[st.st_ino] = stat.S_IMODE(st.st_mode)
    return list(found.values())


def when_begun(action, after=0.5):
    """An output watcher that runs `action` once, `after` seconds after the
    first per-file line was begun: a small file's copy is written by then,
    and the program stands stalled before its commit or in it."""
    started = []

    def watch(chunk):
        if not started and b"(" in chunk:
            started.append(threading.Timer(after, action))
            started[0].start()

    watch.timers = started
    return watch


def when_written(action):
    """An output watcher that runs `action` once, as soon as the per-file line
    is complete: the copy stands under its name, and its source is still
    there."""
    done = []
    seen = bytearray()

    def watch(chunk):
        seen.extend(chunk)
        if not done and b"bytes free\r\n" in seen:
            done.append(True)
            action()

    return watch


class NeverReplaced(Promise):
    def test_a_name_that_appears_before_the_rename_is_never_replaced(self):
        """Stalled before it is named (in the sync of its data), the copy
        finds its name taken."""

        def a_file(path):
            with open(path, "wb") as f:
                f.write(b"theirs")

        def a_directory(path):
            os.mkdir(path)

        linked = os.path.join(self.root, "linked")
        with open(linked, "wb") as f:
            f.write(b"theirs")

        def a_link(path):
            os.symlink(linked, path)

        cases = [  # label, program, medium options (None: tmpfs), source name, name taken
            ("a file", "quendral", None, "a.txt", "A.TXT", a_file),
            ("a file, copier", "quistral", None, "a.txt", "A.TXT", a_file),
            ("a directory", "quendral", None, "a.txt", "A.TXT", a_directory),
            ("a link", "quendral", None, "a.txt", "A.TXT", a_link),
            ("a non-ASCII case twin on a medium that folds case", "quendral", ["--fold-case"],
             "\u00e9t\u00e9.txt", "\u00c9T\u00c9.TXT", a_file),
            ("a file on a medium that takes no rename flags", "quendral", ["--no-rename-flags"],
             "a.txt", "A.TXT", a_file),
        ]
        for label, name, options, source, taken, make in cases:
            with self.subTest(label):
                dest = self.mnt if options is None else self.faultfs(f"m{len(self.mounts)}",
                                                                     options)
                path, data, _ = self.make_file(source, 5000)
                watch = when_begun(lambda: make(os.path.join(dest, taken)))
                result = self.run_cmd(stalled(name, "syncfs"), [path, dest],
                                      mnt=options is None, on_output=watch)
                watch.timers[0].join()
                self.assertEqual(result.code, 1, result.transcript)
                self.assertTrue(result.transcript.endswith("\nError writing file.\n"),
                                result.transcript)
                self.assertSource(path, data)
                if options is not None:
                    taken_path = os.path.join(dest, taken)
                    self.assertTrue(os.path.lexists(taken_path))
                    self.assertNoTemp(dest)
                    entries = os.listdir(dest)
                    self.assertEqual(len(entries), 1, entries)
                    if make is a_file:
                        with open(taken_path, "rb") as f:
                            self.assertEqual(f.read(), b"theirs")
                else:
                    disk = result.disks[0]
                    self.assertEqual([n for n in disk if TEMP.match(n)], [])
                    if make in (a_file, a_link):
                        self.assertEqual(disk[taken][0], b"theirs")
                os.unlink(path)

    def test_two_runs_into_one_directory_never_overwrite_each_other(self):
        mount_tmpfs(self.mnt, 64)
        try:
            first_dir = os.path.join(self.root, "one")
            second_dir = os.path.join(self.root, "two")
            os.makedirs(first_dir)
            os.makedirs(second_dir)
            first, first_data, _ = self.make_file("x.txt", 7000, directory=first_dir)
            second, second_data, second_stamp = self.make_file("x.txt", 9000,
                                                               directory=second_dir)
            results = {}

            def second_run():
                results["second"] = drive(program("quendral"), [second, self.mnt], self.root,
                                          None, [], timeout=30)

            # The second run copies and names its x.txt while the first waits
            # before it names its copy.
            watch = when_begun(second_run, after=0.3)
            results["first"] = drive(stalled("quendral", "syncfs", seconds=2.5)[0],
                                     stalled("quendral", "syncfs", seconds=2.5)[1:] +
                                     [first, self.mnt], self.root, None, [], timeout=30,
                                     on_output=watch)
            watch.timers[0].join()
            self.assertEqual(results["second"].code, 0, results["second"].transcript)
            self.assertEqual(results["first"].code, 1, results["first"].transcript)
            self.assertTrue(results["first"].transcript.endswith("\nError writing file.\n"))
            self.assertEqual(snapshot(self.mnt), {"X.TXT": (second_data, second_stamp)})
            self.assertSource(first, first_data)
            self.assertFalse(os.path.exists(second))
        finally:
            umount(self.mnt)


class OnlyWhatWasCopied(Promise):
    def test_the_mover_deletes_only_the_file_it_copied(self):
        """Stalled after the rename and before the deletion, the source's
        name is made to name something else."""
        src = self.src

        def editor_save(path):
            with open(path + ".new", "wb") as f:
                f.write(b"the new version")
            os.rename(path + ".new", path)

        def append(path):
            with open(path, "ab") as f:
                f.write(b"a new line\n")

        def rename_away(path):
            os.rename(path, os.path.join(src, "moved.txt"))

        def swap_directory(path):
            sub = os.path.dirname(path)
            os.rename(sub, sub + ".old")
            os.symlink(os.path.join(src, "other"), sub)

        # The changes of the file come before its name is checked (while the
        # sync of its name stalls); the swap of its directory comes even as
        # the deletion starts, after the check.
        check = "syncfs"
        deletion = "unlink,unlinkat"
        cases = [  # label, change, stalled call, exit code, message
            ("replaced by an editor's save", editor_save, check, 1, "\nError reading file.\n"),
            ("appended to", append, check, 1, "\nError reading file.\n"),
            ("renamed away beside its case twin", rename_away, check, 1,
             "\nError reading file.\n"),
            # Before or after the check, as it happens: the mover keeps the file
            # (quietly when the check came first) and never deletes the twin.
            ("renamed away as its deletion starts", rename_away, deletion, None,
             "\nError reading file.\n"),
            ("its directory swapped for a link", swap_directory, deletion, 0, None),
        ]
        for label, change, call, code, message in cases:
            with self.subTest(label):
                for leftover in ("sub", "sub.old", "other", "moved.txt"):
                    subprocess.run(["rm", "-rf", os.path.join(src, leftover)])
                os.makedirs(os.path.join(src, "sub"), exist_ok=True)
                os.makedirs(os.path.join(src, "other"), exist_ok=True)
                path, data, _ = self.make_file("notes.txt", 6000,
                                               directory=os.path.join(src, "sub"))
                twin, twin_data, _ = self.make_file("NOTES.TXT", 300,
                                                    directory=os.path.join(src, "sub"))
                victim, victim_data, _ = self.make_file("notes.txt", 400,
                                                        directory=os.path.join(src, "other"))
                expected = {}

                def act():
                    change(path)
                    for p in (path, twin, victim, os.path.join(src, "moved.txt"),
                              os.path.join(src, "sub.old", "notes.txt")):
                        if os.path.lexists(p) and os.path.isfile(p):
                            with open(p, "rb") as f:
                                expected[p] = f.read()

                if call == check:
                    watch = when_begun(act)
                    command = stalled("quendral", call, when="2")
                else:
                    watch = when_written(act)
                    command = stalled("quendral", call)
                result = self.run_cmd(command, [path, self.mnt], on_output=watch)
                for timer in getattr(watch, "timers", []):
                    timer.join()
                if code is not None:
                    self.assertEqual(result.code, code, result.transcript)
                if message and result.code != 0:
                    self.assertTrue(result.transcript.endswith(message), result.transcript)
                self.assertEqual(result.disks[0]["NOTES.TXT"][0], data)  # the copy is whole
                for p, content in expected.items():
                    if label == "its directory swapped for a link" and p.endswith(
                            os.path.join("sub.old", "notes.txt")):
                        self.assertFalse(os.path.exists(p))  # the file copied, where it went
                        continue
                    self.assertSource(p, content)
                self.assertSource(victim, victim_data)
                self.assertSource(twin if label != "its directory swapped for a link" else
                                  os.path.join(src, "sub.old", "NOTES.TXT"), twin_data)


class WholeFile(Promise):
    def test_a_source_with_more_bytes_than_its_size_is_refused(self):
        lying = self.faultfs("lying", ["--under-report=100"])
        with open(os.path.join(lying, "under.bin"), "wb") as f:
            f.write(os.urandom(5000))
        cases = [  # label, program, source, kept
            ("/proc/version, copier", "quistral", "/proc/version", True),
            ("/proc/version, mover", "quendral", "/proc/version", True),
            ("a medium that reports less than it holds", "quendral",
             os.path.join(lying, "under.bin"), True),
        ]
        for label, name, source, kept in cases:
            with self.subTest(label):
                with open(source, "rb") as f:
                    before = f.read()
                result = self.run_cmd([program(name)], [source, self.mnt])
                self.assertEqual(result.code, 1, result.transcript)
                self.assertTrue(result.transcript.endswith("\nError reading file.\n"),
                                result.transcript)
                self.assertEqual(result.disks[0], {})
                self.assertSource(source, before)


class TimeAndMode(Promise):
    def test_a_time_that_does_not_hold_keeps_the_source(self):
        for label, options in (("the medium refuses the time", ["--fail-utimens"]),
                               ("the medium keeps another time", ["--skew-utimens"])):
            with self.subTest(label):
                dest = self.faultfs(f"t{len(self.mounts)}", options)
                path, data, _ = self.make_file("dated.txt", 3000)
                result = self.run_cmd([program("quendral")], [path, dest], mnt=False)
                self.assertEqual(result.code, 1, result.transcript)
                self.assertTrue(result.transcript.endswith("\nError writing file.\n"),
                                result.transcript)
                self.assertSource(path, data)
                self.assertEqual(os.listdir(dest), [])
                os.unlink(path)

    def test_copies_keep_the_permission_bits(self):
        modes = [0o600, 0o755, 0o640, 0o4755, 0o2750, 0o1777, 0o444]
        made = {}
        for i, mode in enumerate(modes):
            path, _, _ = self.make_file(f"p{i}.bin", 100 + i, mode=mode)
            made[f"P{i}.BIN"] = (path, mode)
        mount_tmpfs(self.mnt, 64)
        try:
            result = drive(program("quendral"), [p for p, _ in made.values()] + [self.mnt],
                           self.root, None, [], timeout=30)
            self.assertEqual(result.code, 0, result.transcript)
            for name, (path, mode) in made.items():
                got = stat.S_IMODE(os.stat(os.path.join(self.mnt, name)).st_mode)
                self.assertEqual(got, mode & 0o777, f"{name}: {oct(got)} for {oct(mode)}")
                # A read-only source is kept, as DOS kept it.
                self.assertEqual(os.path.exists(path), mode & 0o200 == 0, name)
        finally:
            umount(self.mnt)

    def test_the_copy_in_progress_is_private(self):
        path, _, _ = self.make_file("secret.key", 20000, mode=0o644)
        seen = []

        def look():
            # Stalled before the copy takes the source's mode.
            for _ in range(100):
                modes = copies_in_progress(self.mnt)
                if modes:
                    seen.extend(modes)
                    return
                time.sleep(0.01)

        watched = bytearray()

        def watch(chunk):
            watched.extend(chunk)
            if not seen and b"(" in watched:
                look()

        result = self.run_cmd(stalled("quendral", "fchmod"), [path, self.mnt], on_output=watch)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(seen, [0o600])

    def test_the_temporary_file_goes_whatever_the_umask(self):
        path, data, _ = self.make_file("grows.bin", 50000)

        def grow():
            with open(path, "ab") as f:
                f.write(b"more")

        watched = bytearray()
        grown = []

        def watch(chunk):
            watched.extend(chunk)
            if b"(" in watched and not grown:
                grown.append(True)
                grow()

        # The first read of the source stalls while the source grows.
        inner = stalled("quendral", "read", seconds=1, path=path)
        cmd = ["/bin/sh", "-c", 'umask 222; exec "$@"', "sh"] + inner
        result = self.run_cmd(cmd, [path, self.mnt], on_output=watch)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertTrue(result.transcript.endswith("\nError reading file.\n"), result.transcript)
        self.assertEqual(result.disks[0], {}, "the read-only temporary file is left")
        self.assertSource(path, data + b"more")


class Batches(Promise):
    def test_a_signal_removes_every_copy_of_the_batch_in_progress(self):
        made = {}
        for i in range(40):
            path, data, _ = self.make_file(f"s{i:02d}.bin", 2000 + i)
            made[path] = data
        big, big_data, _ = self.make_file("zbig.bin", 40 * 1024 * 1024)
        made[big] = big_data
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                # The small files wait in the batch while the large one is
                # copied: the signal comes at its fifth read.
                traced = ["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E",
                          "ASAN_OPTIONS=detect_leaks=0", "-P", big, "-e", "trace=read", "-e",
                          f"inject=read:signal={sig.name}:when=5", program("quendral")]
                result = self.run_cmd(traced, list(made) + [self.mnt], disks=[20000])
                self.assertEqual(result.code, 1, result.transcript)
                self.assertEqual(result.disks[0], {}, "copies of the batch are left")
                for path, data in made.items():
                    self.assertSource(path, data)


class Admission(Promise):
    def test_files_of_four_gibibytes_or_more_are_refused(self):
        big = os.path.join(self.src, "big.img")
        with open(big, "wb") as f:
            f.truncate(4 * 1024 ** 3 + 1)  # sparse: no space taken
        small, small_data, small_stamp = self.make_file("small.txt", 1000)
        result = self.run_cmd([program("quendral")], [big, small, self.mnt])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn(f"File {big.upper()} is too large; removing from copy list.\n",
                      result.transcript)
        self.assertEqual(result.disks[0], {"SMALL.TXT": (small_data, small_stamp)})
        self.assertEqual(os.path.getsize(big), 4 * 1024 ** 3 + 1)
        self.assertFalse(os.path.exists(small))


class FullDisk(Promise):
    def run_on_disks(self, made, disks):
        """Disks are (pages, inodes) tmpfs volumes, each put in at a prompt."""
        disks = list(disks)
        taken = []

        def mount(pages, inodes):
            os.makedirs(self.mnt, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o",
                            f"size={pages * PAGE},nr_inodes={inodes},mode=0755", "tmpfs",
                            self.mnt], check=True)

        def next_disk(n):
            taken.append(snapshot(self.mnt))
            umount(self.mnt)
            mount(*disks.pop(0))

        mount(*disks.pop(0))
        try:
            result = drive(program("quendral"), [p for p, _ in made.values()] + [self.mnt],
                           self.root, None, [], timeout=30, on_prompt=next_disk)
            taken.append(snapshot(self.mnt))
        finally:
            umount(self.mnt)
        return result, taken

    def test_a_disk_that_fills_early_is_finished(self):
        made = {}
        for i in range(5):
            path, data, _ = self.make_file(f"f{i}.txt", 1000 + i)
            made[f"F{i}.TXT"] = (path, data)
        # Three files fill the first disk's inodes (its root takes one).
        result, disks = self.run_on_disks(made, [(100, 4), (100, 100)])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("   \nDisk in drive C: is full.\n\nPlease insert a new disk", result.transcript)
        self.assertEqual(len(disks[0]), 3)
        self.assertEqual(len(disks[1]), 2)
        for name, (path, data) in made.items():
            on = [d for d in disks if name in d]
            self.assertEqual(len(on), 1, name)
            self.assertEqual(on[0][name][0], data)
            self.assertFalse(os.path.exists(path))

    def test_a_disk_that_takes_no_file_ends_the_run(self):
        path, data, _ = self.make_file("f.txt", 1000)
        result, disks = self.run_on_disks({"F.TXT": (path, data)}, [(100, 1)])
        self.assertEqual(result.code, 1, result.transcript)
        self.assertTrue(result.transcript.endswith(
            "\nDisk in drive C: is full.\nQUENDRAL: Not enough space to copy a file.\n"),
            result.transcript)
        self.assertEqual(disks[0], {})
        self.assertSource(path, data)


if __name__ == "__main__":
    unittest.main()
