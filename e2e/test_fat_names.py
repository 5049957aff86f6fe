"""FAT drives on the edges of the format: names a long name cannot hold,
times an entry cannot hold, files of ours and not ours left by a killed run,
and the geometries that mkfs.fat makes on request.

Images are judged by fsck.fat -n and mtools where those read them, and by
the layer's own reader (fat_tool, under ASan in the sanitizer build) where
they do not.
"""

import os
import shutil
import struct
import subprocess
import time

from harness import BUILD, drive
from test_fat_drives import TZ, FatWorkspace, dos_stamp_ns, fsck, mkfs, mtools, read_image

FAT_TOOL = os.path.join(BUILD, "fat_tool")


def local_ns(*fields):
    """The POSIX time of a local time of the tests' zone, in nanoseconds."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = TZ
    time.tzset()
    try:
        return int(time.mktime(fields + (0, 0, -1))) * 1_000_000_000
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


def root_entries(image):
    """(name 8.3, attributes, time word, date word, size) of every short entry
    of a FAT12/16 image's fixed root."""
    with open(image, "rb") as f:
        boot = f.read(512)
        bps, _, reserved, fats, roots = struct.unpack_from("<HBHBH", boot, 11)
        fat_sectors = struct.unpack_from("<H", boot, 22)[0]
        f.seek((reserved + fats * fat_sectors) * bps)
        raw = f.read(roots * 32)
    out = []
    for at in range(0, len(raw), 32):
        entry = raw[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5 or entry[11] & 0x3F == 0x0F or entry[11] & 0x08:
            continue
        name = entry[:8].decode("latin-1").rstrip()
        ext = entry[8:11].decode("latin-1").rstrip()
        wtime, wdate = struct.unpack_from("<HH", entry, 22)
        size = struct.unpack_from("<I", entry, 28)[0]
        out.append((name + ("." + ext if ext else ""), entry[11], wtime, wdate, size))
    return out


def lost_clusters(image):
    """What fsck.fat -n would reclaim, as its line says it ('' when nothing)."""
    _, text = fsck(image)
    return "\n".join(line for line in text.splitlines() if "unused cluster" in line)


class Names(FatWorkspace):
    def test_names_that_are_stored_alike_are_refused_before_the_plan(self):
        image = os.path.join(self.images, "N.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        # On the disk already: a plain name that a substitution gives again.
        taken, _, _ = self.make_file("c_d.txt", 10, directory=self.root)
        mtools("mcopy", "-m", "-i", image, taken, "::/C_D.TXT")
        names = ["what?.txt", "what|.txt", "c|d.txt", "name. ", "name", " lead.txt",
                 "lead.txt"]
        made = {}
        for i, name in enumerate(names):
            path, data, stamp = self.make_file(name, 1000 + 700 * i)
            made[name] = (data, dos_stamp_ns(stamp))
        result = self.run_fat("quistral", names + ["A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        for refused in ("WHAT|.TXT", "C|D.TXT", "NAME", "LEAD.TXT"):
            self.assertIn(f"File A:\\{refused} already exists; removing from copy list.\n",
                          result.transcript)
        self.assertNotIn("Error", result.transcript)
        self.assertClean(image)
        got = read_image(image)
        self.assertEqual(sorted(got), ["C_D.TXT", "LEAD.TXT", "NAME", "WHAT_.TXT"])
        self.assertEqual(got["WHAT_.TXT"], made["what?.txt"])
        self.assertEqual(got["NAME"], made["name. "])
        self.assertEqual(got["LEAD.TXT"], made[" lead.txt"])

    def test_aliases_step_over_the_names_of_the_plan(self):
        image = os.path.join(self.images, "L.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        for n in (1, 2):
            path, _, _ = self.make_file(f"old{n}.txt", 10, directory=self.root)
            mtools("mcopy", "-m", "-i", image, path, f"::/LETTER~{n}.TXT")
        names = ["letter to the bank.txt", "LETTER~3.TXT", "letter to the tax office.txt",
                 "LETTER~4.TXT"]
        made = {}
        for i, name in enumerate(names):
            path, data, stamp = self.make_file(name, 500 * (4 - i))
            made[name.upper()] = (data, dos_stamp_ns(stamp))
        result = self.run_fat("quendral", names + ["A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertNotIn("already exists", result.transcript)
        self.assertClean(image)
        got = read_image(image)
        for name, want in made.items():
            self.assertEqual(got[name], want, name)
        shorts = sorted(e[0] for e in root_entries(image))
        self.assertEqual(shorts, [f"LETTER~{n}.TXT" for n in range(1, 7)])


class Times(FatWorkspace):
    def test_times_an_entry_cannot_hold_are_stored_as_the_nearest(self):
        image = os.path.join(self.images, "T.IMG")
        cases = {"epoch.txt": (0, local_ns(1980, 1, 1, 0, 0, 0)),
                 "early.txt": (-86400 * 365 * 1_000_000_000, local_ns(1980, 1, 1, 0, 0, 0)),
                 "far.txt": (7_258_118_400 * 1_000_000_000, local_ns(2107, 12, 31, 23, 59, 58))}
        for program in ("quistral", "quendral"):
            with self.subTest(program):
                if os.path.exists(image):
                    os.unlink(image)
                wanted = {}
                for name, (mtime, stored) in cases.items():
                    path, data, _ = self.make_file(name, 3000)
                    os.utime(path, ns=(mtime, mtime))
                    wanted[name.upper()] = (data, stored)
                path, data, stamp = self.make_file("ordinary.txt", 100)
                wanted["ORDINARY.TXT"] = (data, dos_stamp_ns(stamp))
                result = self.run_fat(program, ["*.*", "A:"], {"SPACEWISE_A": f"{image},720"})
                self.assertEqual(result.code, 0, result.transcript)
                # mtools reads the last day of 2107 as a day later (it counts
                # 2100 as a leap year): that entry is judged by its words.
                far_data, _ = wanted.pop("FAR.TXT")
                got = read_image(image)
                self.assertEqual(got.pop("FAR.TXT")[0], far_data)
                self.assertClean(image)
                self.assertEqual(got, wanted)
                words = {e[0]: (e[2], e[3]) for e in root_entries(image)}
                self.assertEqual(words["FAR.TXT"], ((23 << 11) | (59 << 5) | 29,
                                                    (127 << 9) | (12 << 5) | 31))
                self.assertEqual(words["EPOCH.TXT"], (0, (1 << 5) | 1))
                self.assertEqual(len(os.listdir(self.src)), 4 if program == "quistral" else 0)
                for name in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, name))

    def test_an_entrys_own_words_are_copied_between_fat_drives(self):
        source = os.path.join(self.images, "A.IMG")
        mkfs(source, 12, 1440)
        self.own(source)
        for name in ("NODATE.TXT", "PLAIN.TXT"):
            path, _, _ = self.make_file(name.lower(), 2000, directory=self.root)
            mtools("mcopy", "-m", "-i", source, path, f"::/{name}")
        # An entry with a date word of 0 (no valid date), as old tools left
        # them, and one with an ordinary stamp.
        words = {"NODATE.TXT": (0x6C2F, 0x0000), "PLAIN.TXT": (0x5A3E, 0x3A85)}
        with open(source, "r+b") as f:
            for index, (name, _, _, _, _) in enumerate(root_entries(source)):
                at = (1 + 2 * 9) * 512 + index * 32 + 22
                f.seek(at)
                f.write(struct.pack("<HH", *words[name]))
        self.assertEqual({e[0]: (e[2], e[3]) for e in root_entries(source)}, words)
        target = os.path.join(self.images, "B.IMG")
        result = self.run_fat("quistral", ["A:\\*.*", "B:"],
                              {"SPACEWISE_A": source, "SPACEWISE_B": f"{target},1440"})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual({e[0]: (e[2], e[3]) for e in root_entries(target)}, words)
        self.assertClean(target)


class Leftovers(FatWorkspace):
    def test_a_users_file_named_like_our_temporaries_is_kept(self):
        image = os.path.join(self.images, "U.IMG")
        mkfs(image, 12, 1440)
        self.own(image)
        path, data, stamp = self.make_file("mine", 5000, directory=self.root)
        mtools("mcopy", "-m", "-i", image, path, "::/~TMP0000.$$$")
        mtools("mattrib", "-i", image, "+h", "::/~TMP0000.$$$")
        empty, _, empty_stamp = self.make_file("empty", 0, directory=self.root)
        mtools("mcopy", "-m", "-i", image, empty, "::/~TMP0001.$$$")
        mtools("mattrib", "-i", image, "+h", "::/~TMP0001.$$$")
        copied = self.sources([3000, 12000])
        result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        want = {e["target"]: (e["data"], e["stamp"]) for _, e in copied}
        want["~TMP0000.$$$"] = (data, dos_stamp_ns(stamp))
        want["~TMP0001.$$$"] = (b"", dos_stamp_ns(empty_stamp))
        self.assertImage(image, want)

    def test_the_run_after_a_kill_takes_back_what_the_killed_run_left(self):
        image = os.path.join(self.images, "K.IMG")
        mkfs(image, 12, 360)
        self.own(image)
        # Another tool's lost chain: clusters 300 to 304, owned by no entry.
        with open(image, "r+b") as f:
            for copy in (0, 1):
                base = 512 + copy * 2 * 512
                f.seek(base)
                fat = bytearray(f.read(2 * 512))
                for c in range(300, 305):
                    value = 0xFFF if c == 304 else c + 1
                    at = c + c // 2
                    pair = fat[at] | fat[at + 1] << 8
                    pair = (pair & 0x000F) | value << 4 if c & 1 else (pair & 0xF000) | value
                    fat[at], fat[at + 1] = pair & 0xFF, pair >> 8
                f.seek(base)
                f.write(fat)
        before = lost_clusters(image)
        self.assertIn("5 unused clusters", before)
        self.sources([90 * 1024], prefix="big")
        with open(image, "rb") as f:
            pristine = f.read()
        # Killed at one of its first flushes, when the copy's data, FAT
        # entries and hidden temporary entry have been written and its name
        # not yet.
        path, argv = self.command("quendral", ["*.*", "A:"], {"SPACEWISE_A": image})
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is needed")
        for flush in range(1, 5):
            with open(image, "wb") as f:
                f.write(pristine)
            killed = drive(strace, ["-f", "-o", "/dev/null", "-e", "trace=fdatasync,fsync", "-e",
                                    f"inject=fdatasync,fsync:signal=KILL:when={flush}", path]
                           + argv, self.src, None, [], timeout=60)
            self.assertNotEqual(killed.code, 0, killed.transcript)
            if "95 unused clusters" in lost_clusters(image):
                break
        else:
            self.fail("no kill left the copy's clusters lost")
        # The next run writes the volume: what the killed run left goes, the
        # other tool's chain stays.
        later = self.sources([1000], prefix="later")
        result = self.run_fat("quendral", ["later*.*", "A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        # Taken back before the disk is planned: all but the other chain's 5.
        self.assertIn(f"Disk in drive A: has {(354 - 5) * 1024} bytes free.\n", result.transcript)
        self.assertEqual(lost_clusters(image), before)
        got = read_image(image)
        self.assertEqual(sorted(got), ["LATER01.DAT"])
        self.assertEqual(got["LATER01.DAT"], (later[0][1]["data"], later[0][1]["stamp"]))


class Geometries(FatWorkspace):
    def fat_tool(self, *args):
        return subprocess.run([FAT_TOOL] + list(args), capture_output=True, check=True).stdout

    def test_a_root_that_ends_inside_a_sector(self):
        if not os.path.exists(FAT_TOOL):
            self.skipTest("fat_tool is needed")
        for label, options, before in (("-r 20", ["-r", "20"], 16),
                                       ("-S 4096 -r 16", ["-S", "4096", "-r", "16"], 0)):
            with self.subTest(label):
                image = os.path.join(self.images, "R.IMG")
                if os.path.exists(image):
                    os.unlink(image)
                subprocess.run([shutil.which("mkfs.fat") or "/usr/sbin/mkfs.fat", "-C", "-F",
                                "12"] + options + [image, "1440"], check=True,
                               capture_output=True)
                self.own(image)
                for n in range(before):
                    path, _, _ = self.make_file(f"e{n}", 10, directory=self.root)
                    subprocess.run([FAT_TOOL, "put", image, "", f"E{n:02d}.TXT={path}"],
                                   check=True, capture_output=True)
                with open(image, "rb") as f:
                    boot = f.read(512)
                bps = struct.unpack_from("<H", boot, 11)[0]
                roots = struct.unpack_from("<H", boot, 17)[0]
                fat_sectors = struct.unpack_from("<H", boot, 22)[0]
                root_at = (1 + 2 * fat_sectors) * bps
                tail = (root_at + roots * 32, root_at + -(-roots * 32 // bps) * bps)
                with open(image, "r+b") as f:
                    f.seek(tail[0])
                    f.write(b"\xA5" * (tail[1] - tail[0]))
                made = self.sources([100, 2000], prefix=f"r{before}x")
                result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": image})
                self.assertEqual(result.code, 0, result.transcript)
                with open(image, "rb") as f:
                    f.seek(tail[0])
                    self.assertEqual(f.read(tail[1] - tail[0]), b"\xA5" * (tail[1] - tail[0]))
                listing = self.fat_tool("ls", image).decode()
                for _, entry in made:
                    self.assertIn(entry["target"], listing)
                    self.assertEqual(self.fat_tool("cat", image, entry["target"]), entry["data"])
                for name in os.listdir(self.src):
                    os.unlink(os.path.join(self.src, name))

    def test_fat32_with_few_clusters(self):
        image = os.path.join(self.images, "S32.IMG")
        subprocess.run([shutil.which("mkfs.fat") or "/usr/sbin/mkfs.fat", "-C", "-F", "32",
                        "-s", "8", image, str(64 * 1024)], check=True, capture_output=True)
        self.own(image)
        made = self.sources([5000, 123456, 1])
        result = self.run_fat("quistral", ["*.*", "A:"], {"SPACEWISE_A": image})
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("Disk in drive A: has ", result.transcript)
        # mtools takes such a volume for another type and sees no files:
        # fsck.fat (which warns of the cluster count) and the layer judge it.
        self.assertClean(image)
        if not os.path.exists(FAT_TOOL):
            self.skipTest("fat_tool is needed")
        listing = self.fat_tool("ls", image).decode()
        self.assertEqual(len(listing.splitlines()), len(made), listing)
        for _, entry in made:
            self.assertEqual(self.fat_tool("cat", image, entry["target"]), entry["data"])
