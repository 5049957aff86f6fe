#!/usr/bin/env python3
"""Runs the end-to-end tests in a private mount namespace.

As root a mount namespace is enough; otherwise a user namespace maps the
user to root inside it. Where neither can be had the tests are reported as
skipped, saying why, except under CI, where that is a failure.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def namespace_commands():
    if os.geteuid() == 0:
        yield ["unshare", "--mount", "--propagation", "private"]
    yield ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]


def can_mount():
    probe = tempfile.mkdtemp(prefix="qd-probe-")
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return done.stderr.strip() or "mount failed"
        subprocess.run(["umount", probe], check=True)
        return None
    finally:
        os.rmdir(probe)


def skip(reason):
    if os.environ.get("CI") == "true":
        print(f"end-to-end tests cannot run here: {reason}")
        sys.exit(1)
    print(f"E2E-SKIPPED: {reason}")
    sys.exit(0)


def main():
    if os.environ.get("QD_E2E_NAMESPACE") != "1":
        reasons = []
        for command in namespace_commands():
            probe = subprocess.run(command + ["true"], capture_output=True, text=True)
            if probe.returncode == 0:
                env = dict(os.environ, QD_E2E_NAMESPACE="1")
                sys.exit(subprocess.run(command + [sys.executable] + sys.argv, env=env).returncode)
            reasons.append(f"{' '.join(command)}: {probe.stderr.strip()}")
        skip("no mount namespace could be made (" + "; ".join(reasons) + ")")
    problem = can_mount()
    if problem:
        skip(f"tmpfs cannot be mounted: {problem}")
    sys.path.insert(0, HERE)
    # run.py [FILE-PATTERN [TEST-NAME-PART]]
    pattern = sys.argv[1] if len(sys.argv) > 1 else "test_*.py"
    loader = unittest.TestLoader()
    if len(sys.argv) > 2:
        loader.testNamePatterns = [f"*{sys.argv[2]}*"]
    suite = loader.discover(HERE, pattern=pattern)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
