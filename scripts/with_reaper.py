#!/usr/bin/env python3
"""Runs a command as the reaper of everything it starts.

Usage: with_reaper.py COMMAND [ARGUMENTS...]

This process becomes a child subreaper (PR_SET_CHILD_SUBREAPER), so every
process the command starts stays its descendant, even one whose parent
ended or that left for a session of its own (Xvfb, wineserver, a test's
double-forked helper). When the command ends, for whatever reason (a
failed build under `set -e`, a signal, or success), whatever of it still
runs is ended: SIGTERM, then SIGKILL after a few seconds. Each process it
ends is named on stderr, so that a test that leaves processes behind is
seen. Exits with the command's exit status.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# How long processes get to end on SIGTERM before SIGKILL.
TERM_GRACE_SECONDS = 5


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def parent_of(pid):
    """The parent's ID of |pid| from /proc, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1])


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(
                errors="replace").strip()
    except OSError:
        return "?"


def descendants():
    """The IDs of every process below this one."""
    me = os.getpid()
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            parent = parent_of(int(name))
            if parent is not None:
                parents[int(name)] = parent
    found = set()
    changed = True
    while changed:
        changed = False
        for pid, parent in parents.items():
            if pid not in found and (parent == me or parent in found):
                found.add(pid)
                changed = True
    return found


def reap_zombies():
    """Collects every ended child, as a subreaper must."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_descendants():
    left = descendants()
    if not left:
        return
    for pid in sorted(left):
        print("with_reaper: ending %d, left running: %s"
              % (pid, command_of(pid)), file=sys.stderr)
    for sig, grace in ((signal.SIGTERM, TERM_GRACE_SECONDS),
                       (signal.SIGKILL, 0)):
        for pid in left:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while True:
            reap_zombies()
            left = descendants()
            # A zombie whose parent is not this process is collected by
            # that parent once it ends too.
            if not left or time.monotonic() >= deadline:
                break
            time.sleep(0.1)
        if not left:
            return
    # SIGKILL cannot be refused; what remains are zombies being collected.
    deadline = time.monotonic() + TERM_GRACE_SECONDS
    while descendants() and time.monotonic() < deadline:
        reap_zombies()
        time.sleep(0.1)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    become_subreaper()
    command = subprocess.Popen(sys.argv[1:])
    # An interrupt goes to the whole foreground group, the command too;
    # this process waits for the command to end, then ends what is left.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM,
                  lambda *_: os.kill(command.pid, signal.SIGTERM))
    status = wait_reaping(command.pid)
    end_descendants()
    sys.exit(status)


def wait_reaping(pid):
    """Waits for |pid| to end and returns its exit status, collecting every
    orphan that ends meanwhile at once, as init would have."""
    while True:
        try:
            ended, wait_status = os.waitpid(-1, 0)
        except InterruptedError:
            continue
        if ended == pid:
            return os.waitstatus_to_exitcode(wait_status) if \
                os.WIFEXITED(wait_status) else 128 + os.WTERMSIG(wait_status)


if __name__ == "__main__":
    main()
