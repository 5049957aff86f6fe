"""Images written by the FAT layer, judged by readers nobody here wrote.

The layer is driven through its small test front end, build/fat_tool; the
images are checked with fsck.fat -n (dosfstools) and read back with mtools
(mdir, mcopy -m): every name, every byte, every time.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QD_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
TOOL = os.path.join(BUILD, "fat_tool")

FLOPPIES = {160: 160256, 180: 179712, 320: 322560, 360: 362496, 720: 730112,
            1200: 1213952, 1440: 1457664, 2880: 2931712}


# fsck.fat and mkfs.fat live in sbin, which an ordinary user's PATH may lack.
os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


def have_tools():
    return all(shutil.which(t) for t in ("fsck.fat", "mdir", "mcopy", "mkfs.fat", "mmd"))


def run(args, check=True, **kw):
    done = subprocess.run(args, capture_output=True, **kw)
    if check and done.returncode != 0:
        raise AssertionError(f"{args!r} failed ({done.returncode}): "
                             f"{done.stdout!r} {done.stderr!r}")
    return done


def mtools_env():
    # mtools refuses images whose geometry it cannot check unless told not to.
    return dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0", LC_ALL="C.UTF-8")


def dos_time(seconds):
    """A modification time as FAT keeps it: two-second steps, rounded down."""
    return int(seconds) // 2 * 2


@unittest.skipUnless(have_tools(), "fsck.fat and mtools are needed")
@unittest.skipUnless(os.path.exists(TOOL), "build/fat_tool is needed")
class FatLayer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qd-fat-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def host_file(self, name, size, mtime, seed=1):
        path = self.path("src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = bytes((seed * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(size))
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))
        return path, data

    def tool(self, *args, check=True):
        return run([TOOL] + [os.fsencode(a) if isinstance(a, str) else a for a in args],
                   check=check)

    def assertClean(self, image):
        done = run(["fsck.fat", "-n", image], check=False)
        lines = [l for l in done.stdout.decode(errors="replace").splitlines()
                 if not l.startswith("fsck.fat ") and not re.match(r".*: \d+ files, ", l)]
        self.assertEqual((done.returncode, lines), (0, []),
                         done.stdout.decode(errors="replace"))

    def mdir(self, image, directory="::"):
        return run(["mdir", "-a", "-i", image, directory], env=mtools_env()).stdout.decode()

    def free_bytes(self, image):
        text = run(["mdir", "-i", image, "::"], env=mtools_env()).stdout.decode()
        found = re.search(r"([\d ]+) bytes free", text)
        return int(found.group(1).replace(" ", ""))

    def assertReadsBack(self, image, dos_path, data, mtime):
        out = self.path("back", "copy")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        if os.path.exists(out):
            os.remove(out)
        run(["mcopy", "-n", "-m", "-i", image, "::" + dos_path, out], env=mtools_env())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data, dos_path)
        self.assertEqual(int(os.stat(out).st_mtime), dos_time(mtime), dos_path)

    def test_each_floppy_size_is_clean_with_its_free_space(self):
        for kb, free in FLOPPIES.items():
            with self.subTest(kb=kb):
                image = self.path(f"f{kb}.img")
                self.tool("format", image, str(kb))
                self.assertEqual(os.path.getsize(image), kb * 1024)
                self.assertClean(image)
                self.assertEqual(self.free_bytes(image), free)

    def test_names_bytes_and_times_read_back(self):
        image = self.path("a.img")
        self.tool("format", image, "1440")
        base = 1_700_000_001  # an odd second: FAT keeps the even one below
        names = ["README.TXT", "a long file name.txt", "Über Straße.dat", "lower.txt",
                 "x" * 190 + ".bin", "many.dots.in.name.tar.gz", "EMPTY", "name  with spaces"]
        files = []
        for i, name in enumerate(names):
            size = [5000, 1, 100000, 512, 513, 2047, 0, 30000][i]
            path, data = self.host_file(f"h{i}", size, base + 3600 * i + i, seed=i)
            files.append((name, path, data, base + 3600 * i + i))
        self.tool("put", image, "", *[f"{n}={p}" for n, p, _, _ in files])
        self.tool("mkdir", image, "Sub Directory")
        sub_path, sub_data = self.host_file("inner", 7000, base, seed=99)
        self.tool("put", image, "sub directory", f"inner file.txt={sub_path}")
        # A name that is not UTF-8: its byte is kept as U+FFFD in the long name.
        bad_path, bad_data = self.host_file("bad", 10, base, seed=5)
        self.tool("put", image, "", b"bad\xffbyte.bin=" + os.fsencode(bad_path))
        self.assertClean(image)
        listing = self.mdir(image)
        for name, _, _, _ in files:
            if name not in ("README.TXT", "EMPTY", "lower.txt"):  # 8.3 names show as NAME EXT
                self.assertIn(" " + name + "\n", listing)
        self.assertIn("lower    txt", listing)  # an 8.3 name in lower case, no long name
        self.assertIn("ALONGF~1 TXT", listing)
        self.assertIn("_BERST~1 DAT", listing)
        self.assertIn("README   TXT", listing)
        self.assertIn("bad\ufffdbyte.bin", listing)
        for name, _, data, mtime in files:
            self.assertReadsBack(image, name, data, mtime)
        self.assertReadsBack(image, "Sub Directory/inner file.txt", sub_data, base)
        self.assertReadsBack(image, "BAD_BY~1.BIN", bad_data, base)

    def test_images_made_by_mkfs_keep_their_files(self):
        cases = [("12", 8, "4"), ("16", 32, "4"), ("32", 64, "1")]
        for bits, mib, spc in cases:
            with self.subTest(fat=bits):
                image = self.path(f"fat{bits}.img")
                run(["mkfs.fat", "-F", bits, "-s", spc, "-C", image, str(mib * 1024)])
                old = []
                for i in range(6):
                    name = f"existing file {i}.dat" if i % 2 else f"OLD{i}.DAT"
                    path, data = self.host_file(f"old{bits}_{i}", 3000 * i + 17, 1_600_000_000)
                    run(["mcopy", "-m", "-i", image, path, "::" + name], env=mtools_env())
                    old.append((name, data))
                run(["mmd", "-i", image, "::Their Dir"], env=mtools_env())
                run(["mcopy", "-m", "-i", image, self.host_file("t", 999, 1_600_000_000)[0],
                     "::Their Dir/theirs.txt"], env=mtools_env())
                new = []
                for i in range(25):
                    name = f"new file number {i}.bin"
                    path, data = self.host_file(f"new{bits}_{i}", 1000 * i, 1_650_000_000 + i,
                                                seed=i)
                    new.append((name, path, data, 1_650_000_000 + i))
                self.tool("put", image, "", *[f"{n}={p}" for n, p, _, _ in new[:20]])
                self.tool("put", image, "their dir", *[f"{n}={p}" for n, p, _, _ in new[20:]])
                self.assertClean(image)
                for name, data in old:
                    self.assertReadsBack(image, name, data, 1_600_000_000)
                for name, _, data, mtime in new[:20]:
                    self.assertReadsBack(image, name, data, mtime)
                for name, _, data, mtime in new[20:]:
                    self.assertReadsBack(image, "Their Dir/" + name, data, mtime)
                free = self.tool("free", image).stdout.decode().split()
                self.assertEqual(int(free[0]) * int(free[1]), self.free_bytes(image))
                self.assertEqual(free[3], f"FAT{bits}")
                # Then filled to the last cluster: the disk is finished, still clean.
                chunk, chunk_data = self.host_file(f"chunk{bits}", 3_000_000, 1_650_000_000)
                fillers = [self.copy_as(chunk, f"FILL{i:02d}.BIN") for i in range(mib // 2)]
                done = self.tool("fill", image, "", *fillers, check=False)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertIn(b"disk full", done.stderr)
                self.assertClean(image)
                self.assertLess(self.free_bytes(image), 3_000_000)
                for name, data in old:
                    self.assertReadsBack(image, name, data, 1_600_000_000)
                self.assertReadsBack(image, "FILL00.BIN", chunk_data, 1_650_000_000)

    def test_full_root_and_full_disk_stay_clean(self):
        image = self.path("root.img")
        self.tool("format", image, "1440")
        path, _ = self.host_file("small", 10, 1_700_000_000)
        names = [f"F{i}.TXT" for i in range(230)]
        done = self.tool("fill", image, "", *[self.copy_as(path, n) for n in names], check=False)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn(b"directory full", done.stderr)
        self.assertClean(image)
        self.assertEqual(self.mdir(image).count(" TXT "), 224)

        image = self.path("full.img")
        self.tool("format", image, "720")
        big = [self.host_file(f"big{i}", 200_000, 1_700_000_000, seed=i)[0] for i in range(5)]
        done = self.tool("fill", image, "", *big, check=False)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn(b"disk full", done.stderr)
        self.assertClean(image)
        listing = self.mdir(image)
        self.assertIn("big2 ", listing)
        self.assertNotIn("big3", listing)
        self.assertNotIn("TMP", listing)
        self.assertEqual(self.free_bytes(image), 730112 - 3 * 200704)

    def test_removal_leaves_a_clean_volume(self):
        image = self.path("rm.img")
        self.tool("format", image, "1440")
        a, _ = self.host_file("a", 40000, 1_700_000_000)
        b, data_b = self.host_file("b", 3000, 1_700_000_000, seed=2)
        self.tool("put", image, "", f"first long name.bin={a}", f"KEEP.BIN={b}")
        self.tool("rm", image, "first long name.bin")
        self.assertClean(image)
        self.assertNotIn("first long name", self.mdir(image))
        self.assertEqual(self.free_bytes(image), 1457664 - 3072)
        self.assertReadsBack(image, "KEEP.BIN", data_b, 1_700_000_000)

    def copy_as(self, path, name):
        target = self.path("named", name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target):
            shutil.copy2(path, target)
        return target


if __name__ == "__main__":
    unittest.main()
