"""The new-disk prompt takes the key pressed once the terminal is raw.

The harness answers a prompt as soon as it sees the terminal in raw mode.
Each terminal call here is stalled, so that a key pressed at that moment
lands while the program is still between its calls: it must answer the
prompt, not be dropped as a key typed before it."""
import os
import shutil
import unittest

import subprocess

from harness import PAGE, DriveError, NoInodeForTheDirectory, Workspace, drive, program, snapshot
from test_fat_drives import FatWorkspace


def need_strace(test):
    strace = shutil.which("strace")
    if not strace:
        if os.environ.get("CI") == "true":
            test.fail("strace is missing (tools/deps.sh installs it)")
        test.skipTest("strace is missing (tools/deps.sh installs it)")
    return strace


class KeyAtThePrompt(FatWorkspace):
    def test_a_key_pressed_as_the_terminal_turns_raw_answers_the_prompt(self):
        strace = need_strace(self)
        # Two 1000 KB files need two 1.44 MB floppies: one prompt.
        made = self.sources([1000 * 1024, 1000 * 1024])
        path, argv = self.command("quistral", ["*.*", "A:"],
                                  {"SPACEWISE_A": self.series() + ",1440"})
        stalled = ["-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                   "-e", "trace=ioctl", "-e", "inject=ioctl:delay_enter=300000",
                   path] + argv
        try:
            result = drive(strace, stalled, self.src, None, [], [b" "], timeout=30)
        except DriveError as e:
            self.fail(str(e))
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(result.transcript.count("Press any key to continue."), 1)
        images = self.series_images()
        self.assertEqual(len(images), 2)
        for image in images:
            self.assertClean(image)


class DiskLetGoAtThePrompt(Workspace):
    def test_the_full_disk_can_be_unmounted_as_soon_as_the_prompt_shows(self):
        # The harness unmounts the disk the moment it sees the prompt. Every
        # write stalls once done, so the program is still just past the
        # prompt's own write when the unmount comes: nothing of the program
        # may hold the full disk then.
        strace = need_strace(self)
        made = []
        for i in range(3):
            path, data, stamp = self.make_file(f"f{i}.dat", 6000)
            made.append((path, data, stamp))
        stalled = ["-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                   "-e", "trace=write", "-e", "inject=write:delay_exit=300000",
                   program("quendral")] + [p for p, _, _ in made] + [self.mnt]
        try:
            # Disks of 2 clusters: one file each.
            result = drive(strace, stalled, self.root, self.mnt, [2, 2, 2], [b" ", b" "],
                           timeout=60)
        except DriveError as e:
            self.fail(str(e))
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual([len(d) for d in result.disks], [1, 1, 1])
        for disk, (_, data, stamp) in zip(result.disks, made):
            (got,) = disk.values()
            self.assertEqual(got, (data, stamp))

    def test_a_later_disk_that_cannot_take_the_directory_can_be_unmounted_at_once(self):
        # The second disk has no inode for the destination directory: the
        # run finds it full without copying, and the directories it looked
        # up there must be let go before the prompt shows, not after it.
        strace = need_strace(self)
        made = [self.make_file(f"f{i}.dat", 3 * PAGE - i) for i in range(3)]
        disks = NoInodeForTheDirectory(self.mnt)
        stalled = ["-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                   "-e", "trace=write", "-e", "inject=write:delay_exit=300000",
                   program("quendral")] + [p for p, _, _ in made] + [disks.dest]
        try:
            result = drive(strace, stalled, self.root, None, [], [b" ", b" "], timeout=60,
                           on_prompt=disks.next_disk)
            disks.taken.append(snapshot(self.mnt))
        except (DriveError, subprocess.CalledProcessError) as e:
            self.fail(str(e))
        self.assertEqual(result.code, 0, result.transcript)
        self.assertEqual(result.transcript.count("Press any key to continue."), 2)
        self.assertEqual(disks.placed(),
                         {os.path.basename(p).upper(): (d, t) for p, d, t in made})


if __name__ == "__main__":
    unittest.main()
