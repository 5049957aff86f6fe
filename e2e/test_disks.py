"""Both programs on real volumes, checked against the model of a run."""

import os

from harness import PAGE, Workspace, banner, mount_tmpfs, snapshot, umount
from model import expected_run


class DiskRuns(Workspace):
    def sources(self, sizes, prefix="f"):
        """Makes sources of the given sizes; returns (argument, entry) pairs."""
        made = []
        for i, size in enumerate(sizes):
            name = f"{prefix}{i + 1:02d}.dat"
            path, data, stamp = self.make_file(name, size)
            made.append((path, {"shown": path.upper(), "size": size, "target": name.upper(),
                                "data": data, "stamp": stamp}))
        return made

    def check(self, name, made, disks, answers=(), dest=None, extra_args=(), cwd=None,
              stdin_pipe=False):
        args = [arg for arg, _ in made] + list(extra_args) + [dest or self.mnt]
        entries = [entry for _, entry in made]
        result = self.run_program(name.lower(), args, disks, answers, cwd=cwd,
                                  stdin_pipe=stdin_pipe)
        text, code, contents = expected_run(name, entries, disks, answers)
        self.assertEqual(result.transcript, text)
        self.assertEqual(result.code, code)
        for got, want in zip(result.disks, contents):
            self.assertDisk(got, want)
        moved = set()
        for disk in contents:
            moved |= set(disk)
        for arg, entry in made:
            should_exist = name == "QUISTRAL" or entry["target"] not in moved
            self.assertEqual(os.path.exists(arg), should_exist, arg)
            if should_exist:
                with open(arg, "rb") as f:
                    self.assertEqual(f.read(), entry["data"])
        return result

    def test_one_disk_everything_fits(self):
        for name in ("QUISTRAL", "QUENDRAL"):
            with self.subTest(name):
                # Empty, under a cluster, one, two, and three 64 KiB buffers and a byte.
                made = self.sources([100, 4096, 4097, 30000, 0, 8192, 3 * 65536 + 1],
                                    prefix=name[:3])
                self.check(name, made, [64])

    def test_several_disks_of_different_sizes(self):
        sizes = [5000, 12000, 800, 40000, 4096, 9000, 20000, 1, 16384, 33000, 7000, 2500]
        for name in ("QUISTRAL", "QUENDRAL"):
            with self.subTest(name):
                made = self.sources(sizes, prefix=name[:3])
                result = self.check(name, made, [10, 6, 20, 12, 40])
                self.assertGreaterEqual(len(result.disks), 3)

    def test_a_disk_on_which_nothing_fits(self):
        made = self.sources([3 * PAGE, 9 * PAGE])
        result = self.check("QUENDRAL", made, [4, 4])
        self.assertEqual(result.code, 1)
        self.assertTrue(result.transcript.endswith("QUENDRAL: Not enough space to copy a file.\n"))
        self.assertEqual(len(result.disks[0]), 1)

    def test_worked_example_of_the_fill_selector(self):
        # 1, 3, 4, 4 and 6 clusters on 12: positions 5, 4 and 1 first.
        made = self.sources([PAGE - 10, 3 * PAGE, 4 * PAGE - 300, 4 * PAGE - 100, 6 * PAGE])
        result = self.check("QUENDRAL", made, [12, 8])
        self.assertEqual(sorted(result.disks[0]), ["F01.DAT", "F04.DAT", "F05.DAT"])
        self.assertEqual(sorted(result.disks[1]), ["F02.DAT", "F03.DAT"])
        order = [line.split("/")[-1].split()[0] for line in result.transcript.splitlines()
                 if "bytes free" in line and "(" in line]
        self.assertEqual(order, ["F05.DAT", "F04.DAT", "F01.DAT", "F02.DAT", "F03.DAT"])

    def test_ctrl_c_at_the_prompt(self):
        made = self.sources([3 * PAGE, 3 * PAGE + 1])
        result = self.check("QUENDRAL", made, [3, 3], answers=[b"\x03"])
        self.assertTrue(result.transcript.endswith("Press any key to continue.^C\n"))
        self.assertEqual(result.code, 1)

    def test_end_of_input_at_the_prompt(self):
        made = self.sources([3 * PAGE, 3 * PAGE + 1])
        result = self.check("QUENDRAL", made, [3, 3], answers=[None], stdin_pipe=True)
        self.assertTrue(result.transcript.endswith("^C\n"))

    def test_keys_answered_through_a_pipe(self):
        made = self.sources([3 * PAGE, 3 * PAGE + 1, 2 * PAGE])
        self.check("QUISTRAL", made, [3, 3, 3], answers=[b"y", b"n"], stdin_pipe=True)


class Destinations(Workspace):
    def one_file_to(self, dest, cwd=None, where=None):
        path, data, stamp = self.make_file("one.txt", 1234)
        result = self.run_program("quistral", [path, dest], [16], cwd=cwd)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertIn("C:  61440 bytes free\n", result.transcript)
        disk = result.disks[0]
        self.assertEqual(disk[os.path.join(where or "", "ONE.TXT")], (data, stamp))
        return result

    def test_forms_of_the_destination(self):
        rel = os.path.relpath(self.mnt, self.root)
        forms = [
            ("relative", rel, self.root),
            ("absolute", self.mnt, None),
            ("drive and backslashes", "C:" + self.mnt.replace("/", "\\"), None),
            ("trailing slash", self.mnt + "/", None),
            ("trailing backslash", self.mnt + "\\", None),
        ]
        for label, dest, cwd in forms:
            with self.subTest(label):
                self.one_file_to(dest, cwd=cwd)

    def test_destination_in_another_case(self):
        # The volume holds a directory DATA; the user types it in lower case.
        mount_tmpfs(self.mnt, 16)
        os.mkdir(os.path.join(self.mnt, "Data"))
        path, data, stamp = self.make_file("two.txt", 10)
        upper_dir = os.path.join(self.mnt, "data")
        result = self.run_program("quendral", [path, upper_dir], [], mount=False)
        disk = snapshot(self.mnt)
        umount(self.mnt)
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(disk, {"Data/TWO.TXT": (data, stamp)})
        self.assertFalse(os.path.exists(path))

    def test_destination_that_does_not_exist(self):
        path, data, _ = self.make_file("three.txt", 10)
        dest = os.path.join(self.mnt, "not", "there")
        result = self.run_program("quendral", [path, dest], [16])
        self.assertEqual(result.code, 1)
        self.assertTrue(result.transcript.endswith("(    10)   \nCould not open source file.\n"),
                        result.transcript)
        self.assertEqual(result.disks[0], {})
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)


class Arguments(Workspace):
    def test_patterns_the_shell_left(self):
        made = {}
        for name, size in (("b.txt", 10), ("a.TXT", 20), ("c.dat", 30), (".hidden.txt", 5)):
            made[name] = self.make_file(name, size)
        pattern = os.path.join(self.src, "*.txt")
        result = self.run_program("quistral", [pattern, self.mnt], [16])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(sorted(result.disks[0]), ["A.TXT", "B.TXT"])
        self.assertEqual(result.disks[0]["A.TXT"], made["a.TXT"][1:])

    def test_pattern_in_another_case_and_directory(self):
        os.mkdir(os.path.join(self.src, "Sub"))
        self.make_file("x.bin", 100, directory=os.path.join(self.src, "Sub"))
        pattern = os.path.join(self.src.upper(), "SUB", "*.BIN")
        result = self.run_program("quendral", [pattern, self.mnt], [16])
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(list(result.disks[0]), ["X.BIN"])
        self.assertIn(os.path.join(self.src.upper(), "SUB", "X.BIN"), result.transcript)
        self.assertFalse(os.path.exists(os.path.join(self.src, "Sub", "x.bin")))

    def test_unmatched_pattern_and_refusals(self):
        path, data, stamp = self.make_file("ok.txt", 50)
        os.mkdir(os.path.join(self.src, "adir"))
        args = [os.path.join(self.src, "*.xyz"), os.path.join(self.src, "adir"), path, path,
                self.mnt]
        result = self.run_program("quistral", args, [16])
        src = self.src.upper()
        self.assertEqual(result.transcript, banner("QUISTRAL") +
                         f"File {src}/*.XYZ does not exist; removing from copy list.\n"
                         f"File {src}/ADIR does not exist; removing from copy list.\n"
                         f"File {self.mnt.upper()}\\OK.TXT already exists; removing from copy list.\n"
                         "\nDisk in drive C: has 65536 bytes free.\n"
                         "\r                        \n"
                         f"{path.upper():<45}(    50)   C:  61440 bytes free\n")
        self.assertEqual(result.disks[0], {"OK.TXT": (data, stamp)})

    def test_empty_files_and_read_only_sources(self):
        empty, _, empty_stamp = self.make_file("empty.dat", 0)
        ro, ro_data, ro_stamp = self.make_file("ro.dat", 5000, mode=0o444)
        result = self.run_program("quendral", [empty, ro, self.mnt], [1, 4])
        self.assertEqual(result.code, 0, result.transcript)
        # The empty file goes on the full first disk; the other needs the next.
        self.assertEqual(result.disks[0], {"EMPTY.DAT": (b"", empty_stamp)})
        self.assertEqual(result.disks[1], {"RO.DAT": (ro_data, ro_stamp)})
        self.assertFalse(os.path.exists(empty))
        self.assertTrue(os.path.exists(ro))  # read-only: copied and kept

    def test_usage_without_arguments(self):
        result = self.run_program("quistral", [], [], mount=False)
        self.assertEqual(result.code, 0)
        self.assertTrue(result.transcript.startswith(banner("QUISTRAL") + "\nUsage:  QUISTRAL"))
