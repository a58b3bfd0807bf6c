#!/usr/bin/env python3
"""How a process ended, read from /proc while it is an unreaped zombie: the
way the browser test learns the ends that strace lost."""

import os
import subprocess
import time
import unittest

import processes


def zombie(command):
    """Starts |command| and waits until it is a zombie, unreaped."""
    child = subprocess.Popen(command)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open("/proc/%d/stat" % child.pid) as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                return child
        time.sleep(0.01)
    raise AssertionError("no zombie")


class ZombieEndTest(unittest.TestCase):
    def test_reads_exit_codes_and_signals(self):
        for command, expected in [
                (["sh", "-c", "exit 0"], "exited with 0"),
                (["sh", "-c", "exit 3"], "exited with 3"),
                (["sh", "-c", "kill -TERM $$"], "killed by SIGTERM"),
                (["sh", "-c", "kill -KILL $$"], "killed by SIGKILL")]:
            with self.subTest(command=command):
                child = zombie(command)
                self.assertEqual(processes.zombie_end(child.pid), expected)
                child.wait()

    def test_says_nothing_of_a_running_or_reaped_process(self):
        self.assertIsNone(processes.zombie_end(os.getpid()))
        child = subprocess.Popen(["true"])
        child.wait()
        self.assertIsNone(processes.zombie_end(child.pid))


if __name__ == "__main__":
    unittest.main()
