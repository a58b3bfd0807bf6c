"""Ends what a browser test started once the test itself has ended, however
it ends: returned, failed, or killed with SIGKILL, as CTest's timeout kills
it. Its display, its tracer, the browser and what they started would
otherwise go on, reparented to init, beside every later test.

The test's processes are known by a mark in their environment, which every
program it starts, and every program those start, inherits: a variable
whose value is this run's own. A guard process, apart from the test in a
session of its own, waits for the test to end (the end of a pipe that only
the test holds), then kills every process that carries the mark, until
none is left. Processes whose environment this user may not read (another
user's, or one that made itself undumpable) are not seen; CEF's sandboxed
processes, the undumpable ones, end with their browser.
"""

import os
import pathlib
import secrets
import signal
import time

MARK = "SUBPROCESS_BROWSER_RUN"


def marked(mark, exclude=()):
    """The IDs of the processes whose environment holds |mark|'s variable,
    but for those in |exclude|."""
    wanted = ("%s=%s" % (MARK, mark)).encode() + b"\0"
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) in exclude:
            continue
        try:
            environment = (entry / "environ").read_bytes() + b"\0"
        except OSError:
            continue
        if b"\0" + wanted in b"\0" + environment:
            found.append(int(entry.name))
    return found


def end_marked(mark, exclude=(), rounds=50):
    """Kills the processes that hold |mark| until none is left, a round at
    a time: a process may start another while it is being killed. Returns
    how many it killed."""
    killed = set()
    for _ in range(rounds):
        found = marked(mark, exclude)
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
                killed.add(pid)
            except OSError:
                pass
        time.sleep(0.1)
    return len(killed)


def start():
    """Marks this process's environment, and so that of everything it
    starts from now on, and starts the guard that ends them all once this
    process has ended. Returns the mark."""
    mark = secrets.token_hex(8)
    os.environ[MARK] = mark
    read_end, write_end = os.pipe()
    first = os.fork()
    if first == 0:
        # The guard: in a session of its own, so that a signal to the test's
        # process group does not reach it, and a grandchild, so that no one
        # waits for it.
        try:
            os.close(write_end)
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            # Holding the test's output open would keep whoever reads it
            # (CTest) waiting for the guard.
            quiet = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(quiet, fd)
            # Its own environment holds the mark too: it is no process of
            # the run.
            guard = os.getpid()
            while os.read(read_end, 1):
                pass
            end_marked(mark, exclude={guard})
        finally:
            os._exit(0)
    os.close(read_end)
    os.waitpid(first, 0)
    # Held by this process alone (pipes are not inherited by the programs
    # it starts): its end, however it comes, is the guard's cue.
    start.write_end = write_end
    return mark
