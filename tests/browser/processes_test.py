#!/usr/bin/env python3
"""How a process ended: read from /proc while it is an unreaped zombie (the
way the browser test learns the ends that strace lost), and seen by the
reaping observer that follows Wine's processes without a tracer."""

import os
import shutil
import subprocess
import sys
import tempfile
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


# A "browser" that starts programs as Wine does, through a double fork, so
# that they become orphans; then it exits.
DOUBLE_FORKING_BROWSER = """
import os, sys
for command in sys.argv[1:]:
    if os.fork() == 0:
        if os.fork() == 0:
            os.execvp("sh", ["sh", "-c", command, "of-run"])
        os._exit(0)
    os.wait()
"""


# The same with two programs given as argument lists: the first, a program
# of the run whose command lines never say so, and the second as above.
ORPHAN_ENDING_AT_ONCE_BROWSER = """
import os, sys
for argv in ([sys.argv[1], "-c", "exit 7"],
             ["sh", "-c", "sleep 0.5; exit 3", "of-run"]):
    if os.fork() == 0:
        if os.fork() == 0:
            os.execvp(argv[0], argv)
        os._exit(0)
    os.wait()
"""


def follow_until_ended(observer, count):
    """Lets |observer| follow the run until it saw |count| processes end
    and none runs (20 s at most), then stops it; returns its record."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        _, ended, _ = observer.record()
        if len(ended) == count and not observer.running():
            break
        time.sleep(0.05)
    observer.stop()
    return observer.record()


class ReapingObserverTest(unittest.TestCase):
    def test_sees_every_orphan_of_the_run_start_and_end(self):
        processes.become_subreaper()
        browser = subprocess.Popen(
            [sys.executable, "-c", DOUBLE_FORKING_BROWSER,
             "sleep 0.5; exit 7", "sleep 0.5; kill -KILL $$",
             "sleep 0.5; exit 0"])
        observer = processes.ReapingObserver(
            browser, lambda argv: "of-run" in argv)
        started, ended, unidentified = follow_until_ended(observer, 4)
        orphans = sorted(ended[pid] for pid in started
                         if pid != browser.pid)
        self.assertEqual(["exited with 0", "exited with 7",
                          "killed by SIGKILL"], orphans)
        self.assertEqual("exited with 0", ended[browser.pid])
        self.assertTrue(all("of-run" in argv for pid, (_, argv)
                            in started.items() if pid != browser.pid))
        self.assertEqual({}, unidentified)

    def test_sees_an_orphan_that_ends_at_once(self):
        # Its program is named as the run's programs are, and no command
        # line of it tells it from other orphans: the observer knows it
        # only as a zombie, by name, as it knows a process that exits
        # before any look reads its command line.
        processes.become_subreaper()
        folder = tempfile.mkdtemp(prefix="reaping-observer-")
        stand_in = os.path.join(folder, "stand-in.exe")
        os.symlink(shutil.which("sh"), stand_in)
        try:
            browser = subprocess.Popen(
                [sys.executable, "-c", ORPHAN_ENDING_AT_ONCE_BROWSER,
                 stand_in])
            observer = processes.ReapingObserver(
                browser, lambda argv: "of-run" in argv,
                lambda name: name == "stand-in.exe")
            started, ended, unidentified = follow_until_ended(observer, 3)
        finally:
            shutil.rmtree(folder)
        self.assertEqual(["exited with 3", "exited with 7"],
                         sorted(ended[pid] for pid in started
                                if pid != browser.pid))
        self.assertEqual(["stand-in.exe"], list(unidentified.values()))
        self.assertEqual("exited with 7", ended[list(unidentified)[0]])


class ProcessWatchTest(unittest.TestCase):
    def test_knows_a_process_by_the_program_it_runs_after_a_first_look(self):
        # As a Windows program under Wine starts: the new process shows a
        # command line that names the run's folder (its parent's) until it
        # runs the program, and the watch looks at it before that.
        # The type comes through stdin, so that only the program's command
        # line holds it whole.
        marker = "watch-run-%d" % os.getpid()
        child = subprocess.Popen(
            ["sh", "-c", 'read kind; exec "$0" -c "import time; '
             'time.sleep(60)" "--type=crashpad-$kind" "$1"',
             sys.executable, marker], stdin=subprocess.PIPE)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        watch = processes.ProcessWatch(marker)
        self.addCleanup(watch.stop)
        self.assertTrue(processes.wait_until(
            lambda: child.pid in watch.processes(), 30))
        self.assertEqual({}, watch.processes("--type=crashpad-handler"))
        child.stdin.write(b"handler\n")
        child.stdin.close()
        self.assertTrue(processes.wait_until(
            lambda: child.pid in watch.processes("--type=crashpad-handler"),
            30), "the program's command line was not seen")
        record = watch.processes()[child.pid]
        child.kill()
        child.wait()
        self.assertTrue(processes.wait_until(
            lambda: record["gone"] is not None, 30))


class LowerPriorityTest(unittest.TestCase):
    # Linux keeps a nice value per thread: a busy loop on a thread other
    # than the first keeps its priority unless each thread is lowered.
    BUSY_SECOND_THREAD = (
        "import threading, time\n"
        "def spin():\n"
        "    while True:\n"
        "        pass\n"
        "threading.Thread(target=spin, daemon=True).start()\n"
        "print(flush=True)\n"
        "time.sleep(60)\n")

    @staticmethod
    def nice_values(pid):
        """{thread ID: its nice value} of |pid|'s threads."""
        return {int(tid): os.getpriority(os.PRIO_PROCESS, int(tid))
                for tid in os.listdir("/proc/%d/task" % pid)}

    def test_lowers_every_thread_and_skips_ended_processes(self):
        child = subprocess.Popen([sys.executable, "-c",
                                  self.BUSY_SECOND_THREAD],
                                 stdout=subprocess.PIPE)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        child.stdout.readline()  # The second thread runs.
        ended = zombie(["sh", "-c", "exit 0"])
        ended.wait()
        before = self.nice_values(child.pid)
        self.assertEqual(2, len(before))
        self.assertEqual(2, processes.lower_priority([child.pid, ended.pid]))
        self.assertEqual({tid: 19 for tid in before},
                         self.nice_values(child.pid))


if __name__ == "__main__":
    unittest.main()
