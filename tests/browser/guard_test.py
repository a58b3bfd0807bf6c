"""Tests guard.py: what a test started ends with it, however it ends."""

import os
import pathlib
import signal
import subprocess
import sys
import time
import unittest

import guard

HERE = pathlib.Path(__file__).resolve().parent

# A stand-in for a browser test: starts the guard, then a child, a
# grandchild that its parent leaves behind (as Wine's and Chromium's
# double forks do) and a process in a session of its own, prints its mark
# and then either ends at once or waits to be killed.
STAND_IN = r"""
import subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import guard
mark = guard.start()
subprocess.Popen(["sleep", "120"])
subprocess.run(["sh", "-c", "sleep 120 >/dev/null 2>&1 &"])
subprocess.Popen(["sleep", "120"], start_new_session=True)
print(mark, flush=True)
if sys.argv[2] == "wait":
    time.sleep(120)
"""


def wait_until_none(mark, seconds):
    deadline = time.monotonic() + seconds
    while guard.marked(mark) and time.monotonic() < deadline:
        time.sleep(0.1)
    return guard.marked(mark)


class GuardTest(unittest.TestCase):
    def run_stand_in(self, how):
        stand_in = subprocess.Popen(
            [sys.executable, "-c", STAND_IN, str(HERE), how],
            stdout=subprocess.PIPE, text=True)
        mark = stand_in.stdout.readline().strip()
        self.assertTrue(mark)
        # The stand-in's three processes run, and are seen by their mark.
        self.assertGreaterEqual(len(guard.marked(mark, {stand_in.pid})), 3)
        return stand_in, mark

    def test_killed_test_leaves_nothing_behind(self):
        stand_in, mark = self.run_stand_in("wait")
        os.kill(stand_in.pid, signal.SIGKILL)
        stand_in.wait()
        self.assertEqual([], wait_until_none(mark, 15))

    def test_test_that_ends_leaves_nothing_behind(self):
        stand_in, mark = self.run_stand_in("end")
        stand_in.wait()
        self.assertEqual([], wait_until_none(mark, 15))


if __name__ == "__main__":
    unittest.main()
