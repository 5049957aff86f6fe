"""What a batch's commit promises: a completed per-file line means that file
stands whole under its name on that disk; a file whose line was begun and did
not land has the message that says why on its line; both streams keep the
screen's order; a killed run leaves nothing in the destination; a write error
is never missed, whoever else syncs the volume; and the run goes on where
descriptors run short, a later disk cannot take the destination directory,
or a signal was ignored when it started. Races are made deterministic with
strace's fault injection: a signal or a delay at one system call."""

import os
import re
import shutil
import signal
import subprocess
import threading
import unittest

from harness import (PAGE, ExtVolume, NoInodeForTheDirectory, loop_devices_problem, mount_tmpfs,
                     program, snapshot, umount)
from test_promise import Promise, stalled

# name (size)   C: N bytes free
COMPLETED = re.compile(r"^(.*?) *\( *(\d+)\)   C: *(\d+) bytes free$", re.M)
TEMPORARY = re.compile(r"^\.qd-.*\.tmp$")


def injected(name, call, action, when=1):
    """The command line of `name` run under strace, with `action`
    ("signal=SIGKILL", "delay_enter=N") at its `when`-th call of `call`."""
    return ["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E",
            "ASAN_OPTIONS=detect_leaks=0", "-e", f"trace={call}",
            "-e", f"inject={call}:{action}:when={when}", program(name)]


def completed_lines(transcript):
    """(disk index, target name, free bytes) of every completed per-file
    line, the disk counted by the prompts before it."""
    found = []
    for match in COMPLETED.finditer(transcript):
        disk = transcript.count("Press any key to continue.", 0, match.start())
        shown = match.group(1)
        found.append((disk, shown.replace("\\", "/").rsplit("/", 1)[-1], int(match.group(3))))
    return found


class Commit(Promise):
    def make_set(self, count, size_of, prefix="f"):
        """Sources by target name: (path, bytes, time)."""
        made = {}
        for i in range(count):
            name = f"{prefix}{i:03d}.bin"
            made[name.upper()] = self.make_file(name, size_of(i))
        return made

    def assertLinesTrue(self, result, made, under=""):
        """Every completed line's file stands whole, with its time, on the
        disk that was in the drive (in its directory `under`)."""
        for disk, target, _ in completed_lines(result.transcript):
            self.assertLess(disk, len(result.disks), result.transcript[-300:])
            on_disk = result.disks[disk]
            self.assertTrue(under + target in on_disk, f"{target} has a completed line but is "
                            f"not on disk {disk + 1}, which holds {sorted(on_disk)[:8]}")
            _, data, stamp = made[target]
            self.assertEqual(on_disk[under + target], (data, stamp), f"{target} on disk {disk + 1}")

    def assertNothingLost(self, result, made, under=""):
        placed = set()
        for disk in result.disks:
            placed |= {n[len(under):] for n in disk
                       if n[len(under):] in made and disk[n][0] == made[n[len(under):]][1]}
        for target, (path, data, _) in made.items():
            if os.path.exists(path):
                self.assertSource(path, data)
            else:
                self.assertIn(target, placed, f"{target} is gone from its source and every disk")

    def assertNoTemporary(self, result):
        for i, disk in enumerate(result.disks):
            self.assertEqual([n for n in disk if TEMPORARY.match(n)], [], f"disk {i + 1}")


class CompletedLines(Commit):
    def test_a_completed_line_means_its_file_is_on_the_disk(self):
        cases = [  # label, program, signal, which sync of the run
            ("interrupt before the names are given", "quendral", "SIGINT", 1),
            ("interrupt once the names are given", "quendral", "SIGINT", 2),
            ("kill before the names are given", "quendral", "SIGKILL", 1),
            ("kill once the names are given", "quendral", "SIGKILL", 2),
            ("copier interrupted before the names are given", "quistral", "SIGINT", 1),
        ]
        for label, name, sig, when in cases:
            with self.subTest(label):
                made = self.make_set(300, lambda i: 1 + i * 37 % 3000, prefix=f"{name[:3]}{when}")
                result = self.run_cmd(injected(name, "syncfs", f"signal={sig}", when),
                                      [p for p, _, _ in made.values()] + [self.mnt],
                                      disks=[700])
                self.assertNotEqual(result.code, 0, result.transcript[-300:])
                self.assertLinesTrue(result, made)
                self.assertNothingLost(result, made)
                self.assertNoTemporary(result)
                for path, _, _ in made.values():
                    if os.path.exists(path):
                        os.unlink(path)

    def test_a_name_taken_during_the_commit_is_reported_on_its_own_line(self):
        made = {}
        for name, size in (("a.txt", 3000), ("b.txt", 6000), ("c.txt", 9000)):
            made[name.upper()] = self.make_file(name, size)
        taken = os.path.join(self.mnt, "B.TXT")

        def take_name():
            with open(taken, "wb") as f:
                f.write(b"theirs")

        started = []

        def watch(chunk):
            # The copies are written by the time the commit's first sync
            # stalls; the name appears while it does.
            if not started and b"(" in chunk:
                started.append(threading.Timer(0.7, take_name))
                started[0].start()

        result = self.run_cmd(stalled("quendral", "syncfs", seconds=2.5),
                              [p for p, _, _ in made.values()] + [self.mnt], on_output=watch)
        started[0].join()
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn(f"{made['B.TXT'][0].upper():<45}(  6000)   \nError writing file.\n",
                      result.transcript)
        self.assertLinesTrue(result, made)
        self.assertEqual(sorted(t for _, t, _ in completed_lines(result.transcript)),
                         ["A.TXT", "C.TXT"])
        self.assertEqual(result.disks[0]["B.TXT"][0], b"theirs")
        self.assertSource(made["B.TXT"][0], made["B.TXT"][1])
        self.assertNoTemporary(result)

    def test_a_disk_that_fills_as_the_names_are_given(self):
        problem = loop_devices_problem()
        if problem:
            if os.environ.get("CI") == "true":
                self.fail(problem)
            self.skipTest(problem)
        copies = 5
        # Names of 61 characters take 72 bytes of a directory block each.
        names = [f"f{i}" + "x" * 55 + ".dat" for i in range(copies)]

        def prepare(mnt):
            # The destination's directory block keeps room for two such
            # names, but not three; the disk has room for the data of the
            # five copies and no more.
            dest = os.path.join(mnt, "d")
            os.mkdir(dest)
            for k, length in enumerate((248, 248, 248, 64)):
                open(os.path.join(dest, str(k) + "n" * (length - 1)), "wb").close()
            with open(os.path.join(mnt, "filler"), "wb") as f:
                f.write(b"\0" * 1024 * (os.statvfs(mnt).f_bavail - copies - 40))
            for i in range(60):
                os.sync()
                free = os.statvfs(mnt).f_bavail
                if free <= copies:
                    break
                with open(os.path.join(mnt, f"pad{i}"), "wb") as f:
                    f.write(b"\0" * 1024 * (1 if free - copies < 20 else 8))
            self.assertEqual(os.statvfs(mnt).f_bavail, copies)

        cases = [  # label, volume, the copies are unnamed until their names are given
            ("ext2", dict(kind="ext2", kib=400), False),
            ("ext4 with a journal", dict(kind="ext4", kib=4096), True),
        ]
        for label, kind, unnamed in cases:
            with self.subTest(label):
                volume = ExtVolume(os.path.join(self.root, f"full-{len(label)}.img"), inodes=96,
                                   prepare=prepare, **kind)
                made = {}
                for name in names:
                    path, data, stamp = self.make_file(name, 1024)
                    # Whole seconds: what ext2 with 128-byte inodes keeps.
                    stamp -= stamp % 1_000_000_000
                    os.utime(path, ns=(stamp, stamp))
                    made[name.upper()] = (path, data, stamp)
                result = self.run_cmd([program("quendral")],
                                      [os.path.join("src", n) for n in names] + [
                                          os.path.join(self.mnt, "d")], disks=[volume, 64])
                self.assertEqual(result.code, 0, result.transcript)
                self.assertLinesTrue(result, made, under="d/")
                lines = completed_lines(result.transcript)
                self.assertEqual(sorted(t for _, t, _ in lines), sorted(made),
                                 "each file is listed once")
                self.assertNothingLost(result, made, under="d/")
                self.assertIn("   \nDisk in drive C: is full.\n\nPlease insert", result.transcript)
                if unnamed:
                    # The third name found no room: two files landed, and the
                    # disk's free space after the second is what the data of
                    # the others, no longer held, leaves.
                    first = [n for n in result.disks[0] if n.startswith("d/F")]
                    self.assertEqual(len(first), 2, result.transcript)
                    self.assertEqual(lines[1][2], 3 * 1024)
                for path, _, _ in made.values():
                    if os.path.exists(path):
                        os.unlink(path)


class StreamOrder(Commit):
    def test_a_log_of_both_streams_keeps_the_screen_order(self):
        path, data, _ = self.make_file("first.txt", 5000)
        log = os.path.join(self.root, "log")
        mount_tmpfs(self.mnt, 64)
        try:
            # /proc/version holds more than its size (0) says: its copy fails
            # after the first file's.
            cmd = ["/bin/sh", "-c", 'log="$1"; shift; "$@" 2>&1 | tee "$log" >/dev/null', "sh",
                   log, program("quendral"), path, "/proc/version", self.mnt]
            self.run_cmd(cmd, [], mnt=False)
            with open(log, encoding="latin-1") as f:
                text = f.read()
        finally:
            umount(self.mnt)
        line = f"{path.upper():<45}(  5000)   C:"
        self.assertIn(line, text)
        self.assertTrue(text.endswith(f"{'/PROC/VERSION':<45}(     0)   \nError reading file.\n"),
                        text)
        self.assertLess(text.index(line), text.index("Error reading file."), text)


    def test_a_log_holds_every_line_shown_before_a_signal(self):
        """Standard output gathered for a file or a pipe is written out when a
        signal ends the run: the log names every file moved before it."""
        cases = [  # label, signal, how the log is written
            ("termination, a file", "SIGTERM", '"$@" >"$log" 2>&1'),
            ("hang-up, a file", "SIGHUP", '"$@" >"$log" 2>&1'),
            ("interrupt, through tee", "SIGINT", '"$@" 2>&1 | tee "$log" >/dev/null'),
        ]
        for label, sig, shell in cases:
            with self.subTest(label):
                made = self.make_set(600, lambda i: 1 + i % 50, prefix=f"l{len(label)}")
                log = os.path.join(self.root, "log")
                mount_tmpfs(self.mnt, 300)
                try:
                    # The signal comes as the 300th source is deleted.
                    cmd = ["/bin/sh", "-c", f'log="$1"; shift; {shell}', "sh", log] + injected(
                        "quendral", "unlinkat", f"signal={sig}", when=300)
                    self.run_cmd(cmd, [p for p, _, _ in made.values()] + [self.mnt], mnt=False)
                    on_disk = snapshot(self.mnt)
                finally:
                    umount(self.mnt)
                with open(log, encoding="latin-1") as f:
                    text = f.read()
                self.assertTrue(text.startswith("\nQUENDRAL  Spacewise File Mover"), text[:200])
                logged = {t for _, t, _ in completed_lines(text)}
                moved = {t for t, (path, _, _) in made.items() if not os.path.exists(path)}
                self.assertEqual(len(moved), 300)
                self.assertEqual(moved - logged, set(), "moved with no line in the log")
                for target in logged:
                    self.assertEqual(on_disk[target], made[target][1:], target)
                for path, _, _ in made.values():
                    if os.path.exists(path):
                        os.unlink(path)

    def test_closed_standard_streams_take_nothing_the_run_writes(self):
        """A run started with its standard output closed: the screen's text
        goes nowhere, never into the catalog or a copy that took the
        descriptor."""
        made = self.make_set(20, lambda i: 1000 + 37 * i)
        catalog = os.path.join(self.root, "catalog.tsv")
        mount_tmpfs(self.mnt, 300)
        try:
            cmd = ["/usr/bin/env", f"SPACEWISE_CATALOG={catalog}", "/bin/sh", "-c",
                   '"$@" >&- 2>&-', "sh", program("quendral")]
            result = self.run_cmd(cmd, [p for p, _, _ in made.values()] + [self.mnt], mnt=False)
            on_disk = snapshot(self.mnt)
        finally:
            umount(self.mnt)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(on_disk, {t: (data, stamp) for t, (_, data, stamp) in made.items()})
        with open(catalog, encoding="latin-1") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 21, lines[:4])
        self.assertTrue(lines[0].startswith("#\t"), lines[0])
        self.assertTrue(all(len(line.split("\t")) == 6 for line in lines[1:]), lines)


class NothingLeft(Commit):
    def test_a_kill_during_a_batch_leaves_nothing_in_the_destination(self):
        for name in ("quendral", "quistral"):
            with self.subTest(name):
                made = self.make_set(400, lambda i: 20000 + i, prefix=name[:3])
                result = self.run_cmd(injected(name, "syncfs", "signal=SIGKILL"),
                                      [p for p, _, _ in made.values()] + [self.mnt],
                                      disks=[3000])
                self.assertEqual(result.code, -signal.SIGKILL, result.transcript[-300:])
                self.assertEqual(sorted(result.disks[0])[:5], [], "a killed batch left files behind")
                for path, data, _ in made.values():
                    self.assertSource(path, data)
                    os.unlink(path)

    def test_a_disk_that_a_killed_run_filled_with_its_copies_is_swept_before_it_is_planned(self):
        """On ext2 copies are named temporary files; those of a killed run
        take the disk's space until the next run sweeps them, and that run
        must count the space they free."""
        problem = loop_devices_problem()
        if problem:
            if os.environ.get("CI") == "true":
                self.fail(problem)
            self.skipTest(problem)
        volume = ExtVolume(os.path.join(self.root, "sweep.img"), kind="ext2", kib=1024)
        made = {}
        for i in range(2):
            path, data, stamp = self.make_file(f"big{i}.bin", 400 * 1024)
            stamp -= stamp % 1_000_000_000  # whole seconds, as ext2 here keeps them
            os.utime(path, ns=(stamp, stamp))
            made[f"BIG{i}.BIN"] = (path, data, stamp)
        sources = [p for p, _, _ in made.values()]
        volume.mount(self.mnt)
        try:
            killed = self.run_cmd(injected("quendral", "syncfs", "signal=SIGKILL"),
                                  sources + [self.mnt], mnt=False)
            self.assertEqual(killed.code, -signal.SIGKILL, killed.transcript)
            self.assertEqual(len([n for n in os.listdir(self.mnt) if TEMPORARY.match(n)]), 2)
            # A plan deletes nothing, not even these.
            self.run_cmd([program("quendral"), "--plan"], sources + [self.mnt], mnt=False)
            self.assertEqual(len([n for n in os.listdir(self.mnt) if TEMPORARY.match(n)]), 2)
            result = self.run_cmd([program("quendral")], sources + [self.mnt], mnt=False)
            on_disk = snapshot(self.mnt)
            result.disks = [on_disk]
        finally:
            umount(self.mnt)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual({n: v for n, v in on_disk.items() if n != "lost+found"},
                         {t: (data, stamp) for t, (_, data, stamp) in made.items()})
        self.assertLinesTrue(result, made)

    def test_named_temporaries_are_swept_once_their_process_is_gone(self):
        """Where unnamed files cannot be made (this FUSE medium), a killed run
        leaves named temporary files; the next run into that directory
        removes those whose process is gone, and no other."""
        dest = self.faultfs("named", [])
        made = self.make_set(5, lambda i: 3000 + i)
        killed = self.run_cmd(injected("quendral", "syncfs", "signal=SIGKILL"),
                              [p for p, _, _ in made.values()] + [dest], mnt=False)
        self.assertEqual(killed.code, -signal.SIGKILL, killed.transcript)
        left = sorted(os.listdir(dest))
        self.assertEqual(len(left), 5, left)
        pattern = re.compile(r"^\.qd-([0-9a-f]+)-([0-9a-f]{32})-(\d+)-(\d+)-\d+\.tmp$")
        fields = [pattern.match(n) for n in left]
        self.assertTrue(all(fields), left)
        machine, boot, namespace = fields[0].group(1), fields[0].group(2), fields[0].group(3)
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.assertEqual(boot, f.read().strip().replace("-", ""))
        self.assertEqual(f"pid:[{namespace}]", os.readlink("/proc/self/ns/pid"))
        if os.path.exists("/etc/machine-id"):
            with open("/etc/machine-id") as f:
                self.assertEqual(machine, f.read().strip())
        gone = subprocess.Popen(["true"])
        gone.wait()
        here = f".qd-{machine}-"
        others = {  # name: kept
            f"{here}{boot}-{namespace}-{os.getpid()}-1.tmp": True,  # a live process's
            f"{here}{boot}-{namespace}-{gone.pid}-1.tmp": False,  # a process that is gone
            f"{here}{'0' * 32}-{namespace}-{os.getpid()}-2.tmp": False,  # of an earlier boot
            f"{here}{boot}-1-{gone.pid}-3.tmp": True,  # of another pid namespace
            f".qd-{'e' * 32}-{'0' * 32}-{namespace}-{gone.pid}-4.tmp": True,  # another machine's
            # as runs named them before they named the machine
            f".qd-{boot}-{namespace}-{os.getpid()}-5.tmp": True,
            f".qd-{boot}-{namespace}-{gone.pid}-5.tmp": False,
            f".qd-{'0' * 32}-{namespace}-{os.getpid()}-6.tmp": False,
            ".qd-notes.tmp": True,  # not a name of ours
        }
        for other in others:
            with open(os.path.join(dest, other), "wb") as f:
                f.write(b"x")
        late, late_data, _ = self.make_file("late.bin", 700)
        result = self.run_cmd([program("quendral")], [late, dest], mnt=False)
        self.assertEqual(result.code, 0, result.transcript)
        expected = sorted(["LATE.BIN"] + [n for n, kept in others.items() if kept])
        self.assertEqual(sorted(os.listdir(dest)), expected)
        for path, data, _ in made.values():
            self.assertSource(path, data)


    def killed_as(self, sources, dest, boot, machine=None):
        """Runs quendral into `dest`, killed at its first volume sync, where
        the boot id reads `boot` and, with `machine`, the machine id and the
        host name are `machine` too: a run of another boot, or of another
        machine that shares the directory. Returns the temporaries it left."""
        ids = os.path.join(self.root, "ids")
        os.makedirs(ids, exist_ok=True)
        with open(os.path.join(ids, "boot_id"), "w") as f:
            f.write(f"{boot[:8]}-{boot[8:12]}-{boot[12:16]}-{boot[16:20]}-{boot[20:]}\n")
        script = f"mount --bind {ids}/boot_id /proc/sys/kernel/random/boot_id"
        if machine:
            with open(os.path.join(ids, "machine-id"), "w") as f:
                f.write(machine + "\n")
            script += (f" && {{ [ ! -e /etc/machine-id ] || mount --bind {ids}/machine-id"
                       f" /etc/machine-id; }} && hostname other-{machine[:8]}")
        before = set(os.listdir(dest))
        cmd = [shutil.which("unshare"), "--mount", "--uts", "--propagation", "private",
               "sh", "-c", script + ' && exec "$@"', "sh"]
        killed = self.run_cmd(cmd + injected("quendral", "syncfs", "signal=SIGKILL"),
                              sources + [dest], mnt=False)
        self.assertEqual(killed.code, -signal.SIGKILL, killed.transcript)
        left = sorted(set(os.listdir(dest)) - before)
        self.assertEqual(len(left), len(sources), left)
        self.assertTrue(all(TEMPORARY.match(n) for n in left), left)
        return left

    def test_temporaries_of_another_machine_are_left_alone(self):
        """A directory shared over a network holds the temporaries of runs
        on other machines, of other boot ids: they are no earlier boot of
        this machine, and a run here leaves them alone while it still
        sweeps those of this machine's earlier boots."""
        if os.geteuid() != 0:
            self.skipTest("needs root to show the run other ids")
        dest = self.faultfs("shared", [])
        made = self.make_set(4, lambda i: 2000 + i)
        sources = [p for p, _, _ in made.values()]
        theirs = self.killed_as(sources[:2], dest, "1" * 32, "2" * 32)
        earlier = self.killed_as(sources[2:], dest, "3" * 32)
        late, _, _ = self.make_file("late.bin", 700)
        result = self.run_cmd([program("quendral")], [late, dest], mnt=False)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(sorted(os.listdir(dest)), sorted(["LATE.BIN"] + theirs))
        self.assertFalse(set(earlier) & set(os.listdir(dest)))
        for path, data, _ in made.values():
            self.assertSource(path, data)


class GoesOn(Commit):
    def test_a_low_descriptor_limit_commits_early_and_goes_on(self):
        made = {}
        for i in range(1500):
            directory = os.path.join(self.src, f"d{i:04d}")
            os.mkdir(directory)
            made[f"G{i:04d}"] = self.make_file(f"g{i:04d}", 10 + i % 7, directory=directory)
        cmd = ["prlimit", "--nofile=256:1024", program("quendral")]
        result = self.run_cmd(cmd, [p for p, _, _ in made.values()] + [self.mnt], disks=[1600])
        self.assertEqual(result.code, 0, result.transcript[-500:])
        self.assertEqual(len(completed_lines(result.transcript)), 1500)
        self.assertLinesTrue(result, made)
        for path, _, _ in made.values():
            self.assertFalse(os.path.exists(path), path)

    def test_a_signal_ignored_at_the_start_stays_ignored(self):
        for sig in ("SIGHUP", "SIGINT", "SIGTERM", "SIGQUIT"):
            with self.subTest(signal=sig):
                made = self.make_set(3, lambda i: 5000 + i)
                # As nohup leaves SIGHUP: ignored before the program starts.
                # The signal comes as the second copy takes its mode.
                cmd = injected("quendral", "fchmod", f"signal={sig}", when=2)[:-1] + [
                    "/bin/sh", "-c", f'trap "" {sig[3:]}; exec "$@"', "sh", program("quendral")]
                result = self.run_cmd(cmd, [p for p, _, _ in made.values()] + [self.mnt])
                self.assertEqual(result.code, 0, result.transcript)
                self.assertEqual(result.disks[0], {k: (v[1], v[2]) for k, v in made.items()})
                for path, _, _ in made.values():
                    self.assertFalse(os.path.exists(path))

    def test_a_later_disk_that_cannot_take_the_directory_is_full(self):
        made = {}
        for i in range(3):
            made[f"F{i}.TXT"] = self.make_file(f"f{i}.txt", 3 * PAGE - i)
        disks = NoInodeForTheDirectory(self.mnt)
        taken = disks.taken
        try:
            result = self.run_cmd([program("quendral")],
                                  [p for p, _, _ in made.values()] + [disks.dest], mnt=False,
                                  on_prompt=disks.next_disk)
            taken.append(snapshot(self.mnt))
        finally:
            umount(self.mnt)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(result.transcript.count("Press any key to continue."), 2)
        self.assertIn("\nDisk in drive C: is full.\n", result.transcript)
        self.assertEqual(taken[1], {"theirs": (b"theirs", taken[1]["theirs"][1])})
        self.assertEqual(disks.placed(), {k: (v[1], v[2]) for k, v in made.items()})

    def test_a_temporary_name_that_cannot_be_removed_is_reported(self):
        """On a medium without rename flags the copy is linked under its name
        and its temporary name removed; a removal that fails is no success."""
        dest = self.faultfs("stuck", ["--no-rename-flags", "--refuse-unlink=.qd-"])
        made = self.make_set(3, lambda i: 2000 + i)
        result = self.run_cmd([program("quendral")], [p for p, _, _ in made.values()] + [dest],
                              mnt=False)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn("\nError writing file.\n", result.transcript)
        for path, data, _ in made.values():
            self.assertSource(path, data)
        self.assertEqual(completed_lines(result.transcript), [])


class SeenElsewhere(Commit):
    def test_a_write_error_that_another_sync_saw_first_keeps_every_source(self):
        """An ext2 disk whose new data blocks cannot be written (its image lies
        on a tmpfs that is full); between the copies and the commit another
        process syncs the volume and is told of the error first."""
        problem = loop_devices_problem()
        if problem:
            if os.environ.get("CI") == "true":
                self.fail(problem)
            self.skipTest(problem)
        backing = os.path.join(self.root, "backing")
        mount_tmpfs(backing, 512)
        try:
            image = os.path.join(backing, "ext2.img")
            with open(image, "wb") as f:
                f.truncate(4 << 20)
            subprocess.run(["mkfs.ext2", "-q", "-F", "-b", "1024", "-N", "128", "-m", "0", "-I",
                            "128", image], check=True, capture_output=True)
            # The metadata of the fresh file system (up to its first free
            # block) is given pages; everything after it stays a hole that the
            # full tmpfs cannot fill.
            dump = subprocess.run(["dumpe2fs", image], check=True, capture_output=True,
                                  text=True).stdout
            first_free = int(re.search(r"Free blocks: (\d+)", dump).group(1))
            with open(image, "r+b") as f:
                head = f.read(first_free * 1024 // PAGE * PAGE)
                f.seek(0)
                f.write(head)
            subprocess.run(["dd", "if=/dev/zero", f"of={os.path.join(backing, 'filler')}",
                            f"bs={PAGE}"], capture_output=True)
            made = self.make_set(40, lambda i: 3000)
            synced = []

            def sync_elsewhere():
                done = subprocess.run(["sync", "-f", self.mnt], capture_output=True)
                synced.append(done.returncode)

            started = []

            def watch(chunk):
                if not started and b"(" in chunk:
                    started.append(threading.Timer(1.0, sync_elsewhere))
                    started[0].start()

            os.makedirs(self.mnt, exist_ok=True)
            subprocess.run(["mount", "-o", "loop", image, self.mnt], check=True)
            try:
                # Stalled as the last copy takes its mode, after every copy's
                # data was written.
                result = self.run_cmd(stalled("quendral", "fchmod", seconds=3, when="40"),
                                      [p for p, _, _ in made.values()] + [self.mnt], mnt=False,
                                      on_output=watch)
                started[0].join()
            finally:
                umount(self.mnt)
            self.assertEqual(synced, [1], "the other sync was not told of the error")
            self.assertEqual(result.code, 1, result.transcript[-400:])
            self.assertTrue(result.transcript.endswith("\nError writing file.\n"),
                            result.transcript[-400:])
            self.assertEqual(completed_lines(result.transcript), [])
            for path, data, _ in made.values():
                self.assertSource(path, data)
            subprocess.run(["mount", "-o", "loop,ro", image, self.mnt], check=True)
            try:
                # No copy took its name (the directory itself may be torn:
                # the disk failed as its temporary names were written).
                self.assertEqual([n for n in os.listdir(self.mnt) if n in made], [])
            finally:
                umount(self.mnt)
        finally:
            while os.path.ismount(backing):
                subprocess.run(["umount", "-l", backing])


if __name__ == "__main__":
    unittest.main()
