"""SPACEWISE_CATALOG: a line for each run and for each file placed, durable
before the mover deletes its source, checked against what the media hold."""

import hashlib
import os
import shutil
import subprocess

from harness import NOBODY, ExtVolume, loop_devices_problem, mount_tmpfs, umount
from test_fat_drives import FatWorkspace, read_image


def catalog_lines(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().splitlines()


def unescape(text):
    out, i = bytearray(), 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i:i + 1] == b"%":
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


class CatalogOnImages(FatWorkspace):
    def test_every_file_of_a_series_is_found_on_its_disk(self):
        made = self.sources([30000, 250000, 260000, 1, 700000, 9000, 0, 1025])
        catalog = os.path.join(self.root, "catalog.tsv")
        with open(catalog, "w") as f:
            f.write("an older line\n")
        self.own(catalog)
        env = {"SPACEWISE_A": self.series() + ",720", "SPACEWISE_CATALOG": catalog}
        result = self.run_fat("quendral", ["*.*", "A:"], env)
        self.assertEqual(result.code, 0, result.transcript)
        lines = catalog_lines(catalog)
        self.assertEqual(lines[0], "an older line")
        head = lines[1].split("\t")
        self.assertEqual(head[0], "#")
        self.assertRegex(head[1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(head[2:], ["QUENDRAL", head[3], "A:\\"])
        self.assertTrue(head[3].endswith("quendral *.* A:"), head[3])
        images = self.series_images()
        on_image = {image: read_image(image) for image in images}
        rows = [line.split("\t") for line in lines[2:]]
        self.assertEqual(sorted(r[2] for r in rows), sorted("A:\\" + e["target"] for _, e in made))
        for disk, medium, target, size, stamp, digest in rows:
            image = images[int(disk) - 1]
            self.assertEqual(medium, image)
            data, mtime = on_image[image][target[3:]]
            self.assertEqual(int(size), len(data))
            self.assertEqual(digest, hashlib.sha256(data).hexdigest())
            seconds = mtime // 1_000_000_000
            expected = subprocess.run(["date", "-u", "-d", f"@{seconds}", "+%Y-%m-%dT%H:%M:%SZ"],
                                      capture_output=True, text=True).stdout.strip()
            self.assertEqual(stamp, expected)
        # A second run appends; the plan writes nothing to the catalog.
        before = catalog_lines(catalog)
        self.run_fat("quistral", ["--plan", "*.*", "A:"], env)
        self.assertEqual(catalog_lines(catalog), before)


    def test_a_name_the_disk_stores_otherwise_is_catalogued_as_stored(self):
        # A long name cannot hold '?' or end in a dot: the disk stores
        # "WHAT_.TXT" and "TRAILING", and the catalog must name those.
        made = self.sources([100, 200], names=["what?.txt", "trailing."])
        catalog = os.path.join(self.root, "catalog.tsv")
        env = {"SPACEWISE_A": self.series() + ",360", "SPACEWISE_CATALOG": catalog}
        result = self.run_fat("quistral", ["*.*", "A:"], env)
        self.assertEqual(result.code, 0, result.transcript)
        rows = [line.split("\t") for line in catalog_lines(catalog)[1:]]
        on_image = read_image(self.series_images()[0])
        self.assertEqual(sorted(on_image), ["TRAILING", "WHAT_.TXT"])
        self.assertEqual(sorted(r[2] for r in rows), ["A:\\TRAILING", "A:\\WHAT_.TXT"])
        for row in rows:
            data, _ = on_image[row[2][3:]]
            self.assertEqual(row[5], hashlib.sha256(data).hexdigest())


class CatalogOnTheHost(FatWorkspace):
    def test_names_with_tabs_and_newlines_keep_the_columns(self):
        # big.bin is hashed beside its copy, on the catalog's second thread.
        names = ["plain.txt", "tab\there.txt", "new\nline.txt", "100%.txt", "big.bin"]
        self.sources([10, 20, 30, 40, 3 * 1024 * 1024 + 7], names=names)
        out = os.path.join(self.root, "out")
        os.makedirs(out)
        self.own(out)
        catalog = os.path.join(self.root, "catalog.tsv")
        env = {"SPACEWISE_CATALOG": catalog}
        args = [os.path.join(self.src, n) for n in names] + [out]
        result = self.run_fat("quistral", args, env)
        self.assertEqual(result.code, 0, result.transcript)
        lines = catalog_lines(catalog)
        self.assertEqual(len(lines), 1 + len(names), lines)
        rows = [line.split("\t") for line in lines[1:]]
        self.assertTrue(all(len(r) == 6 for r in rows), rows)
        self.assertIn(os.path.join(out, "TAB%09HERE.TXT"), [r[2] for r in rows])
        targets = sorted(unescape(r[2]) for r in rows)
        self.assertEqual(targets, sorted(os.path.join(out, n.upper()) for n in names))
        # The manual's check: digest and path cut from the lines.
        plain = [r for r in rows if r[2].endswith("PLAIN.TXT") or r[2].endswith("BIG.BIN")]
        self.assertEqual(len(plain), 2)
        check = "".join(f"{r[5]}  {r[2]}\n" for r in plain)
        done = subprocess.run(["sha256sum", "-c"], input=check, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_relative_destination_is_catalogued_from_one_working_directory(self):
        # Every line names its copy by the same absolute path, taken from the
        # working directory once, not asked for again for each line.
        strace = shutil.which("strace")
        if not strace:
            if os.environ.get("CI") == "true":
                self.fail("strace is missing (tools/deps.sh installs it)")
            self.skipTest("strace is missing")
        made = self.sources([10 + i for i in range(40)])
        log = os.path.join(self.root, "strace.log")

        def asked(pattern, out, catalog):
            """Runs quistral PATTERN OUT with the catalog; how often it asked
            for its working directory."""
            os.makedirs(os.path.join(self.src, out))
            self.own(os.path.join(self.src, out))
            path, argv = self.command("quistral", [pattern, out], {"SPACEWISE_CATALOG": catalog})
            done = subprocess.run([strace, "-f", "-qq", "-o", log, "-e", "trace=getcwd", path]
                                  + argv, cwd=self.src, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=120,
                                  env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(log) as f:
                return sum("getcwd(" in line for line in f)

        catalog = os.path.join(self.root, "catalog.tsv")
        few = asked("f0*.*", "few", os.path.join(self.root, "few.tsv"))
        self.assertEqual(asked("*.*", "out", catalog), few)
        rows = [line.split("\t") for line in catalog_lines(catalog)[1:]]
        self.assertEqual(sorted(r[2] for r in rows),
                         sorted(os.path.join(self.src, "out", e["target"]) for _, e in made))

    def test_a_catalog_that_cannot_be_written_deletes_nothing(self):
        made = self.sources([100, 200])
        out = os.path.join(self.root, "out")
        os.makedirs(out)
        self.own(out)
        env = {"SPACEWISE_CATALOG": os.path.join(self.root, "no", "such", "catalog.tsv")}
        result = self.run_fat("quendral", ["*.*", out], env)
        self.assertEqual(result.code, 1, result.transcript)
        self.assertIn("Catalog " + env["SPACEWISE_CATALOG"] + " cannot be written.",
                      result.transcript)
        self.assertEqual(os.listdir(out), [])
        for _, e in made:
            self.assertTrue(os.path.exists(e["path"]))

    def test_a_catalog_that_fills_keeps_every_source_it_does_not_name(self):
        # The catalog lives on a volume of two pages, one taken already: its
        # header and a few lines fit, then a commit cannot append.
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        made = self.sources([100] * 60)
        small = os.path.join(self.root, "small")
        mount_tmpfs(small, 2)
        try:
            with open(os.path.join(small, "filler"), "wb") as f:
                f.write(b"x" * 4096)
            os.chmod(small, 0o777)
            catalog = os.path.join(small, "catalog.tsv")
            out = os.path.join(self.root, "out")
            os.makedirs(out)
            self.own(out)
            result = self.run_fat("quendral", [os.path.join(self.src, n) for n, _ in made]
                                  + [out], {"SPACEWISE_CATALOG": catalog})
            self.assertIn("cannot be written.", result.transcript)
            self.assertEqual(result.code, 1, result.transcript)
            named = {unescape(line.split("\t")[2]) for line in catalog_lines(catalog)[1:]}
            for _, e in made:
                target = os.path.join(out, e["target"])
                if not os.path.exists(e["path"]):
                    self.assertIn(target, named)
        finally:
            umount(small)

    def test_a_mount_point_with_spaces_is_the_medium(self):
        # The kernel lists "/media/usb stick" as "/media/usb\040stick": the
        # volume's identity is found only when that is undone. Where
        # /dev/disk/by-uuid names the loop device the medium carries its
        # UUID; where it does not (no udev), it is the mount point alone.
        problem = loop_devices_problem()
        if problem:
            if os.environ.get("CI") == "true":
                self.fail(f"loop devices cannot be had: {problem}")
            self.skipTest(f"loop devices cannot be had: {problem}")
        made = self.sources([100, 2000])
        point = os.path.join(self.root, "usb stick\twith tab")
        volume = ExtVolume(os.path.join(self.root, "stick.img"), kind="ext4", kib=2048,
                           owner=NOBODY)
        volume.mount(point)
        try:
            catalog = os.path.join(self.root, "catalog.tsv")
            result = self.run_fat("quistral", ["*.*", point], {"SPACEWISE_CATALOG": catalog})
            self.assertEqual(result.code, 0, result.transcript)
            rows = [line.split("\t") for line in catalog_lines(catalog)[1:]]
            self.assertEqual(len(rows), len(made), rows)
            uuid = subprocess.run(["blkid", "-s", "UUID", "-o", "value", volume.image],
                                  capture_output=True, text=True).stdout.strip()
            named = os.path.join("/dev/disk/by-uuid", uuid)
            medium = point.replace("\t", "%09")
            source = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "--target", point],
                                    capture_output=True, text=True).stdout.strip()
            if uuid and os.path.exists(named) and os.path.realpath(named) == source:
                medium += " UUID=" + uuid
            for row in rows:
                self.assertEqual(row[1], medium)
                self.assertEqual(unescape(row[2]).rsplit("/", 1)[0], point)
        finally:
            umount(point)
