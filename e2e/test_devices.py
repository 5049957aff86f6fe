"""Block devices as drives A: and B:, the figures a run prints beside what
readers nobody here wrote count on the volume, and the disk prompt on a
terminal through every way a run can end.

The device cases run as root on loop devices (512- and 4096-byte logical
sectors, write-protected, swapped, partitioned, mounted); they are skipped
where loop devices cannot be had. Every image is judged by `fsck.fat -n`
and mtools.
"""

import contextlib
import fcntl
import hashlib
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import termios
import time

from harness import DriveError, drive, loop_devices_problem, program
from test_fat_drives import TZ, FatWorkspace, dos_stamp_ns, fsck, mkfs, mtools, tool

NOT_READY = "\n{}: error reading drive information"
_LOOPS = None


def loops_problem():
    global _LOOPS
    if _LOOPS is None:
        _LOOPS = loop_devices_problem() or ""
    return _LOOPS


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fsck_counts(image):
    """(clusters in use, bad ones included; data clusters) as fsck.fat counts them."""
    _, text = fsck(image)
    found = re.search(r"(\d+) files?, (\d+)/(\d+) clusters", text)
    return int(found.group(2)), int(found.group(3))


def shown_free(free_clusters, cluster_bytes):
    """The free bytes a run shows: beyond 32,766 free clusters the volume is
    presented in doubled clusters, the free ones halved and rounded down."""
    while free_clusters > 32766:
        free_clusters //= 2
        cluster_bytes *= 2
    return free_clusters * cluster_bytes


@contextlib.contextmanager
def loop(image, *options):
    """A loop device over `image`, detached at the end if it still is there."""
    device = subprocess.run(["losetup", "-f", "--show", *options, image], capture_output=True,
                            text=True, check=True).stdout.strip()
    try:
        yield device
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True)


class DeviceWorkspace(FatWorkspace):
    def setUp(self):
        super().setUp()
        problem = loops_problem()
        if problem:
            if os.environ.get("CI") == "true":
                self.fail(problem)
            self.skipTest(problem)

    def run_root(self, name, args, env, answers=(), on_prompt=None, cwd=None):
        """The program as root: a device node needs no owner of its own then."""
        settings = [f"TZ={TZ}"] + [f"{k}={v}" for k, v in env.items()]
        try:
            return drive(shutil.which("env"), settings + [program(name)] + list(args),
                         cwd or self.src, None, [], answers, on_prompt=on_prompt, timeout=60)
        except DriveError as e:
            self.fail(str(e))

    def expected(self, made):
        return {e["target"]: (e["data"], e["stamp"]) for _, e in made}

    def assertKept(self, made):
        for _, entry in made:
            with open(entry["path"], "rb") as f:
                self.assertEqual(f.read(), entry["data"], entry["path"])


class DeviceGeometry(DeviceWorkspace):
    def test_fat12_16_32_on_512_and_4096_byte_sectors(self):
        # (logical sector, FAT type, KiB): the 4096-byte FAT32 volume has more
        # than 32,766 free clusters, so its figures are presented doubled.
        cases = [(512, 12, 1440), (512, 16, 20000), (512, 32, 40000), (4096, 12, 4000),
                 (4096, 32, 300000)]
        for sector, fat, kib in cases:
            with self.subTest(sector=sector, fat=fat):
                image = os.path.join(self.root, f"dev{sector}-{fat}.img")
                with open(image, "wb") as f:
                    f.truncate(kib * 1024)
                made = self.sources([37013, 74013, 5000, 0], prefix=f"g{fat}{sector // 512}")
                with loop(image, "-b", str(sector)) as device:
                    subprocess.run([tool("mkfs.fat"), "-F", str(fat), "-S", str(sector), device],
                                   check=True, capture_output=True)
                    used, total = fsck_counts(device)
                    cluster = int(re.search(r"(\d+) bytes per cluster",
                                            subprocess.run([tool("fsck.fat"), "-n", "-v", device],
                                                           capture_output=True,
                                                           text=True).stdout).group(1))
                    result = self.run_root("quendral", ["g*.*", "A:"], {"SPACEWISE_A": device})
                    self.assertEqual(result.code, 0, result.transcript)
                    self.assertIn(f"Disk in drive A: has {shown_free(total - used, cluster)} "
                                  "bytes free.\n", result.transcript)
                    used_after, _ = fsck_counts(device)
                    last = re.findall(r"A:\s*(\d+) bytes free\n", result.transcript)[-1]
                    self.assertEqual(int(last), shown_free(total - used_after, cluster))
                self.assertImage(image, self.expected(made))

    def test_a_volume_of_512_byte_sectors_on_a_device_of_4096_byte_sectors(self):
        # An image made elsewhere, put behind a device of larger sectors:
        # the volume's own sector size rules.
        image = os.path.join(self.root, "small-sectors.img")
        mkfs(image, 12, 1440)
        made = self.sources([37013, 511, 0, 200000])
        with loop(image, "-b", "4096") as device:
            result = self.run_root("quendral", ["*.*", "A:"], {"SPACEWISE_A": device})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("Disk in drive A: has 1457664 bytes free.\n", result.transcript)
        used, total = fsck_counts(image)
        self.assertTrue(result.transcript.endswith(f"A:{(total - used) * 512:7d} bytes free\n"),
                        result.transcript)
        self.assertImage(image, self.expected(made))


class WriteProtectedDevices(DeviceWorkspace):
    def protected(self, image, how):
        if how == "losetup -r":
            return loop(image, "-r")

        @contextlib.contextmanager
        def set_ro():
            with loop(image) as device:
                # The flag outlives the detach: the next user of the device
                # would find it write-protected.
                try:
                    subprocess.run(["blockdev", "--setro", device], check=True)
                    yield device
                finally:
                    subprocess.run(["blockdev", "--setrw", device], check=True)
        return set_ro()

    def test_a_write_protected_device_is_not_ready_and_never_written(self):
        # It opens for writing all the same; every write would fail deep in
        # the first copy, with a message that names no cause.
        image = os.path.join(self.root, "ro.img")
        mkfs(image, 12, 1440)
        before = digest(image)
        made = self.sources([3000, 4000])
        for how in ("losetup -r", "blockdev --setro"):
            for name in ("quendral", "quistral"):
                with self.subTest(how=how, program=name), self.protected(image, how) as device:
                    result = self.run_root(name, ["*.*", "A:"], {"SPACEWISE_A": device})
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertIn(f"Drive A: cannot open {device}: the medium is write-protected\n",
                                  result.transcript)
                    self.assertTrue(result.transcript.endswith(NOT_READY.format(name.upper())),
                                    result.transcript)
                    self.assertNotIn("Error", result.transcript)
        self.assertKept(made)
        self.assertEqual(digest(image), before)

    def test_the_files_of_a_write_protected_device_are_copied_and_kept_by_the_mover(self):
        image = os.path.join(self.root, "src.img")
        mkfs(image, 12, 1440)
        files = {}
        for name, size in (("one.txt", 3000), ("two.txt", 0)):
            path, data, stamp = self.make_file(name, size, directory=self.root)
            mtools("mcopy", "-m", "-i", image, path, "::/")
            files[name.upper()] = (data, dos_stamp_ns(stamp))
        before = digest(image)
        dest = os.path.join(self.root, "out")
        os.mkdir(dest)
        with self.protected(image, "blockdev --setro") as device:
            result = self.run_root("quendral", ["a:\\*.*", dest], {"SPACEWISE_A": device})
        self.assertEqual(result.code, 0, result.transcript)
        for name, (data, stamp) in files.items():
            with open(os.path.join(dest, name), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(os.stat(os.path.join(dest, name)).st_mtime_ns, stamp)
        self.assertEqual(digest(image), before)


class DevicesSwappedAtThePrompt(DeviceWorkspace):
    def test_a_device_detached_or_shrunk_at_the_prompt_is_no_disk(self):
        # Two files of 1000 KB: one to each 1.44 MB floppy. At the prompt the
        # device goes away, or shrinks below the volume its boot sector
        # describes: no disk is in the drive, and the prompt comes again.
        for how in ("detach", "shrink"):
            with self.subTest(how):
                image = os.path.join(self.root, f"{how}.img")
                mkfs(image, 12, 1440)
                made = self.sources([1000 * 1024, 1000 * 1024], prefix=f"{how[0]}")
                with loop(image) as device:
                    saved = {}

                    def swap(n):
                        if n != 1:
                            return
                        with open(image, "rb") as f:
                            saved["bytes"] = f.read()
                        if how == "detach":
                            subprocess.run(["losetup", "-d", device], check=True)
                        else:
                            os.truncate(image, 100 * 1024)
                            subprocess.run(["losetup", "-c", device], check=True)

                    result = self.run_root("quistral", [f"{how[0]}*.*", "A:"],
                                           {"SPACEWISE_A": device}, answers=[b" ", b"\x03"],
                                           on_prompt=swap)
                self.assertEqual(result.code, 1, result.transcript)
                prompt = "\nPlease insert a new disk in drive A:\n\aPress any key to continue."
                holds = ("holds no medium" if how == "detach"
                         else "holds no FAT volume (volume larger than its medium)")
                self.assertTrue(result.transcript.endswith(
                    f"{prompt}\n\nDrive A: {device} {holds}\nThere is no disk in drive A:\n"
                    + prompt + "^C\n"), result.transcript)
                with open(image, "wb") as f:
                    f.write(saved["bytes"])
                self.assertImage(image, self.expected(made[:1]))

    def test_a_new_volume_on_the_device_at_the_prompt_is_planned_afresh(self):
        # The medium changes under the same device: larger, with a volume of
        # another FAT type and cluster size.
        image = os.path.join(self.root, "grow.img")
        mkfs(image, 12, 1440)
        made = self.sources([1000 * 1024, 1000 * 1024, 1000 * 1024])
        with loop(image) as device:
            def swap(n):
                os.truncate(image, 20000 * 1024)
                subprocess.run(["losetup", "-c", device], check=True)
                subprocess.run([tool("mkfs.fat"), "-F", "16", "-s", "4", device], check=True,
                               capture_output=True)

            result = self.run_root("quistral", ["*.*", "A:"], {"SPACEWISE_A": device},
                                   on_prompt=swap)
        self.assertEqual(result.code, 0, result.transcript)
        used, total = fsck_counts(image)
        self.assertIn(f"Disk in drive A: has {(total - used + 2 * 500) * 2048} bytes free.\n",
                      result.transcript)
        self.assertImage(image, self.expected(made[1:]))


class PartitionedAndMountedDevices(DeviceWorkspace):
    def test_a_partitioned_device_is_not_ready_and_never_written(self):
        # An MBR with one FAT partition at 1 MiB: the device itself holds no
        # volume at its start; the partition (here a loop device at its
        # offset) is the drive to map.
        image = os.path.join(self.root, "parted.img")
        with open(image, "wb") as f:
            f.truncate(20 << 20)
            mbr = bytearray(512)
            mbr[446:462] = bytes([0, 0, 0, 0, 6, 0, 0, 0]) + struct.pack("<II", 2048, 38912)
            mbr[510:512] = b"\x55\xaa"
            f.write(mbr)
        with loop(image, "-o", str(1 << 20)) as partition:
            subprocess.run([tool("mkfs.fat"), "-F", "16", partition], check=True,
                           capture_output=True)
        before = digest(image)
        made = self.sources([3000, 4000])
        with loop(image) as device:
            for name in ("quendral", "quistral"):
                with self.subTest(name):
                    result = self.run_root(name, ["*.*", "A:"], {"SPACEWISE_A": device})
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertIn(f"Drive A: {device} holds partitions: map the partition that "
                                  "holds the FAT volume\n", result.transcript)
                    self.assertTrue(result.transcript.endswith(NOT_READY.format(name.upper())),
                                    result.transcript)
        self.assertKept(made)
        self.assertEqual(digest(image), before)
        with loop(image, "-o", str(1 << 20)) as partition:
            result = self.run_root("quistral", ["*.*", "A:"], {"SPACEWISE_A": partition})
            self.assertEqual(result.code, 0, result.transcript)
            self.assertClean(partition)
        with open(image, "rb") as f:
            self.assertEqual(f.read(512), bytes(mbr))

    def test_a_mounted_device_is_in_use_and_never_written(self):
        image = os.path.join(self.root, "mounted.img")
        with open(image, "wb") as f:
            f.truncate(4 << 20)
        made = self.sources([3000])
        with loop(image) as device:
            subprocess.run(["mkfs.ext2", "-q", device], check=True, capture_output=True)
            os.makedirs(self.mnt)
            subprocess.run(["mount", device, self.mnt], check=True)
            try:
                before = digest(device)
                for name in ("quendral", "quistral"):
                    with self.subTest(name):
                        result = self.run_root(name, ["*.*", "A:"], {"SPACEWISE_A": device})
                        self.assertEqual(result.code, 1, result.transcript)
                        self.assertIn(f"Drive A: is in use by another program ({device})\n",
                                      result.transcript)
                        self.assertTrue(result.transcript.endswith(NOT_READY.format(name.upper())))
                self.assertEqual(digest(device), before)
            finally:
                subprocess.run(["umount", self.mnt], check=True)
        self.assertKept(made)


class DevicesOverOneImage(DeviceWorkspace):
    def test_two_loop_devices_over_one_image_are_one_disk(self):
        # Each letter would keep a FAT of its own and write it back over the
        # other's: the copies lose their clusters while their sources go.
        image = os.path.join(self.root, "one.img")
        mkfs(image, 12, 1440)
        for name in ("a.dat", "b.dat"):
            path, _, _ = self.make_file(name, 30000, directory=self.root)
            mtools("mcopy", "-m", "-i", image, path, "::/")
        mtools("mmd", "-i", image, "::/SUB")
        before = digest(image)
        with loop(image) as first, loop(image) as second:
            for name in ("quendral", "quistral"):
                with self.subTest(name):
                    result = self.run_root(name, ["A:\\*.*", "B:\\SUB"],
                                           {"SPACEWISE_A": first, "SPACEWISE_B": second})
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertRegex(result.transcript,
                                     rf"Drive [AB]: is in use by another program \(({first}|"
                                     rf"{second})\)\n")
        self.assertEqual(digest(image), before)
        self.assertClean(image)

    def test_a_loop_device_over_an_image_that_another_program_holds_is_in_use(self):
        image = os.path.join(self.root, "held.img")
        mkfs(image, 12, 1440)
        before = digest(image)
        made = self.sources([3000])
        holder = subprocess.Popen(["python3", "-c", "import sys,time; f=open(sys.argv[1],'r+b'); "
                                   "print(1, flush=True); time.sleep(60)", image],
                                  stdout=subprocess.PIPE)
        try:
            holder.stdout.readline()
            with loop(image) as device:
                result = self.run_root("quendral", ["*.*", "A:"], {"SPACEWISE_A": device})
        finally:
            holder.kill()
            holder.wait()
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn(f"Drive A: is in use by another program ({device})\n", result.transcript)
        self.assertKept(made)
        self.assertEqual(digest(image), before)


class HonestFigures(FatWorkspace):
    def test_a_fat32_free_count_that_is_wrong_is_counted_not_trusted(self):
        # The FSInfo sector's free count and next-free hint are hints only.
        made = self.sources([37013, 5000, 1])
        for field, value in ((488, 0xFFFFFFFF), (488, 0), (488, 5), (488, 0x7FFFFFFF),
                             (492, 0xFFFFFFFF), (492, 0), (492, 10 ** 6)):
            with self.subTest(field=field, value=value):
                image = os.path.join(self.images, f"INFO{field}-{value}.IMG")
                mkfs(image, 32, 40000)
                with open(image, "r+b") as f:
                    f.seek(512 + field)
                    f.write(struct.pack("<I", value))
                self.own(image)
                used, total = fsck_counts(image)
                result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": image})
                self.assertEqual(result.code, 0, result.transcript)
                self.assertIn(f"Disk in drive A: has {shown_free(total - used, 512)} bytes free.\n",
                              result.transcript)
                used_after, _ = fsck_counts(image)
                last = re.findall(r"A:\s*(\d+) bytes free\n", result.transcript)[-1]
                self.assertEqual(int(last), shown_free(total - used_after, 512))
                self.assertImage(image, self.expected(made))
                with open(image, "rb") as f:
                    f.seek(512 + 488)
                    self.assertEqual(struct.unpack("<I", f.read(4))[0], total - used_after)

    def test_bad_clusters_are_not_free(self):
        image = os.path.join(self.images, "BAD.IMG")
        bad = os.path.join(self.root, "bad.txt")
        with open(bad, "w") as f:
            f.write("100\n101\n102\n700\n701\n")  # 1 KiB blocks: two clusters each
        subprocess.run([tool("mkfs.fat"), "-C", "-F", "12", "-l", bad, image, "1440"],
                       check=True, capture_output=True)
        self.own(image)
        used, total = fsck_counts(image)  # the bad clusters count as used
        self.assertEqual(used, 10)
        # Both fit the floppy's clusters only if the bad ones were free.
        made = self.sources([728000, 726000])
        result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": image},
                              answers=[b"\x03"])
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn(f"Disk in drive A: has {(total - used) * 512} bytes free.\n",
                      result.transcript)
        self.assertIn(f"F01.DAT{' ' * 38}(728000)   A: 724480 bytes free\n", result.transcript)
        self.assertImage(image, self.expected(made[:1]))

    expected = DeviceWorkspace.expected


class Terminal(FatWorkspace):
    """The prompt on a pseudo-terminal whose slave side the test keeps, so
    that its settings and what is left in its input can be read after the
    run."""

    def run_tty(self, answer, at_prompt=None, stdout=None):
        """Copies three 1000 KB files onto a series of floppies (two
        prompts), answering each prompt with `answer`, or with
        `at_prompt(proc)` at the first. Returns (code, transcript, settings
        before, settings after, bytes left unread in the terminal's input)."""
        for name in os.listdir(self.images):
            os.unlink(os.path.join(self.images, name))
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        env = dict(os.environ, TZ=TZ, SPACEWISE_A=self.series())
        proc = subprocess.Popen([program("quistral"), "*.*", "A:"], stdin=slave,
                                stdout=stdout if stdout is not None else slave, stderr=slave,
                                cwd=self.src, env=env, start_new_session=True)
        out = bytearray()
        prompts = 0
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                ready = select.select([master], [], [], 0.05)[0]
                if ready:
                    out += os.read(master, 65536)
                if out.count(b"Press any key to continue.") > prompts:
                    prompts += 1
                    for _ in range(400):  # the key must come once the terminal is raw
                        if not termios.tcgetattr(slave)[3] & termios.ICANON:
                            break
                        time.sleep(0.005)
                    if at_prompt is not None and prompts == 1:
                        at_prompt(proc)
                    else:
                        os.write(master, answer)
                if proc.poll() is not None and not ready:
                    break
            else:
                proc.kill()
                self.fail("the run did not end: " + out.decode("latin-1"))
            code = proc.wait()
            while select.select([master], [], [], 0.05)[0]:
                out += os.read(master, 65536)
            after = termios.tcgetattr(slave)
            left = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0]
        finally:
            os.close(master)
            os.close(slave)
        return code, out.decode("latin-1").replace("\r\n", "\n"), before, after, left

    def test_a_key_sent_as_several_bytes_answers_once_and_leaves_nothing_behind(self):
        # Arrow and function keys arrive as escape sequences; what the run
        # did not take would reach the shell once the run ends.
        self.sources([1000 * 1024] * 3)
        for key in (b"\x1b[A", b"\x1bOP", b"\x1b[15~", b"\x1b", b"\x04"):
            with self.subTest(key=key):
                code, text, before, after, left = self.run_tty(key)
                self.assertEqual(code, 0, text)
                self.assertEqual(text.count("Press any key to continue."), 2)
                self.assertEqual(len(self.series_images()), 3)
                self.assertEqual(left, 0)
                self.assertEqual(after, before)

    def test_the_terminal_is_restored_however_the_run_ends_at_the_prompt(self):
        self.sources([1000 * 1024] * 3)
        endings = [("Ctrl-C", None)]
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            endings.append((sig.name, lambda proc, sig=sig: proc.send_signal(sig)))
        for name, ending in endings:
            with self.subTest(name):
                code, text, before, after, _ = self.run_tty(b"\x03", at_prompt=ending)
                self.assertEqual(code, 1, text)
                self.assertEqual(after, before)
                self.assertEqual(text.count("Press any key to continue."), 1)
                images = self.series_images()
                self.assertEqual(len(images), 1)
                self.assertClean(images[0])

    def test_input_that_ends_or_a_terminal_that_hangs_up_ends_the_run_as_ctrl_c(self):
        self.sources([1000 * 1024] * 3)
        env = dict(os.environ, TZ=TZ, SPACEWISE_A=self.series())
        reader, writer = os.pipe()
        os.close(writer)
        for name, stdin in (("/dev/null", subprocess.DEVNULL), ("a closed pipe", reader)):
            with self.subTest(name):
                for image in self.series_images():
                    os.unlink(image)
                done = subprocess.run([program("quistral"), "*.*", "A:"], cwd=self.src, env=env,
                                      stdin=stdin, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 1, done)
                self.assertTrue(done.stdout.endswith(b"Press any key to continue.^C\n"), done)
                self.assertEqual(len(self.series_images()), 1)
                self.assertClean(self.series_images()[0])
        os.close(reader)
        with self.subTest("hung up"):
            for image in self.series_images():
                os.unlink(image)
            master, slave = pty.openpty()
            proc = subprocess.Popen([program("quistral"), "*.*", "A:"], stdin=slave,
                                    stdout=slave, stderr=slave, cwd=self.src, env=env,
                                    start_new_session=True)
            os.close(slave)
            out = bytearray()
            while b"Press any key to continue." not in out and proc.poll() is None:
                if select.select([master], [], [], 0.05)[0]:
                    out += os.read(master, 65536)
            for _ in range(400):
                if not termios.tcgetattr(master)[3] & termios.ICANON:
                    break
                time.sleep(0.005)
            os.close(master)  # the terminal is gone: its reads fail
            self.assertEqual(proc.wait(timeout=30), 1)
            self.assertEqual(len(self.series_images()), 1)
            self.assertClean(self.series_images()[0])

    def test_standard_output_that_cannot_be_written_fails_the_run(self):
        # Its lines are what tells the user where each file went: a run
        # whose lines were lost does not end as a success.
        self.sources([1000, 2000])
        dest = os.path.join(self.root, "out")
        reader, writer = os.pipe()
        os.close(reader)
        for name, target in (("a full disk", "/dev/full"), ("a closed pipe", writer)):
            with self.subTest(name):
                shutil.rmtree(dest, ignore_errors=True)
                os.mkdir(dest)
                out = open(target, "wb") if isinstance(target, str) else target
                try:
                    done = subprocess.run([program("quistral"), "*.*", dest], cwd=self.src,
                                          stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.PIPE, text=True, timeout=30)
                finally:
                    if isinstance(target, str):
                        out.close()
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr,
                                 r"^\nQUISTRAL: error writing standard output: .+\n$")
                self.assertEqual(sorted(os.listdir(dest)), ["F01.DAT", "F02.DAT"])
        os.close(writer)
