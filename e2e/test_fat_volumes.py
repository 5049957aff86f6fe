"""FAT drives among other holders and mistakes: one writer per volume, no
image where a device belongs, images made whole, read-only images read,
mapping mistakes named, and a series that goes on where a stopped run left
it.

Races are made deterministic by stalling the first run (strace delays its
flushes) and starting the second while it holds the volume.
"""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from harness import BUILD, as_user, drive, program
from test_fat_drives import (TZ, FatWorkspace, dos_stamp_ns, image_attributes, mkfs, mtools,
                             read_image)

NOT_READY = "\nQUENDRAL: error reading drive information"


def stalled(argv, delay_s):
    """`argv` run under strace, every flush of its data delayed."""
    strace = shutil.which("strace")
    return strace, ["-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                    "-e", "trace=fdatasync,fsync",
                    "-e", f"inject=fdatasync,fsync:delay_enter={int(delay_s * 1e6)}"] + argv


class FatHolders(FatWorkspace):
    def setUp(self):
        super().setUp()
        if not shutil.which("strace") and os.environ.get("CI") != "true":
            self.skipTest("strace is missing (tools/deps.sh installs it)")

    def holding_run(self, image, names, test):
        """Moves sources `names` onto `image` in a run whose flushes stall,
        and calls `test()` while that run holds the volume. Returns the
        holding run's result and what `test()` returned."""
        made = self.sources([5000] * len(names), names=names)
        path, argv = self.command("quendral", ["*.*", "A:"], {"SPACEWISE_A": image})
        path, argv = stalled([path] + argv, 1.5)
        holding = threading.Event()

        def seen(chunk, out=bytearray()):
            out.extend(chunk)
            if b"Disk in drive A: has" in out:
                holding.set()

        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            first = pool.submit(drive, path, argv, self.src, None, [], timeout=120,
                                on_output=seen)
            self.assertTrue(holding.wait(60), "the first run never opened its volume")
            second = test()
            result = first.result()
        self.assertEqual(result.code, 0, result.transcript)
        return made, result, second

    def test_a_second_run_on_the_same_image_is_refused(self):
        image = os.path.join(self.images, "ONE.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        self.own(other)
        theirs = [self.make_file(f"b{i}.dat", 5000, directory=other) for i in range(5)]

        def second_run():
            return self.run_fat("quendral", ["*.*", "A:"], {"SPACEWISE_A": image}, cwd=other)

        made, _, second = self.holding_run(image, [f"a{i}.dat" for i in range(5)], second_run)
        self.assertEqual(second.code, 1, second.transcript)
        self.assertIn("Drive A: is in use by another program", second.transcript)
        self.assertTrue(second.transcript.endswith(NOT_READY), second.transcript)
        self.assertLess(second.transcript.index("in use"), second.transcript.index(NOT_READY))
        for path, data, _ in theirs:  # nothing of the refused run was touched
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertImage(image, {e["target"]: (e["data"], e["stamp"]) for _, e in made})

    def test_a_new_image_whose_name_another_run_took_meanwhile_keeps_every_source(self):
        # A new image takes its name at its first batch's commit. Another run
        # made an image of that name while this one copied: that image is
        # theirs, untouched, and this batch fails with every source kept.
        made = self.sources([5000] * 5)
        image = os.path.join(self.images, "DISK01.IMG")
        path, argv = self.command("quendral", ["*.*", "A:"], {"SPACEWISE_A": self.series()})
        path, argv = stalled([path] + argv, 1.5)
        theirs = {}

        def seen(chunk, out=bytearray()):
            out.extend(chunk)
            if b"Disk in drive A: has" in out and not theirs:
                # The run's image is made and open, its one flush still ahead.
                mkfs(image, 12, 1440)
                with open(image, "rb") as f:
                    theirs["bytes"] = f.read()

        result = drive(path, argv, self.src, None, [], timeout=120, on_output=seen)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn("bytes", theirs)
        error = result.transcript.find("\nError writing file.\n")
        self.assertGreater(error, 0, result.transcript)
        self.assertTrue(result.transcript.endswith(
            f"Error writing file.\nDrive A: is in use by another program ({image})\n"),
            result.transcript)
        self.assertNotRegex(result.transcript, r"A:\s+\d+ bytes free\n")
        self.assertEqual(os.listdir(self.images), ["DISK01.IMG"])
        with open(image, "rb") as f:
            self.assertEqual(f.read(), theirs["bytes"])
        for _, entry in made:
            with open(entry["path"], "rb") as f:
                self.assertEqual(f.read(), entry["data"])

    def test_a_program_that_holds_the_image_makes_the_drive_not_ready(self):
        # A FUSE mount of an image shows no image in its mount source; its
        # daemon holds the image open, as this process does.
        image = os.path.join(self.images, "HELD.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        path, data, _ = self.make_file("keep.txt", 10)
        holder = subprocess.Popen(as_user() + ["python3", "-c",
                                               "import sys,time; f=open(sys.argv[1],'r+b'); "
                                               "print(1, flush=True); time.sleep(60)", image]
                                  if self.as_root else
                                  ["python3", "-c", "import sys,time; f=open(sys.argv[1],'r+b'); "
                                   "print(1, flush=True); time.sleep(60)", image],
                                  stdout=subprocess.PIPE)
        try:
            holder.stdout.readline()
            for program_name in ("quendral", "quistral"):
                with self.subTest(program_name):
                    result = self.run_fat(program_name, [path, "A:"], {"SPACEWISE_A": image})
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertIn("Drive A: is in use by another program", result.transcript)
        finally:
            holder.kill()
            holder.wait()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertImage(image, {})

    def test_both_letters_on_one_image_are_refused(self):
        # A second letter of the image the run writes is refused, not shared:
        # two caches of one volume would each write their own FAT back.
        for fat, kb in ((12, 1440), (32, 36000)):
            for program_name in ("quendral", "quistral"):
                with self.subTest(fat=fat, program=program_name):
                    image = os.path.join(self.images, f"SAME{fat}.IMG")
                    if os.path.exists(image):
                        os.unlink(image)
                    mkfs(image, fat, kb)
                    self.own(image)
                    expected = {}
                    for i in range(6):
                        p, data, stamp = self.make_file(f"s{i}.dat", 3000 + i, directory=self.root)
                        mtools("mcopy", "-m", "-i", image, p, "::/")
                        expected[f"s{i}.dat"] = (data, dos_stamp_ns(stamp))
                    mtools("mmd", "-i", image, "::/SUB")
                    result = self.run_fat(program_name, ["A:\\*.*", "B:\\SUB"],
                                          {"SPACEWISE_A": image, "SPACEWISE_B": image})
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertIn("Drive B: is the same disk as drive A:", result.transcript)
                    self.assertTrue(result.transcript.endswith(
                        f"\n{program_name.upper()}: error reading drive information"),
                        result.transcript)
                    self.assertImage(image, expected)
                    self.assertIn("SUB", image_attributes(image))

    def test_an_image_behind_a_loop_device_is_in_use(self):
        if not self.as_root and os.environ.get("CI") != "true":
            self.skipTest("loop devices need root")
        image = os.path.join(self.images, "LOOP.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        path, data, _ = self.make_file("keep.txt", 10)
        loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True,
                              text=True, check=True).stdout.strip()
        try:
            result = self.run_fat("quendral", [path, "A:"], {"SPACEWISE_A": image})
        finally:
            subprocess.run(["losetup", "-d", loop], check=True)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn("Drive A: is in use by another program", result.transcript)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertImage(image, {})


class FatPaths(FatWorkspace):
    def run_as_root(self, name, args, env):
        """The program as root (where the tests run as root): the case where
        a missing device would have become an image in memory."""
        settings = [f"TZ={TZ}"] + [f"{k}={v}" for k, v in env.items()]
        return drive(shutil.which("env"), settings + [program(name)] + list(args), self.src,
                     None, [], timeout=60)

    def test_a_missing_device_is_reported_and_never_made(self):
        path, data, _ = self.make_file("keep.txt", 10)
        cases = ["/dev/qd-no-such-device", "/dev/shm/qd-no-such-image.img"]
        run = self.run_as_root if self.as_root else (
            lambda n, a, e: self.run_fat(n, a, e))
        try:
            for device in cases:
                with self.subTest(device):
                    result = run("quendral", [path, "B:"], {"SPACEWISE_B": device})
                    self.assertEqual(result.code, 1, result.transcript)
                    self.assertIn(f"Drive B: there is no device {device}\n", result.transcript)
                    self.assertTrue(result.transcript.endswith(NOT_READY), result.transcript)
                    self.assertFalse(os.path.exists(device))
        finally:
            for device in cases:
                if os.path.isfile(device):
                    os.unlink(device)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_kill_while_an_image_is_made_leaves_nothing(self):
        path, _, _ = self.make_file("a.dat", 1000)
        command, argv = self.command("quistral", [path, "A:"],
                                     {"SPACEWISE_A": self.series() + ",1440"})
        command, argv = stalled([command] + argv, 5)
        proc = subprocess.Popen([command] + argv, cwd=self.src, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        # The image's first flush, before it has its name, is stalled.
        time.sleep(1.5)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        self.assertEqual(os.listdir(self.images), [])

    def test_where_unnamed_files_are_refused_dead_runs_images_are_swept(self):
        # A FUSE file system (faultfs) refuses O_TMPFILE: the image is made
        # under a hidden name, and those of runs that are gone are swept.
        faultfs = os.path.abspath(os.path.join(BUILD, "faultfs"))
        if not self.as_root or not os.path.exists(faultfs) or not os.path.exists("/dev/fuse"):
            if os.environ.get("CI") == "true":
                self.fail("faultfs, /dev/fuse and root are needed")
            self.skipTest("faultfs, /dev/fuse and root are needed")
        backing = os.path.join(self.root, "backing")
        mountpoint = os.path.join(self.root, "fuse")
        os.makedirs(backing)
        os.makedirs(mountpoint)
        fs = subprocess.Popen([faultfs, backing, mountpoint], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            for _ in range(400):
                if os.path.ismount(mountpoint):
                    break
                time.sleep(0.01)
            self.assertTrue(os.path.ismount(mountpoint))
            dead = subprocess.Popen(["true"])
            dead.wait()
            gone = f".DISK01.IMG.qd-{dead.pid}.tmp"
            alive = f".DISK01.IMG.qd-{os.getpid()}.tmp"
            for name in (gone, alive):
                with open(os.path.join(backing, name), "wb") as f:
                    f.truncate(1474560)
            path, data, stamp = self.make_file("a.dat", 1000)
            settings = [f"TZ={TZ}", f"SPACEWISE_A={mountpoint}/DISK##.IMG"]
            result = drive(shutil.which("env"), settings + [program("quistral"), path, "A:"],
                           self.src, None, [], timeout=60)
            self.assertEqual(result.code, 0, result.transcript)
            self.assertEqual(sorted(os.listdir(backing)), sorted(["DISK01.IMG", alive]))
        finally:
            subprocess.run(["umount", mountpoint], check=False)
            fs.wait(timeout=10)
        self.assertImage(os.path.join(backing, "DISK01.IMG"),
                         {"A.DAT": (data, dos_stamp_ns(stamp))})

    def test_a_read_only_image_is_copied_from(self):
        image = os.path.join(self.images, "RO.IMG")
        mkfs(image, 12, 1440)
        p, data, stamp = self.make_file("doc.txt", 7000, directory=self.root)
        mtools("mcopy", "-m", "-i", image, p, "::/")
        self.own(image)
        os.chmod(image, 0o444)
        dest = os.path.join(self.root, "out")
        os.mkdir(dest)
        self.own(dest)
        result = self.run_fat("quistral", ["a:\\*.*", dest], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        with open(os.path.join(dest, "DOC.TXT"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(os.path.join(dest, "DOC.TXT")).st_mtime_ns, dos_stamp_ns(stamp))
        self.assertImage(image, {"doc.txt": (data, dos_stamp_ns(stamp))})
        # The mover copies too, and keeps what the medium will not let it
        # delete, as with a write-protected floppy.
        moved = os.path.join(self.root, "moved")
        os.mkdir(moved)
        self.own(moved)
        result = self.run_fat("quendral", ["a:\\*.*", moved], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        with open(os.path.join(moved, "DOC.TXT"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertImage(image, {"doc.txt": (data, dos_stamp_ns(stamp))})


class FatMistakes(FatWorkspace):
    def test_mapping_mistakes_name_the_variable_and_the_problem(self):
        path, data, _ = self.make_file("keep.txt", 10)
        missing_dir = os.path.join(self.root, "nodir")
        cases = [
            ("disk.img,1.44", '"1.44" after the last comma is not a floppy size in KB'),
            ("disk.img,1000", '"1000" after the last comma is not a floppy size in KB'),
            ("my,disk.img", "a path that holds a comma needs ,SIZE after it"),
            ("a##b##.img", "two runs of #"),
            (os.path.join(missing_dir, "DISK##.IMG,720"),
             f"the directory of {missing_dir}/DISK01.IMG does not exist"),
        ]
        for value, problem in cases:
            with self.subTest(value):
                result = self.run_fat("quendral", [path, "A:"], {"SPACEWISE_A": value})
                self.assertEqual(result.code, 1, result.transcript)
                line = next((l for l in result.transcript.splitlines()
                             if l.startswith("SPACEWISE_A: ")), "")
                self.assertIn(problem, line, result.transcript)
                self.assertTrue(result.transcript.endswith(NOT_READY), result.transcript)
        self.assertFalse(os.path.exists(missing_dir))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_new_image_gets_the_destination_directory(self):
        # The README's example, typed into a fresh directory.
        games = os.path.join(self.root, "games")
        os.makedirs(games)
        self.own(games)
        made = [self.make_file(f"g{i}.dat", 400000 + i, directory=games) for i in range(5)]
        result = self.run_fat("quistral", ["games/*.*", "A:\\GAMES"],
                              {"SPACEWISE_A": "disks/GAMES.IMG"}, cwd=self.root,
                              on_prompt=lambda n: os.rename(
                                  os.path.join(self.images, "GAMES.IMG"),
                                  os.path.join(self.images, f"GAMES{n}.IMG")))
        self.assertEqual(result.code, 0, result.transcript)
        seen = {}
        for image in self.series_images():
            self.assertClean(image)
            for name, content in read_image(image).items():
                self.assertTrue(name.startswith("GAMES/"), name)
                seen[name] = content
        self.assertEqual(seen, {f"GAMES/G{i}.DAT": (data, dos_stamp_ns(stamp))
                                for i, (_, data, stamp) in enumerate(made)})


class SeriesGoesOn(FatWorkspace):
    def test_the_same_command_goes_on_after_ctrl_c(self):
        # 160 KB floppies hold 313 clusters of 512 bytes: two files each.
        for name in ("QUENDRAL", "QUISTRAL"):
            with self.subTest(name):
                for image in self.series_images():
                    os.unlink(image)
                for leftover in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, leftover))
                made = self.sources([70000, 70001, 70002, 70003, 70004, 70005])
                env = {"SPACEWISE_A": self.series() + ",160"}
                first = self.run_fat(name.lower(), ["*.*", "A:"], env, answers=[b"\x03"])
                self.assertEqual(first.code, 1, first.transcript)
                again = self.run_fat(name.lower(), ["*.*", "A:"], env)
                self.assertEqual(again.code, 0, again.transcript)
                disk1 = os.path.join(self.images, "DISK01.IMG")
                self.assertIn(f"{disk1} in drive A: can take none of the files: going on with "
                              "the next image.\n", again.transcript)
                if name == "QUISTRAL":  # the copies already made are refused, not made again
                    self.assertEqual(again.transcript.count("already exists"), 2)
                every = {}
                images = self.series_images()
                self.assertEqual(len(images), 3)
                for image in images:
                    self.assertClean(image)
                    files = read_image(image)
                    self.assertEqual(len(files), 2, image)
                    every.update(files)
                self.assertEqual(every, {e["target"]: (e["data"], e["stamp"]) for _, e in made})
        # The full images are passed over; a new image that takes nothing
        # still ends the run: the next one would take nothing either.
        self.sources([200000], prefix="big")
        result = self.run_fat("quendral", ["big*.*", "A:"], env)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertEqual(result.transcript.count("going on with the next image"), 3)
        self.assertTrue(result.transcript.endswith(
            "Disk in drive A: has 160256 bytes free.\n"
            "QUENDRAL: Not enough space to copy a file.\n"), result.transcript)
        self.assertEqual(len(self.series_images()), 4)

    def test_a_full_root_says_so_and_a_second_run_goes_on(self):
        # 160 KB floppies hold 64 root entries and 313 clusters.
        made = self.sources([10] * 100, prefix="r")
        env = {"SPACEWISE_A": self.series() + ",160"}
        first = self.run_fat("quendral", ["*.*", "A:"], env, answers=[b"\x03"])
        self.assertEqual(first.code, 1, first.transcript)
        taken = len(read_image(os.path.join(self.images, "DISK01.IMG")))
        self.assertLess(taken, 64)
        self.assertIn(f"The directory is full although drive A: has {(313 - taken) * 512} bytes "
                      "free: a subdirectory holds any number of files.\n", first.transcript)
        again = self.run_fat("quendral", ["*.*", "A:"], env)
        self.assertEqual(again.code, 0, again.transcript)
        self.assertIn("DISK01.IMG in drive A: can take none of the files", again.transcript)
        every = {}
        images = self.series_images()
        self.assertEqual(len(images), 2)
        for image in images:
            self.assertClean(image)
            every.update(read_image(image))
        self.assertEqual(every, {e["target"]: (e["data"], e["stamp"]) for _, e in made})

    def test_a_disk_that_fills_is_not_called_a_full_directory_when_sources_free_it(self):
        # Moved within one image into a subdirectory, whose growth takes a
        # cluster that the plan did not count: the last file finds the disk
        # full. The sources that the batch then deletes free the disk again,
        # but it was the disk, not the directory, that was full.
        image = os.path.join(self.images, "ONE.IMG")
        mkfs(image, 12, 1440)
        mtools("mmd", "-i", image, "::/SUB")
        filler = os.path.join(self.root, "filler.bin")
        with open(filler, "wb") as f:
            f.write(bytes(2766 * 512))  # 40 of the 2,847 clusters left free
        mtools("mcopy", "-i", image, filler, "::/")
        mtools("mattrib", "-i", image, "+h", "::/filler.bin")
        for i in range(20):
            path, _, _ = self.make_file(f"s{i:02d}.dat", 1024)
            mtools("mcopy", "-i", image, path, "::/")
        self.own(image)
        result = self.run_fat("quendral", ["A:\\*.*", "A:\\SUB"], {"SPACEWISE_A": image},
                              answers=[b"\x03"])
        self.assertIn("\nDisk in drive A: is full.\n", result.transcript)
        self.assertNotIn("The directory is full", result.transcript)
        self.assertClean(image)
        files = read_image(image)
        self.assertEqual(len([n for n in files if n.startswith("SUB")]), 19, sorted(files))
        self.assertEqual(len([n for n in files if "/" not in n and n != "filler.bin"]), 1,
                         sorted(files))

    def test_a_used_image_that_takes_none_asks_for_the_next(self):
        # One image swapped at each prompt, stopped with its root full: run
        # again, it takes nothing, and the next disk is asked for.
        made = self.sources([10] * 100, prefix="u")
        image = os.path.join(self.images, "ONE.IMG")
        env = {"SPACEWISE_A": image + ",160"}
        first = self.run_fat("quendral", ["*.*", "A:"], env, answers=[b"\x03"])
        self.assertEqual(first.code, 1, first.transcript)
        swapped = []

        def swap(n):
            swapped.append(image + f".{n}")
            os.rename(image, swapped[-1])

        again = self.run_fat("quendral", ["*.*", "A:"], env, on_prompt=swap)
        self.assertEqual(again.code, 0, again.transcript)
        self.assertIn("\nDisk in drive A: is full.\n", again.transcript)
        self.assertIn("\nPlease insert a new disk in drive A:\n", again.transcript)
        every = {}
        for disk in swapped + [image]:
            self.assertClean(disk)
            every.update(read_image(disk))
        self.assertEqual(every, {e["target"]: (e["data"], e["stamp"]) for _, e in made})


if __name__ == "__main__":
    import unittest
    unittest.main()
