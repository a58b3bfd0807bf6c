#!/usr/bin/env python3
"""The end of a run under Wine, where the reaping observer follows the
processes: what still runs once the observer saw every end it follows is
what it lost, and the record says so."""

import os
import subprocess
import sys
import unittest

import processes
import run
from processes_test import DOUBLE_FORKING_BROWSER


def of_the_run():
    """{pid: argv} of the fixture's processes that run (zombies ended)."""
    return {pid: argv for pid, (_, argv, _) in processes.table().items()
            if "of-run" in argv}


class ReapedEndTest(unittest.TestCase):
    def test_keeps_what_outlived_the_observed_ends(self):
        # Two orphans of the run; the observer is told only of the first,
        # as an observer that lost a process would be. The second outlives
        # the browser by a second.
        processes.become_subreaper()
        browser = subprocess.Popen(
            [sys.executable, "-c", DOUBLE_FORKING_BROWSER, "sleep 0.3; exit 5",
             "sleep 1; exit 0"])
        observer = processes.ReapingObserver(
            browser, lambda argv: "of-run" in argv and "sleep 1" not in argv[2])
        browser_run = run.BrowserRun.__new__(run.BrowserRun)
        browser_run.browser = browser
        browser_run.reaper = observer
        browser_run.cutting_short = False
        browser_run.still_ran_at_end = {}
        browser_run.running = of_the_run
        try:
            self.assertEqual(0, browser_run.wait_for_end(20))
        finally:
            observer.stop()
        lost = browser_run.still_ran_at_end
        self.assertEqual(1, len(lost), lost)
        lost_pid, lost_argv = next(iter(lost.items()))
        self.assertIn("sleep 1; exit 0", lost_argv)
        # Nothing of the run runs any more, and the observer judged only
        # what it was told of.
        self.assertEqual({}, of_the_run())
        self.assertEqual(["exited with 0", "exited with 5"],
                         sorted(observer.record()[1].values()))
        os.waitpid(lost_pid, 0)


if __name__ == "__main__":
    unittest.main()
