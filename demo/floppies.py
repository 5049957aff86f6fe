#!/usr/bin/env python3
"""The floppy demo: a few hundred sample files moved onto a series of 1.44 MB
floppy images (drive A: mapped to disks/DISK##.IMG), as an ordinary user and
with no mount, then a table per disk read back from each image with mtools.

The images are left in the demo's directory, printed at the end, for an
emulator or mtools to open; pass --copy to copy the files instead of moving
them, --keep to keep the directory.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from demo import make_samples, show  # noqa: E402
from harness import drive, program  # noqa: E402

NOBODY = 65534
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def tool(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


def image_figures(image):
    """(files, bytes, bytes free, bytes per cluster) as mtools sees the image."""
    listing = subprocess.run(["mdir", "-i", image, "::"], capture_output=True, text=True,
                             env=MTOOLS_ENV, check=True).stdout
    info = subprocess.run(["minfo", "-i", image, "::"], capture_output=True, text=True,
                          env=MTOOLS_ENV, check=True).stdout
    files = size = free = 0
    for line in listing.splitlines():
        words = line.split()
        if "files" in words and len(words) >= 4:
            files = int(words[0])
            size = int("".join(words[2:-1]))
        if line.strip().endswith("bytes free"):
            free = int("".join(line.split()[:-2]))
    sector = cluster = 0
    for line in info.splitlines():
        if line.startswith("sector size:"):
            sector = int(line.split()[2])
        if line.startswith("cluster size:"):
            cluster = int(line.split()[2])
    return files, size, free, cluster * sector


def table(images):
    print("\n disk  image          files      bytes   clusters used / free   bytes left free   fsck.fat")
    for number, image in enumerate(images, 1):
        files, size, free, cluster = image_figures(image)
        done = subprocess.run([tool("fsck.fat"), "-n", image], capture_output=True)
        clean = "clean" if done.returncode == 0 else "PROBLEMS"
        used = (1457664 - free) // cluster
        print(f"{number:5d}  {os.path.basename(image):12s} {files:6d} {size:10d}   "
              f"{used:8d} / {free // cluster:<8d}  {free:15d}   {clean}")


def main():
    name = "quistral" if "--copy" in sys.argv else "quendral"
    work = tempfile.mkdtemp(prefix="qd-floppies-")
    try:
        samples = os.path.join(work, "samples")
        disks = os.path.join(work, "disks")
        os.makedirs(samples)
        os.makedirs(disks)
        total = make_samples(samples)
        count = len(os.listdir(samples))
        user = []
        binary = program(name)
        if os.geteuid() == 0:
            # The programs need no privilege: the demo runs them as nobody,
            # from a copy that user can reach.
            binary = os.path.join(work, name)
            shutil.copy2(program(name), binary)
            for dirpath, dirnames, filenames in os.walk(work):
                for entry in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
                    os.chown(entry, NOBODY, NOBODY)
            user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
        mapping = os.path.join(disks, "DISK##.IMG") + ",1440"
        print(f"{name}: {count} files, {total} bytes, onto 1.44 MB floppy images that the "
              "program makes and writes itself (no mount, no root);")
        print("at each prompt the full image is done and the next one is made.\n")
        print(f"$ cd {work}; SPACEWISE_A={mapping} {name} 'samples/*.*' A:")
        argv = user + ["env", f"SPACEWISE_A={mapping}", binary, "samples/*.*", "A:"]
        result = drive(shutil.which(argv[0]), argv[1:], work, None, [], timeout=300,
                       on_output=show)
        images = [os.path.join(disks, n) for n in sorted(os.listdir(disks))]
        table(images)
        print(f"\nexit code {result.code}")
        if "--keep" in sys.argv:
            print(f"the images are in {disks} (try: MTOOLS_SKIP_CHECK=1 mdir -i "
                  f"{images[0] if images else disks} ::)")
        return result.code
    finally:
        if "--keep" not in sys.argv:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
