"""The new-disk prompt takes the key pressed once the terminal is raw.

The harness answers a prompt as soon as it sees the terminal in raw mode.
Each terminal call here is stalled, so that a key pressed at that moment
lands while the program is still between its calls: it must answer the
prompt, not be dropped as a key typed before it."""
import os
import shutil
import unittest

from harness import DriveError, drive
from test_fat_drives import FatWorkspace


class KeyAtThePrompt(FatWorkspace):
    def test_a_key_pressed_as_the_terminal_turns_raw_answers_the_prompt(self):
        strace = shutil.which("strace")
        if not strace:
            if os.environ.get("CI") == "true":
                self.fail("strace is missing (tools/deps.sh installs it)")
            self.skipTest("strace is missing (tools/deps.sh installs it)")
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


if __name__ == "__main__":
    unittest.main()
