"""Media of other kinds than ext, xfs and tmpfs, as users bring them: exFAT
and NTFS sticks (mounted through their FUSE drivers) and btrfs, each on a
loop device or an image; both programs onto them and from them, every file
checked byte for byte with its time as the medium holds it. A kind whose
tools are missing here is skipped (under CI it must run)."""

import os
import shutil
import signal
import subprocess
import threading

from harness import DriveError, Workspace, drive, loop_devices_problem, program, prompt_text

_loop_problem = None


def have(tool):
    return any(os.access(os.path.join(d, tool), os.X_OK)
               for d in os.environ.get("PATH", "").split(":") + ["/sbin", "/usr/sbin"])


def need_strace(case, *more):
    """strace's path, for fault injection (x86_64), with the tools `more`;
    the test is skipped without them, and fails under CI."""
    strace = shutil.which("strace")
    missing = [t for t in more if not have(t)]
    if not strace or os.uname().machine != "x86_64" or missing:
        if os.environ.get("CI") == "true":
            case.fail("strace or " + ", ".join(missing) + " is missing (tools/deps.sh installs them)")
        case.skipTest("needs strace on x86_64 " + " ".join(more))
    return strace


def kill_traced(exe):
    """SIGKILLs the process that runs `exe` under strace (killing strace
    would only let it go on)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != os.path.realpath(exe):
                continue
            with open(f"/proc/{pid}/status") as f:
                parent = next(line.split()[1] for line in f if line.startswith("PPid:"))
            with open(f"/proc/{parent}/comm") as f:
                if f.read().strip() == "strace":
                    os.kill(int(pid), signal.SIGKILL)
        except (OSError, StopIteration):
            continue


class OtherVolume:
    """A volume of `kind` in an image file, put on a loop device of its own
    (detached by `close()`) unless its driver reads the image itself."""

    # kind: (tools needed, image MiB, mkfs command, what a file's time keeps in ns)
    KINDS = {
        "exfat": (("mkfs.exfat", "mount.exfat-fuse", "losetup", "blockdev"), 8, ["mkfs.exfat"], 10**9),
        "ntfs": (("mkfs.ntfs", "ntfs-3g"), 16, ["mkfs.ntfs", "-q", "-F"], 100),
        "btrfs": (("mkfs.btrfs", "losetup", "blockdev"), 120, ["mkfs.btrfs", "-q"], 1),
    }

    def __init__(self, kind, image):
        self.kind = kind
        self.image = image
        self.loop = None
        _, mib, mkfs, self.precision = self.KINDS[kind]
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(mkfs + [image], check=True, capture_output=True)

    def mount(self, path):
        os.makedirs(path, exist_ok=True)
        if self.kind == "ntfs":
            subprocess.run(["ntfs-3g", self.image, path], check=True, capture_output=True)
            return
        if self.loop is None:
            self.loop = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                       capture_output=True, text=True).stdout.strip()
            # A loop device keeps a read-only flag that another test set on
            # it (blockdev --setro) after it was detached.
            subprocess.run(["blockdev", "--setrw", self.loop], check=True)
        if self.kind == "exfat":
            subprocess.run(["mount.exfat-fuse", "-o", "allow_other", self.loop, path],
                           check=True, capture_output=True)
        else:
            subprocess.run(["mount", self.loop, path], check=True)

    def close(self):
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop])
            self.loop = None


class OtherMedia(Workspace):
    def setUp(self):
        super().setUp()
        self.volumes = []

    def tearDown(self):
        for point in (self.mnt, os.path.join(self.root, "from")):
            while os.path.ismount(point):
                subprocess.run(["umount", point])
        for volume in self.volumes:
            volume.close()
        super().tearDown()

    def need(self, kind):
        global _loop_problem
        if _loop_problem is None:
            _loop_problem = loop_devices_problem() or ""
        missing = [t for t in OtherVolume.KINDS[kind][0] if not have(t)]
        why = _loop_problem or (f"{', '.join(missing)} missing" if missing else "")
        if why:
            if os.environ.get("CI") == "true":
                self.fail(f"{kind} volumes cannot be had: {why}")
            self.skipTest(f"{kind} volumes cannot be had: {why}")

    def volume(self, kind, n):
        v = OtherVolume(kind, os.path.join(self.root, f"{kind}{n}.img"))
        self.volumes.append(v)
        return v

    def run_on(self, name, args, disks, **more):
        try:
            return drive(program(name), args, self.root, self.mnt, disks, **more)
        except DriveError as e:
            self.fail(str(e))

    def sources(self, sizes, directory=None):
        made = {}
        for i, size in enumerate(sizes):
            path, data, stamp = self.make_file(f"f{i + 1:02d}.dat", size, mode=0o640,
                                               directory=directory)
            made[os.path.basename(path).upper()] = (path, data, stamp)
        return made

    def assert_on_disks(self, result, made, precision, mover):
        seen = set()
        for n, disk in enumerate(result.disks):
            for name, (data, stamp) in disk.items():
                self.assertIn(name, made, f"unexpected {name} on disk {n + 1}")
                self.assertNotIn(name, seen, f"{name} on two disks")
                seen.add(name)
                path, want, want_stamp = made[name]
                self.assertTrue(data == want, f"content of {name}")
                self.assertEqual(stamp, want_stamp // precision * precision, f"time of {name}")
        self.assertEqual(seen, set(made), result.transcript)
        for path, _, _ in made.values():
            self.assertEqual(os.path.exists(path), not mover, path)

    def test_both_programs_fill_a_series_of_each_kind(self):
        # Two disks' worth of files of a few hundred KiB, so that each kind
        # fills its first disk and asks for a second.
        for kind in OtherVolume.KINDS:
            for name in ("quistral", "quendral"):
                with self.subTest(kind=kind, program=name):
                    self.need(kind)
                    for f in os.listdir(self.src):
                        os.unlink(os.path.join(self.src, f))
                    first = self.volume(kind, 1)
                    first.mount(self.mnt)
                    free = os.statvfs(self.mnt).f_bavail * os.statvfs(self.mnt).f_frsize
                    subprocess.run(["umount", self.mnt], check=True)
                    each = max(free // 7, 4096)
                    made = self.sources([each - 1000 * i for i in range(10)] + [0])
                    disks = [first] + [self.volume(kind, n) for n in (2, 3)]
                    result = self.run_on(name, [p for p, _, _ in made.values()] + [self.mnt],
                                         disks)
                    self.assertEqual(result.code, 0, result.transcript)
                    self.assertNotIn("Error", result.transcript)
                    self.assertIn(prompt_text(), result.transcript)
                    self.assert_on_disks(result, made, first.precision, name == "quendral")
                    for v in self.volumes:
                        v.close()
                    self.volumes = []

    def test_the_mover_empties_a_stick_of_each_kind(self):
        for kind in OtherVolume.KINDS:
            with self.subTest(kind=kind):
                self.need(kind)
                stick = self.volume(kind, 0)
                where = os.path.join(self.root, "from")
                stick.mount(where)
                made = self.sources([0, 1, 4096, 70_000, 300_001], directory=where)
                # What the stick holds is what goes: its own precision.
                made = {n: (p, d, os.stat(p).st_mtime_ns) for n, (p, d, _) in made.items()}
                result = self.run_on("quendral", [os.path.join(where, "*.*"), self.mnt],
                                     [4096])
                self.assertEqual(result.code, 0, result.transcript)
                self.assert_on_disks(result, made, 1, mover=True)
                self.assertEqual(os.listdir(where), [])
                subprocess.run(["umount", where], check=True)
                stick.close()

    def test_a_killed_run_leaves_nothing_the_next_run_does_not_sweep(self):
        # Media without unnamed files (the FUSE drivers) keep a killed run's
        # named temporaries until the next run into the directory.
        strace = need_strace(self)
        for kind in OtherVolume.KINDS:
            with self.subTest(kind=kind):
                self.need(kind)
                for f in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, f))
                made = self.sources([3_000_000])
                disk = self.volume(kind, 9)
                args = [p for p, _, _ in made.values()] + [self.mnt]
                traced = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                          "inject=write:delay_enter=30000:when=3+", "--", program("quistral")]
                sent = []

                def on_output(chunk):
                    # Killed amid the copy's writes (some 46, each held 30 ms).
                    if not sent and b"(3000000)" in chunk:
                        sent.append(True)
                        threading.Timer(0.3, kill_traced, (program("quistral"),)).start()

                try:
                    killed = drive(traced[0], traced[1:] + args, self.root, self.mnt, [disk],
                                   on_output=on_output)
                except DriveError as e:
                    self.fail(str(e))
                self.assertNotEqual(killed.code, 0, killed.transcript)
                left = [n for n in killed.disks[0] if n.startswith(".qd-")]
                self.assertEqual(len(left), 0 if kind == "btrfs" else 1, killed.transcript)
                result = self.run_on("quistral", args, [disk])
                self.assertEqual(result.code, 0, result.transcript)
                self.assert_on_disks(result, made, disk.precision, mover=False)
                disk.close()

    def test_a_btrfs_stick_just_emptied_is_filled_with_the_room_it_has(self):
        # btrfs counts the room of deleted files free only once its
        # transaction commits (up to half a minute later): a stick cleared
        # just before the run must still be planned with all its room.
        self.need("btrfs")
        disk = self.volume("btrfs", 5)

        def clear(path):
            for n in range(3):
                with open(os.path.join(path, f"old{n}.bin"), "wb") as f:
                    f.write(os.urandom(5 << 20))
            os.sync()
            for n in range(3):
                os.unlink(os.path.join(path, f"old{n}.bin"))

        disk.mount(self.mnt)
        clear(self.mnt)
        stale = os.statvfs(self.mnt)
        stale = stale.f_bavail * stale.f_frsize
        made = self.sources([5 << 20] * 6)
        self.assertLess(stale, 6 * (5 << 20), "btrfs gave its freed room back at once")

        class AsItIs:  # the volume stays mounted as the test left it
            def mount(self, path):
                pass

        result = self.run_on("quistral", [p for p, _, _ in made.values()] + [self.mnt],
                             [AsItIs()])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertNotIn(prompt_text(), result.transcript)
        self.assert_on_disks(result, made, 1, mover=False)

    def test_an_image_series_on_a_stick_of_each_kind(self):
        # Floppy images kept on a stick: each new image takes its name there
        # once it holds its first files.
        for kind in OtherVolume.KINDS:
            with self.subTest(kind=kind):
                self.need(kind)
                for f in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, f))
                stick = self.volume(kind, 7)
                stick.mount(self.mnt)
                images = os.path.join(self.mnt, "imgs")
                os.makedirs(images)
                made = self.sources([300_000] * 3)
                old = os.environ.get("SPACEWISE_A")
                os.environ["SPACEWISE_A"] = os.path.join(images, "D##.IMG") + ",720"
                try:
                    result = drive(program("quendral"), [p for p, _, _ in made.values()] + ["A:"],
                                   self.root, None, [])
                except DriveError as e:
                    self.fail(str(e))
                finally:
                    if old is None:
                        del os.environ["SPACEWISE_A"]
                    else:
                        os.environ["SPACEWISE_A"] = old
                self.assertEqual(result.code, 0, result.transcript)
                self.assertEqual(sorted(os.listdir(images)), ["D01.IMG", "D02.IMG"])
                found = {}
                env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
                for image in ("D01.IMG", "D02.IMG"):
                    path = os.path.join(images, image)
                    fsck = subprocess.run(["fsck.fat", "-n", path], capture_output=True,
                                          text=True)
                    self.assertEqual(fsck.returncode, 0, fsck.stdout)
                    for name in made:
                        got = subprocess.run(["mtype", "-i", path, "::" + name],
                                             capture_output=True, env=env)
                        if got.returncode == 0:
                            found[name] = got.stdout
                self.assertEqual({n: d for n, (_, d, _) in made.items()}, found)
                for path, _, _ in made.values():
                    self.assertFalse(os.path.exists(path))
                subprocess.run(["umount", self.mnt], check=True)
                stick.close()


class ImageRaces(Workspace):
    """What others do to an image while a run writes it."""

    def test_an_image_replaced_during_the_run_keeps_every_source(self):
        # The run writes the file it holds open; once another file has taken
        # the image's name, nothing it puts there is on the disk the user
        # will take away, so no source may go.
        strace = need_strace(self, "mkfs.fat")
        image = os.path.join(self.root, "one.img")
        spare = os.path.join(self.root, "spare.img")
        for path in (image, spare):
            subprocess.run(["mkfs.fat", "-C", path, "360"], check=True, capture_output=True)
        made = self.sources_of([150_000, 150_000])
        env = dict(os.environ, SPACEWISE_A=image, ASAN_OPTIONS="detect_leaks=0")
        seen = bytearray()
        replaced = []

        def on_output(chunk):
            seen.extend(chunk)
            if not replaced and b"(150000)" in seen:
                os.rename(spare, image)
                replaced.append(True)

        # Every write to the image waits a little, so that the name is taken
        # before the copies are named.
        traced = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                  "-e", "inject=pwrite64:delay_enter=100000", "--", program("quendral")]
        old = os.environ.copy()
        os.environ.update(env)
        try:
            result = drive(traced[0], traced[1:] + [p for p, _ in made] + ["A:"], self.root,
                           None, [], timeout=60, on_output=on_output)
        finally:
            os.environ.clear()
            os.environ.update(old)
        self.assertTrue(replaced, result.transcript)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn("Error writing file.\nDrive A: " + image
                      + " is no longer the disk this run wrote\n", result.transcript)
        for path, data in made:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, f"{path} was deleted")

    def sources_of(self, sizes):
        return [self.make_file(f"r{i}.dat", size)[:2] for i, size in enumerate(sizes)]

    def test_an_image_cut_or_replaced_at_the_prompt(self):
        # A single image is read afresh at each key: cut short it is no disk
        # (and asked for again), replaced by a fresh one it is the next disk.
        if not have("mkfs.fat") or not have("mcopy"):
            if os.environ.get("CI") == "true":
                self.fail("dosfstools or mtools is missing (tools/deps.sh installs them)")
            self.skipTest("needs mkfs.fat and mtools")
        image = os.path.join(self.root, "one.img")
        subprocess.run(["mkfs.fat", "-C", image, "360"], check=True, capture_output=True)
        made = [self.make_file(f"c{i}.dat", 150_000)[:2] for i in range(4)]

        def on_prompt(n):
            if n == 1:
                os.truncate(image, 100_000)
            elif n == 2:
                os.unlink(image)
                subprocess.run(["mkfs.fat", "-C", image, "720"], check=True,
                               capture_output=True)

        old = os.environ.get("SPACEWISE_A")
        os.environ["SPACEWISE_A"] = image
        try:
            result = drive(program("quendral"), [p for p, _ in made] + ["A:"], self.root, None,
                           [], on_prompt=on_prompt)
        except DriveError as e:
            self.fail(str(e))
        finally:
            if old is None:
                del os.environ["SPACEWISE_A"]
            else:
                os.environ["SPACEWISE_A"] = old
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(result.transcript.count("Press any key to continue."), 2,
                         result.transcript)
        self.assertIn("There is no disk in drive A:\n", result.transcript)
        fsck = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
        self.assertEqual(fsck.returncode, 0, fsck.stdout)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        # The second disk holds the files the first could not take.
        second = [
            (path, data) for path, data in made
            if subprocess.run(["mtype", "-i", image, "::" + os.path.basename(path).upper()],
                              capture_output=True, env=env).returncode == 0
        ]
        self.assertEqual(len(second), 2, result.transcript)
        for path, data in second:
            got = subprocess.run(["mtype", "-i", image, "::" + os.path.basename(path).upper()],
                                 capture_output=True, env=env).stdout
            self.assertTrue(got == data, path)
        for path, _ in made:
            self.assertFalse(os.path.exists(path), path)


class HostRaces(Workspace):
    """What others do to the destination while a run fills it."""

    def test_a_destination_renamed_during_the_run_loses_no_file(self):
        strace = need_strace(self)
        made = [self.make_file(f"d{i}.dat", 300_000)[:2] for i in range(4)]
        out = os.path.join(self.mnt, "out")
        moved = os.path.join(self.mnt, "moved")

        class WithOut:
            def mount(self, path):
                os.makedirs(path, exist_ok=True)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", path],
                               check=True)
                os.makedirs(out)

        renamed = []
        seen = bytearray()

        def on_output(chunk):
            # At the second file's line: the first copy waits for its name.
            seen.extend(chunk)
            if not renamed and seen.count(b"(300000)") >= 2:
                renamed.append(True)
                os.rename(out, moved)

        # Each read is held 20 ms, so that the rename comes before the
        # second file's copy is made.
        traced = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                  "inject=read:delay_enter=20000:when=2+", "--", program("quendral")]
        try:
            result = drive(traced[0], traced[1:] + [p for p, _ in made] + [out], self.root,
                           self.mnt, [WithOut()], on_output=on_output)
        except DriveError as e:
            self.fail(str(e))
        self.assertTrue(renamed, result.transcript)
        # The copies follow the directory they were made in: each file is
        # either still at its source or whole in the renamed directory, and
        # a run that says it placed everything has.
        disk = result.disks[0]
        for path, data in made:
            placed = disk.get("moved/" + os.path.basename(path).upper(), (None,))[0]
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, path)
                self.assertNotEqual(result.code, 0, result.transcript)
            else:
                self.assertTrue(placed == data, f"{path} is gone and its copy is not whole")
        self.assertEqual([n for n in disk if not n.startswith("moved/")], [], result.transcript)


class FuseDaemons(Workspace):
    """A volume served by a FUSE daemon (an NTFS stick, a network mount) is
    put on its medium by the daemon only when it is asked: a volume's sync
    does not reach it, an fsync of a file or a directory does."""

    def test_the_mover_has_each_copy_synced_by_the_daemon_before_its_source_goes(self):
        from test_promise import FAULTFS, FaultFs
        if not os.path.exists(FAULTFS) or not os.path.exists("/dev/fuse"):
            if os.environ.get("CI") == "true":
                self.fail("faultfs was not built or there is no /dev/fuse")
            self.skipTest("needs faultfs and /dev/fuse")
        log = os.path.join(self.root, "requests.log")
        # Sources and destination on the one volume, so that the daemon sees
        # the sources go too, in order.
        fs = FaultFs(os.path.join(self.root, "backing"), os.path.join(self.root, "stick"),
                     [f"--log={log}"])
        try:
            stick = fs.mountpoint
            os.makedirs(os.path.join(stick, "from"))
            os.makedirs(os.path.join(stick, "to"))
            made = [self.make_file(f"s{i}.dat", 50_000 + i, directory=os.path.join(stick, "from"))
                    for i in range(3)]
            try:
                result = drive(program("quendral"), [p for p, _, _ in made] + [
                    os.path.join(stick, "to")], self.root, None, [])
            except DriveError as e:
                self.fail(str(e))
            self.assertEqual(result.code, 0, result.transcript)
            for path, data, _ in made:
                self.assertFalse(os.path.exists(path))
                with open(os.path.join(stick, "to", os.path.basename(path).upper()), "rb") as f:
                    self.assertEqual(f.read(), data)
        finally:
            fs.close()
        with open(log) as f:
            requests = [line.split() for line in f]
        for path, _, _ in made:
            name = os.path.basename(path)
            gone = requests.index(["unlink", "/from/" + name])
            before = requests[:gone]
            # Its copy was synced under the name it was written under, and
            # the directory that holds its name after the name was given.
            renamed = [i for i, r in enumerate(before)
                       if r[0] == "rename" and r[2] == "/to/" + name.upper()]
            self.assertTrue(renamed, (name, requests))
            temp = before[renamed[-1]][1]
            self.assertIn(["fsync", temp], before[:renamed[-1]], (name, requests))
            self.assertIn(["fsyncdir", "/to"], before[renamed[-1]:], (name, requests))
