"""End-to-end harness: runs the built programs on real, small volumes.

Each volume is a size-limited tmpfs (4 KiB clusters, exact free-space
accounting) mounted at one mount point that stands for the destination
drive. The program runs in a pseudo-terminal; at every "Press any key to
continue." the harness takes the full disk out (keeps its files, unmounts it),
mounts the next volume in its place and answers the prompt.

The tests must run in a private mount namespace; `run.py` arranges that.
"""

import os
import pty
import random
import select
import signal
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

BUILD = os.environ.get("QD_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
PAGE = 4096
PROMPT = b"Press any key to continue."
PLAN_LINE = "\r" + " " * 24 + "\n"


def program(name):
    return os.path.abspath(os.path.join(BUILD, name))


def banner(name):
    noun = "Mover" if name == "QUENDRAL" else "Copier"
    return (f"\n{name}  Spacewise File {noun}  Version 1.00  Jun 24 1991\n"
            "Free software: use, change and pass it on as you wish.\n\n")


def file_line(source, size, free_bytes):
    return f"{source:<45}({size:6d})   C:{free_bytes:7d} bytes free\n"


def free_line(free_bytes):
    return f"Disk in drive C: has {free_bytes} bytes free.\n"


def prompt_text():
    return "\nPlease insert a new disk in drive C:\n\aPress any key to continue."


def mount_tmpfs(path, clusters):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={clusters * PAGE},mode=0755",
                    "tmpfs", path], check=True)


def umount(path):
    subprocess.run(["umount", path], check=True)


class NoInodeForTheDirectory:
    """Three tmpfs disks at `mnt` for moving three files of about 3 pages
    into `mnt`/sub: the first takes one file, the second is a used disk
    whose last inode its own file "theirs" took (no room for the
    directory), the third takes the rest. `next_disk` is the drive's
    on_prompt; `taken` gets a snapshot of each disk as it is taken out
    (the caller adds the last)."""
    DISKS = [(4, 100), (100, 2), (100, 100)]  # pages, inodes

    def __init__(self, mnt):
        self.mnt = mnt
        self.dest = os.path.join(mnt, "sub")
        self.taken = []
        self._mount(*self.DISKS[0])
        os.mkdir(self.dest)

    def _mount(self, pages, inodes):
        os.makedirs(self.mnt, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o",
                        f"size={pages * PAGE},nr_inodes={inodes},mode=0755", "tmpfs", self.mnt],
                       check=True)

    def next_disk(self, n):
        self.taken.append(snapshot(self.mnt))
        umount(self.mnt)
        self._mount(*self.DISKS[n])
        if n == 1:
            with open(os.path.join(self.mnt, "theirs"), "wb") as f:
                f.write(b"theirs")

    def placed(self):
        """Files of the first and third disks by their names under sub/."""
        found = {}
        for disk in (self.taken[0], self.taken[2]):
            found.update({n[len("sub/"):]: v for n, v in disk.items()})
        return found


NOBODY = 65534  # the ordinary user of the tests that run without privileges


def as_user(uid=NOBODY):
    """The command prefix that runs a program as an ordinary user."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


class ExtVolume:
    """An ext2 or ext4 file system in an image file, put into the drive
    through a loop device: 1 KiB blocks and few inodes, as on small media.
    `prepare(path)` runs at its first mount, to put a user's files on it;
    with `owner` its root directory belongs to that user."""

    def __init__(self, image, kind="ext2", kib=1440, inodes=64, owner=None, prepare=None,
                 journal=True):
        self.image = image
        self.owner = owner
        self.prepare = prepare
        self.mounted = False
        with open(image, "wb") as f:
            f.truncate(kib * 1024)
        # ext2 with 128-byte inodes keeps whole seconds, ext4 here nanoseconds.
        options = ["-I", "256" if kind == "ext4" else "128"]
        if kind == "ext4" and not journal:
            options += ["-O", "^has_journal"]  # small enough for a few dozen files a disk
        subprocess.run([f"mkfs.{kind}", "-q", "-F", "-b", "1024", "-N", str(inodes), "-m", "0"]
                       + options + [image], check=True, capture_output=True)

    def mount(self, path):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-o", "loop", self.image, path], check=True)
        if not self.mounted:
            self.mounted = True
            if self.owner is not None:
                os.chown(path, self.owner, self.owner)
            if self.prepare:
                self.prepare(path)


def put_in(mnt, disk):
    """Puts `disk` into the drive at `mnt`: a number of tmpfs clusters, an
    ExtVolume, or None for no disk at all (the bare mount point)."""
    if disk is None:
        os.makedirs(mnt, exist_ok=True)
    elif isinstance(disk, int):
        mount_tmpfs(mnt, disk)
    else:
        disk.mount(mnt)


def take_out(mnt):
    if os.path.ismount(mnt):
        umount(mnt)


def loop_devices_problem():
    """None when loop devices can be had here, otherwise why not."""
    if os.geteuid() != 0:
        return "loop devices need root"
    probe = tempfile.mkdtemp(prefix="qd-loop-")
    try:
        volume = ExtVolume(os.path.join(probe, "probe.img"), kib=256, inodes=16)
        point = os.path.join(probe, "m")
        os.makedirs(point)
        done = subprocess.run(["mount", "-o", "loop", volume.image, point],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return done.stderr.strip() or "mount -o loop failed"
        umount(point)
        return None
    except (OSError, subprocess.CalledProcessError) as e:
        return str(e)
    finally:
        shutil.rmtree(probe, ignore_errors=True)


def snapshot(path):
    """Every file below `path`: relative name -> (bytes, mtime in ns)."""
    files = {}
    for dirpath, _, names in os.walk(path):
        for name in names:
            full = os.path.join(dirpath, name)
            if os.path.islink(full) and not os.path.exists(full):
                files[os.path.relpath(full, path)] = (None, None)  # a link that leads nowhere
                continue
            with open(full, "rb") as f:
                files[os.path.relpath(full, path)] = (f.read(), os.stat(full).st_mtime_ns)
    return files


class Result:
    def __init__(self):
        self.transcript = ""
        self.code = None
        self.disks = []  # snapshot of each disk, in the order they were used


class DriveError(Exception):
    pass


def drive(path, args, cwd, mnt, disks, answers=(), stdin_pipe=False, timeout=60,
          on_output=None, kill_after=None, kill_signal=signal.SIGKILL, on_prompt=None,
          kill_when=None, prefix=(), on_start=None):
    """Runs the program at `path` in a pseudo-terminal. With `mnt`, mounts a
    volume of disks[0] clusters there first and, at every prompt, takes the
    full disk out (its files kept in the result) and puts the next one in.
    `answers` are the keys for the prompts (a space when none is left);
    b"\\x03" is Ctrl-C and None closes the input (with `stdin_pipe`).
    `on_output` sees the output as it comes. `kill_after` seconds after the
    start, or as soon as the output holds `kill_when`, the program gets
    `kill_signal`. `on_prompt(n)` runs at the n-th prompt, once the next disk
    is in and before the key is given. `disks` may hold ExtVolume objects and
    None (no disk: nothing is mounted). `prefix` goes before the command (as
    `as_user()`); `on_start(master)` sees the terminal's master side once the
    program runs."""
    result = Result()
    disks = list(disks)
    answers = list(answers)
    if mnt:
        put_in(mnt, disks.pop(0))
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO  # nothing typed early may echo into the transcript
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    stdin = slave
    pipe_w = None
    if stdin_pipe:
        stdin, pipe_w = os.pipe()
    proc = subprocess.Popen(list(prefix) + [path] + list(args), stdin=stdin, stdout=slave, stderr=slave,
                            cwd=cwd, start_new_session=True)
    os.close(slave)
    if stdin_pipe:
        os.close(stdin)
    if on_start:
        on_start(master)
    out = bytearray()
    prompts_seen = 0
    started = time.monotonic()
    deadline = started + timeout
    killed = False

    def take(chunk):
        out.extend(chunk)
        if on_output:
            on_output(chunk)

    try:
        while True:
            if not killed and proc.poll() is None and (
                    (kill_after is not None and time.monotonic() - started >= kill_after)
                    or (kill_when is not None and kill_when in out)):
                proc.send_signal(kill_signal)
                killed = True
            if time.monotonic() > deadline:
                proc.kill()
                raise DriveError(f"{path} {args} timed out; transcript so far:\n"
                                 + out.decode(errors="replace"))
            ready, _, _ = select.select([master], [], [], 0.002 if kill_after else 0.05)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                take(chunk)
            if out.count(PROMPT) > prompts_seen and not killed:
                prompts_seen += 1
                if mnt:
                    result.disks.append(snapshot(mnt))
                    take_out(mnt)
                    if not disks:
                        proc.kill()
                        raise DriveError("the program asked for more disks than there are")
                    put_in(mnt, disks.pop(0))
                if on_prompt:
                    on_prompt(prompts_seen)
                answer = answers.pop(0) if answers else b" "
                if stdin_pipe:
                    if answer is None:
                        os.close(pipe_w)
                        pipe_w = None
                    else:
                        os.write(pipe_w, answer)
                else:
                    wait_raw(master, proc)
                    os.write(master, answer)
            if not ready and proc.poll() is not None:
                while select.select([master], [], [], 0.05)[0]:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    take(chunk)
                break
    finally:
        os.close(master)
        if pipe_w is not None:
            os.close(pipe_w)
    result.code = proc.wait(timeout=10)
    result.transcript = out.decode("latin-1").replace("\r\n", "\n")
    if mnt:
        result.disks.append(snapshot(mnt))
        take_out(mnt)
    return result


def wait_raw(master, proc):
    """Waits until the program reads the terminal raw, so that Ctrl-C
    arrives as a key and not as a signal."""
    for _ in range(400):
        if not termios.tcgetattr(master)[3] & termios.ICANON or proc.poll() is not None:
            return
        time.sleep(0.005)


class Workspace(unittest.TestCase):
    """A test case with its own directory, a mount point and helpers."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qd-e2e-")
        self.src = os.path.join(self.root, "src")
        os.makedirs(self.src)
        self.mnt = os.path.join(self.root, "disk")
        self.stamp = 1_600_000_000_123_456_789

    def tearDown(self):
        while os.path.ismount(self.mnt):
            subprocess.run(["umount", "-l", self.mnt])
        shutil.rmtree(self.root, ignore_errors=True)

    def make_file(self, name, size, mode=None, directory=None):
        """A source of deterministic content with its own last-write time."""
        path = os.path.join(directory or self.src, name)
        data = random.Random(f"{name}:{size}").randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        self.stamp += 1_000_003_001
        os.utime(path, ns=(self.stamp, self.stamp))
        if mode is not None:
            os.chmod(path, mode)
        return path, data, self.stamp

    def run_program(self, name, args, disks, answers=(), cwd=None, stdin_pipe=False,
                    timeout=60, mount=True, **more):
        """Runs `name` with `args`; `disks` are the sizes in clusters of the
        volumes put into the drive one after another; `answers` the keys
        given at the prompts (b"\\x03" is Ctrl-C, None closes the input)."""
        try:
            result = drive(program(name), args, cwd or self.root, self.mnt if mount else None,
                           disks, answers, stdin_pipe=stdin_pipe, timeout=timeout, **more)
        except DriveError as e:
            self.fail(str(e))
        return result

    def assertDisk(self, disk, expected):
        """`expected`: target name -> (bytes, mtime ns)."""
        self.assertEqual(sorted(disk), sorted(expected))
        for name, (data, stamp) in expected.items():
            self.assertEqual(disk[name][0], data, f"content of {name}")
            self.assertEqual(disk[name][1], stamp, f"last-write time of {name}")
