"""The mover must never lose a file: under kills, signals, faults and bad
input, every file stays complete at its source, at its target, or both."""

import os
import pty
import random
import re
import signal
import subprocess
import termios
import time

from harness import (PAGE, DriveError, Workspace, banner, drive, mount_tmpfs, program,
                     umount)

KILLS = int(os.environ.get("QD_KILLS", "200"))
TEMP = re.compile(r"^\.qd-.*\.tmp$")


class Safety(Workspace):
    def setUp(self):
        super().setUp()
        mount_tmpfs(self.src, 400 * 1024 * 1024 // PAGE)

    def tearDown(self):
        while os.path.ismount(self.src):
            subprocess.run(["umount", "-l", self.src])
        super().tearDown()

    def make_set(self, sizes):
        made = {}
        for i, size in enumerate(sizes):
            name = f"m{i:02d}.bin"
            path, data, _ = self.make_file(name, size)
            made[name.upper()] = (path, data)
        return made

    def assert_nothing_lost(self, made, disks):
        """Every file complete at its source or on some disk; nothing under a
        target name that is not complete."""
        on_disks = {}
        for disk in disks:
            for name, (data, _) in disk.items():
                if TEMP.match(name):
                    continue
                self.assertIn(name, made, f"unexpected file {name} on a disk")
                self.assertEqual(data, made[name][1], f"{name} on a disk is not complete")
                on_disks[name] = data
        for name, (path, data) in made.items():
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, f"source {path} changed")
            else:
                self.assertIn(name, on_disks, f"{name} is gone from its source and every disk")


class KillAnywhere(Safety):
    def test_sigkill_at_random_moments(self):
        rng = random.Random(20261222)
        sizes = [0, 1, 100, 4096, 4097, 30000, 70000, 200000, 350000, 600000, 0, 5000, 90000,
                 120000, 800000, 45000, 2, 250000]
        disks = [150, 100, 200, 120, 150, 150, 150, 150]
        made = self.make_set(sizes)
        whole = drive(program("quendral"), [p for p, _ in made.values()] + [self.mnt], self.root,
                      self.mnt, disks)
        self.assertEqual(whole.code, 0, whole.transcript)
        self.assert_nothing_lost(made, whole.disks)
        checked = 0
        for trial in range(KILLS):
            for path, _ in made.values():
                if os.path.exists(path):
                    os.unlink(path)
            made = self.make_set(sizes)
            delay = rng.uniform(0, 0.12)
            try:
                result = drive(program("quendral"), [p for p, _ in made.values()] + [self.mnt],
                               self.root, self.mnt, disks, kill_after=delay)
            except DriveError as e:
                self.fail(f"trial {trial}: {e}")
            with self.subTest(trial=trial, delay=delay):
                self.assert_nothing_lost(made, result.disks)
            checked += len(made)
        print(f"\n{KILLS} kills, {checked} files checked, nothing lost")

    def test_interrupt_and_termination_during_a_copy(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                # Large enough that the copy is still going when the signal comes.
                made = self.make_set([160 * 1024 * 1024])
                (path, data), = made.values()
                result = drive(program("quendral"), [path, self.mnt], self.root, self.mnt,
                               [50000], kill_when=b"(167772160)   ", kill_signal=sig)
                self.assertEqual(result.code, 1, result.transcript)
                self.assertEqual(result.disks[0], {}, "no temporary or partial file is left")
                self.assert_nothing_lost(made, result.disks)
                os.unlink(path)

    def test_termination_at_the_prompt_restores_the_terminal(self):
        made = self.make_set([3 * PAGE, 3 * PAGE + 1])
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        mount_tmpfs(self.mnt, 3)
        proc = subprocess.Popen([program("quendral")] + [p for p, _ in made.values()] +
                                [self.mnt], stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        try:
            seen = b""
            while b"Press any key" not in seen:
                seen += os.read(master, 4096)
            for _ in range(400):
                if not termios.tcgetattr(master)[3] & termios.ICANON:
                    break
                proc.poll()
                time.sleep(0.005)
            self.assertFalse(termios.tcgetattr(slave)[3] & termios.ICANON)  # raw at the prompt
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=10), 1)
            self.assertEqual(termios.tcgetattr(slave), before)
        finally:
            os.close(master)
            os.close(slave)
            umount(self.mnt)


# A copy in progress: a named temporary file, or an unnamed one (as -y shows
# its descriptor).
COPY = re.compile(r"\.qd-[^/\"<>]*\.tmp|/#\d+ \(deleted\)")


def trace_events(log, mnt):
    """The calls that order a move, from an strace log of `mnt`'s disk cycle."""
    events = []
    unnamed = {}  # (pid, descriptor) -> the unnamed copy it holds
    with open(log) as f:
        for line in f:
            if " " not in line:
                continue
            pid, call = line.split(None, 1)
            names = re.findall(r'"([^"]*)"', call)
            fds = re.findall(r"\d+<([^>]*)>", call)
            temp = COPY.search(call)
            through = re.search(r'"/proc/self/fd/(\d+)"', call)
            if call.startswith("write(") and temp:
                events.append(("data", temp.group()))
                unnamed[(pid, call[6:call.index("<")])] = temp.group()
            elif call.startswith("fsync(") and temp:
                events.append(("file-sync", temp.group()))
            elif call.startswith("fsync(") and fds and fds[0].startswith(mnt):
                events.append(("dir-sync",))
            elif call.startswith("syncfs(") and fds and fds[0].startswith(mnt):
                events.append(("volume-sync",))
            elif call.startswith("linkat(") and through and " = 0" in call:
                events.append(("rename", unnamed.get((pid, through.group(1))),
                               os.path.basename(names[-1])))
            elif call.startswith("linkat(") and "AT_EMPTY_PATH" in call and " = 0" in call:
                # Linked by its own descriptor, where the process may.
                events.append(("rename", unnamed.get((pid, call[7:call.index("<")])),
                               os.path.basename(names[-1])))
            elif call.startswith(("rename", "link")) and temp and " = 0" in call:
                events.append(("rename", os.path.basename(names[0]),
                               os.path.basename(names[-1])))
            elif call.startswith("newfstatat(") and "AT_SYMLINK_NOFOLLOW" in call and fds:
                events.append(("check", fds[0], names[0]))
            elif call.startswith("unlinkat(") and fds and not temp and " = 0" in call:
                events.append(("unlink", fds[0], names[0]))
            elif call.startswith("unlink(") and not temp and " = 0" in call:
                events.append(("unlink", os.path.dirname(names[0]), os.path.basename(names[0])))
            elif call.startswith("write(") and "Press any key" in call:
                events.append(("prompt",))
            elif call.startswith("exit_group"):
                events.append(("exit",))
    return events


class Order(Safety):
    def traced_move(self, made, disks):
        log = os.path.join(self.root, "trace")
        # LeakSanitizer cannot run under ptrace; the sanitizer build still checks the rest.
        args = ["strace", "-f", "-y", "-qq", "--seccomp-bpf", "-o", log, "-E",
                "ASAN_OPTIONS=detect_leaks=0", "-e",
                "trace=fsync,syncfs,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
                "newfstatat,write,exit_group",
                program("quendral")] + [p for p, _ in made.values()] + [self.mnt]
        result = drive("/usr/bin/strace", args[1:], self.root, self.mnt, disks, timeout=120)
        self.assertEqual(result.code, 0, result.transcript)
        return trace_events(log, self.mnt)

    def assert_moves_in_order(self, made, events):
        """Each source goes only after its copy's data was synced before its
        rename, the whole volume was synced after the rename (a directory's
        own sync leaves the allocation maps of ext2 behind), and its name
        was checked."""
        moved = 0
        for i, event in enumerate(events):
            if event[0] != "unlink":
                continue
            source = event[2].upper()
            renames = [j for j, e in enumerate(events[:i]) if e[0] == "rename" and e[2] == source]
            self.assertTrue(renames, f"{source} deleted without a copy")
            j = renames[-1]
            temp = events[j][1]
            last_write = max((k for k, e in enumerate(events[:j]) if e == ("data", temp)),
                             default=-1)
            self.assertTrue(any(e in (("volume-sync",), ("file-sync", temp))
                                for e in events[last_write + 1:j]),
                            f"{source}: data not synced before its rename")
            synced = [m for m in range(j + 1, i) if events[m] == ("volume-sync",)]
            self.assertTrue(synced, f"{source}: volume not synced after the rename before the "
                            "source went")
            self.assertIn(("check", event[1], event[2]), events[synced[0] + 1:i],
                          f"{source}: deleted without the check of its name")
            moved += 1
        self.assertEqual(moved, len(made))
        for i, event in enumerate(events):
            if event[0] in ("prompt", "exit"):
                self.assertEqual(events[i - 1], ("volume-sync",), f"no volume sync before {event}")

    def test_data_and_entry_synced_before_the_source_goes(self):
        made = self.make_set([5000, 9000, 20000, 3000])
        events = self.traced_move(made, [8, 8])
        self.assert_moves_in_order(made, events)

    def test_syncs_per_disk_bounded_by_the_batches(self):
        count = 1100
        made = {}
        for i in range(count):
            path, data, _ = self.make_file(f"s{i:04d}", 100 + i)
            made[f"S{i:04d}"] = (path, data)
        started = time.monotonic()
        events = self.traced_move(made, [count + 10])
        elapsed = time.monotonic() - started
        self.assert_moves_in_order(made, events)
        syncs = sum(1 for e in events if e[0] in ("volume-sync", "dir-sync", "file-sync"))
        # Two syncs per batch of at most 1,024 files or 2 seconds, and one at the end.
        batches = -(-count // 1024) + int(elapsed // 2)
        self.assertLessEqual(syncs, 2 * batches + 1, f"{syncs} syncs in {elapsed:.1f} s")


class Faults(Safety):
    def run_mover(self, made, disks, **kw):
        return drive(program("quendral"), [p for p, _ in made.values()] + [self.mnt], self.root,
                     self.mnt, disks, **kw)

    def test_sources_changed_before_their_copy(self):
        """At the prompt, a source waiting for the second disk is changed."""

        def vanish(path):
            os.unlink(path)

        def shrink(path):
            os.truncate(path, 10)

        def grow(path):
            with open(path, "ab") as f:
                f.write(b"more")

        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        cases = [("vanished", vanish, "\nCould not open source file.\n"),
                 ("shrank", shrink, "\nError reading file.\n"),
                 ("grew", grow, "\nError reading file.\n"),
                 ("replaced by a FIFO", fifo, "\nCould not open source file.\n")]
        for label, change, message in cases:
            with self.subTest(label):
                made = self.make_set([3 * PAGE, 3 * PAGE - 5])
                waiting = made["M01.BIN"][0]  # the smaller file goes onto the second disk
                result = self.run_mover(made, [3, 3], on_prompt=lambda n: change(waiting),
                                        timeout=20)
                self.assertEqual(result.code, 1, result.transcript)
                self.assertTrue(result.transcript.endswith(message), result.transcript)
                self.assertEqual(result.disks[1], {})
                kept = {k: v for k, v in made.items() if k != "M01.BIN"}
                self.assert_nothing_lost(kept, result.disks)
                if label in ("shrank", "grew"):
                    self.assertTrue(os.path.exists(waiting))
                for path, _ in made.values():
                    if os.path.lexists(path):
                        os.unlink(path)

    def test_source_rewritten_before_its_copy_is_copied_as_it_now_is(self):
        made = self.make_set([3 * PAGE, 3 * PAGE - 5])
        waiting = made["M01.BIN"][0]
        new = b"N" * (3 * PAGE - 5)

        def rewrite(n):
            st = os.stat(waiting)
            with open(waiting, "r+b") as f:
                f.write(new)
            os.utime(waiting, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))

        result = self.run_mover(made, [3, 3], on_prompt=rewrite)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(result.disks[1]["M01.BIN"][0], new)
        self.assertFalse(os.path.exists(waiting))

    def test_smaller_full_and_read_only_disks_at_the_prompt(self):
        made = self.make_set([3 * PAGE, 2 * PAGE, PAGE])
        result = self.run_mover(made, [3, 2, 1])  # each next disk smaller
        self.assertEqual(result.code, 0, result.transcript)
        self.assert_nothing_lost(made, result.disks)

        made = self.make_set([3 * PAGE, 2 * PAGE])

        def fill_disk(n):
            with open(os.path.join(self.mnt, "filler"), "wb") as f:
                try:
                    f.write(b"\0" * (8 * PAGE))
                except OSError:
                    pass

        result = self.run_mover(made, [3, 3], on_prompt=fill_disk)
        self.assertEqual(result.code, 1)
        self.assertTrue(result.transcript.endswith("QUENDRAL: Not enough space to copy a file.\n"),
                        result.transcript)
        made.pop("M00.BIN")
        self.assert_nothing_lost(made, [])

        made = self.make_set([3 * PAGE, 2 * PAGE])
        result = self.run_mover(made, [3, 3], on_prompt=lambda n: subprocess.run(
            ["mount", "-o", "remount,ro", self.mnt], check=True))
        self.assertEqual(result.code, 1)
        self.assertTrue(result.transcript.endswith("\nCould not open source file.\n"))
        self.assert_nothing_lost(made, result.disks)

    def test_destination_fills_during_a_copy(self):
        made = self.make_set([160 * 1024 * 1024])
        filled = []

        def fill_when_copying(chunk):
            if b"(167772160)   " not in chunk or filled:
                return
            filled.append(True)
            hog = os.path.join(self.mnt, "hog")
            # Take all that is left while the copy goes on.
            vfs = os.statvfs(self.mnt)
            room = vfs.f_bavail * vfs.f_frsize
            with open(hog, "ab") as f:
                for _ in range(64):
                    if room <= 0:
                        break
                    try:
                        os.posix_fallocate(f.fileno(), os.fstat(f.fileno()).st_size, room)
                        room = os.statvfs(self.mnt).f_bavail * vfs.f_frsize
                    except OSError:
                        room //= 2

        result = self.run_mover(made, [200 * 1024 * 1024 // PAGE], on_output=fill_when_copying)
        # The disk is finished; as it took no file, nothing fits anywhere.
        self.assertEqual(result.code, 1, result.transcript)
        self.assertTrue(result.transcript.endswith(
            "\nDisk in drive C: is full.\nQUENDRAL: Not enough space to copy a file.\n"),
            result.transcript)
        self.assertEqual(sorted(result.disks[0]), ["hog"])  # no partial file
        self.assert_nothing_lost(made, [])

    def test_unusable_destinations(self):
        os.mkdir(os.path.join(self.root, "ro"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,ro", "tmpfs",
                        os.path.join(self.root, "ro")], check=True)
        os.mkfifo(os.path.join(self.root, "pipe"))
        try:
            for label, dest in (("read-only", "ro"), ("FIFO", "pipe"), ("missing", "no/dir")):
                with self.subTest(label):
                    made = self.make_set([100])
                    result = drive(program("quendral"),
                                   [p for p, _ in made.values()] + [dest], self.root, None, [],
                                   timeout=20)
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertTrue(result.transcript.endswith("\nCould not open source file.\n"),
                                    result.transcript)
                    self.assert_nothing_lost(made, [])
        finally:
            umount(os.path.join(self.root, "ro"))


class BadInput(Safety):
    def mover(self, args, disks=(64,), cwd=None, **kw):
        return drive(program("quendral"), args, cwd or self.root, self.mnt if disks else None,
                     list(disks), timeout=120, **kw)

    def test_many_sources(self):
        names = [os.path.join(self.src, f"s{i}") for i in range(7282)]
        for path in names[:7281]:
            open(path, "wb").close()
        result = self.mover(names[:7281] + [self.mnt], disks=[16])
        self.assertEqual(result.code, 0, result.transcript[-500:])
        self.assertEqual(len(result.disks[0]), 7281)
        result = self.mover(names + [self.mnt], disks=[16])
        self.assertEqual(result.code, 1)
        self.assertEqual(result.transcript, banner("QUENDRAL") + "\nQUENDRAL: Not enough memory\n")

    def test_hundred_thousand_arguments(self):
        path, data, _ = self.make_file("k", 10)
        args = ["k"] * 100000 + [self.mnt]
        result = self.mover(args, disks=[16], cwd=self.src)
        self.assertEqual(result.code, 3)
        self.assertEqual(result.transcript, "Abnormal program termination\r\n")
        self.assertTrue(os.path.exists(path))

    def test_odd_names(self):
        odd = ["ctl\x01\x1b[31m.txt", "latin\xe9\xff.bin", "star*name.txt", "sp ace.txt",
               "nul.txt", "CON", "com1.TXT", ".."]
        made = {}
        for name in odd:
            if name == "..":
                continue
            path = os.path.join(os.fsencode(self.src), name.encode("latin-1"))
            with open(path, "wb") as f:
                f.write(name.encode("latin-1") * 3)
            made[name] = path
        args = [os.fsdecode(p) for p in made.values()] + [os.path.join(self.src, ".."), self.mnt]
        result = self.mover(args, disks=[64])
        self.assertEqual(result.code, 0, result.transcript)
        text = result.transcript
        for device in ("NUL.TXT", "CON", "COM1.TXT"):
            self.assertIn(f"{device} does not exist; removing from copy list.\n", text)
        self.assertIn("/.. does not exist; removing from copy list.\n", text)
        on_disk = set(result.disks[0])
        for name in ("ctl\x01\x1b[31m.txt", "latin\xe9\xff.bin", "star*name.txt", "sp ace.txt"):
            upper = name.upper() if name.isascii() else name.encode("latin-1").upper().decode(
                "latin-1")
            self.assertIn(os.fsdecode(upper.encode("latin-1")), on_disk, text)
            self.assertFalse(os.path.exists(made[name]))
        for name in ("nul.txt", "CON", "com1.TXT"):
            self.assertTrue(os.path.exists(made[name]))

    def test_long_arguments(self):
        base = os.path.join(self.src, "")
        name78 = "x" * (78 - len(base) - 4) + ".txt"
        name79 = "y" * (79 - len(base) - 4) + ".txt"
        p78, d78, _ = self.make_file(name78, 10)
        p79, _, _ = self.make_file(name79, 10)
        self.assertEqual((len(p78), len(p79)), (78, 79))
        result = self.mover([p78, self.mnt], disks=[16])
        self.assertEqual(result.code, 0, result.transcript)
        result = self.mover([p79, self.mnt], disks=[16])
        self.assertEqual(result.code, 1)
        self.assertTrue(result.transcript.endswith("\nFilespec is too long.  Terminating.\n"))
        self.assertTrue(os.path.exists(p79))
        dest79 = "/" + "d" * 78
        result = self.mover([p79, dest79], disks=[])
        self.assertTrue(result.transcript.endswith(
            "\nDestination path is too long.  Terminating.\n"))

    def test_links_spellings_and_a_destination_inside_a_source_directory(self):
        real, data, stamp = self.make_file("real.dat", 5000)
        link = os.path.join(self.src, "link.dat")
        os.symlink(real, link)
        # One file by two spellings: refused the second time, never copied twice.
        spelled = os.path.join(self.src, ".", "REAL.DAT")
        result = self.mover([real, spelled, link, self.mnt], disks=[16])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("REAL.DAT already exists; removing from copy list.\n", result.transcript)
        self.assertEqual(result.disks[0]["REAL.DAT"], (data, stamp))
        self.assertEqual(result.disks[0]["LINK.DAT"][0], data)  # links are followed
        self.assertFalse(os.path.exists(real))
        # A destination inside the sources' directory.
        inner = os.path.join(self.src, "inner")
        os.mkdir(inner)
        a, a_data, _ = self.make_file("a.dat", 100)
        result = drive(program("quendral"), [os.path.join(self.src, "*.*"), inner], self.root,
                       None, [], timeout=20)
        self.assertEqual(result.code, 0, result.transcript)
        with open(os.path.join(inner, "A.DAT"), "rb") as f:
            self.assertEqual(f.read(), a_data)
        self.assertFalse(os.path.exists(a))
