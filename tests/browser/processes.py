"""The processes of a run, as /proc shows them while they run: which run
from where, how much CPU time they take, and waiting for their ends.

|names| below is a Platform (platforms.py): its runs() tells from a running
process's command line which program it runs.
"""

import ctypes
import os
import pathlib
import signal
import threading
import time

# How long the busy page runs before the browser is killed or watched, and
# the CPU time its renderer must have taken in that span to count as busy:
# a sixth of a core, which a busy loop gets on two cores beside eleven
# other busy threads, while an idle renderer takes a few milliseconds.
BUSY_SECONDS = 3
BUSY_CPU_SECONDS = 0.5


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (which may
    hold blanks), from the state on; None once the process is gone."""
    try:
        stat = pathlib.Path("/proc", str(pid), "stat").read_text()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()


def _command_name(pid):
    """The command name /proc keeps for |pid|, a zombie's too (at most 15
    bytes of its program's name); None once the process is gone."""
    try:
        stat = pathlib.Path("/proc", str(pid), "stat").read_text()
    except OSError:
        return None
    return stat[stat.index("(") + 1:stat.rindex(")")]


def _argv(pid):
    """The command line of |pid| from /proc; None once the process is
    gone."""
    try:
        data = pathlib.Path("/proc", str(pid), "cmdline").read_bytes()
    except OSError:
        return None
    return [a.decode(errors="replace") for a in data.split(b"\0") if a]


def table():
    """{pid: (parent pid, argv, CPU seconds)} of the living processes."""
    result = {}
    tick = os.sysconf("SC_CLK_TCK")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = _stat_fields(entry)
        argv = _argv(entry)
        if argv is None:
            continue  # Ended while being looked at.
        if fields is None or fields[0] in ("Z", "X"):
            continue  # Ended, and not yet reaped by its parent.
        result[int(entry)] = (int(fields[1]), argv,
                              (int(fields[11]) + int(fields[12])) / tick)
    return result


def with_descendants(processes, found):
    """|found| and every descendant of them in |processes|."""
    found = set(found)
    while True:
        children = {pid for pid, (parent, _, _) in processes.items()
                    if parent in found} - found
        if not children:
            return found
        found |= children


def running_from(names, processes, program):
    """PIDs in |processes| started from |program|, and their descendants:
    Chromium's zygote forks the Linux renderers without a new program."""
    return with_descendants(processes, {
        pid for pid, (_, argv, _) in processes.items()
        if names.runs(argv, program)})


def running_hosts(names, processes, host):
    """PIDs in |processes| of the browser process started from |host|."""
    return {pid for pid, (_, argv, _) in processes.items()
            if names.runs(argv, host) and type_of(argv) == "(none)"}


def type_of(argv):
    for arg in argv:
        if arg.startswith("--type="):
            return arg[len("--type="):]
    return "(none)"


def pid_namespace_ids(pids):
    """{pid: [its ID in each PID namespace it is in, outermost first]} of
    those of |pids| still running, from the NSpid line of /proc."""
    ids = {}
    for pid in pids:
        try:
            status = pathlib.Path("/proc", str(pid), "status").read_text()
        except OSError:
            continue  # Ended meanwhile.
        for line in status.splitlines():
            if line.startswith("NSpid:"):
                ids[pid] = [int(field) for field in line.split()[1:]]
    return ids


def busy_span(names, program, limit=60):
    """CPU seconds each process from |program| took over the last
    BUSY_SECONDS, once one of them took BUSY_CPU_SECONDS or more, or after
    |limit| seconds. Under strace a Windows program's start is slow, and the
    page's script may start its loop late."""
    samples = []
    started_at = time.monotonic()
    while True:
        now = time.monotonic()
        samples.append((now, table()))
        while len(samples) > 1 and samples[1][0] <= now - BUSY_SECONDS:
            samples.pop(0)
        before, after = samples[0][1], samples[-1][1]
        spent = {pid: after[pid][2] - before[pid][2]
                 for pid in running_from(names, after, program)
                 if pid in before}
        if now - samples[0][0] >= BUSY_SECONDS and (
                max(spent.values(), default=0) >= BUSY_CPU_SECONDS or
                now - started_at > limit):
            return spent
        time.sleep(0.25)


def lower_priority(pids):
    """Gives every thread of |pids| the lowest scheduling priority (nice
    19), so that a busy loop among them takes only the CPU time nothing
    else wants. Linux keeps a nice value per thread. Returns the number of
    threads lowered; a process or thread that ended meanwhile is left
    out."""
    lowered = 0
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue  # Ended meanwhile.
        for tid in tids:
            try:
                os.setpriority(os.PRIO_PROCESS, int(tid), 19)
            except ProcessLookupError:
                continue  # Ended meanwhile.
            lowered += 1
    return lowered


def wait_until_gone(names, program, pids, limit):
    """Waits until none of |pids| nor any other process from |program|
    runs. Returns the seconds that took and {}, or None and what still ran
    after |limit| seconds."""
    started_at = time.monotonic()
    while True:
        processes = table()
        left = ({pid for pid in pids if pid in processes} |
                running_from(names, processes, program))
        if not left:
            return time.monotonic() - started_at, {}
        if time.monotonic() - started_at > limit:
            return None, {pid: " ".join(processes[pid][1])[:120]
                          for pid in left}
        time.sleep(0.05)


def zombie_end(pid):
    """How |pid| ended, as strace words it, while it is a zombie that its
    parent or tracer has not yet reaped; None otherwise. The exit status is
    the last field of /proc's stat line for a zombie."""
    fields = _stat_fields(pid)
    if fields is None or fields[0] != "Z":
        return None
    return end_of(int(fields[-1]))


def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def end_of(status):
    """A wait status in strace's words."""
    if os.WIFSIGNALED(status):
        return _killed_by(os.WTERMSIG(status))
    return "exited with %d" % os.WEXITSTATUS(status)


def end_of_returncode(code):
    """A Popen return code in strace's words."""
    return _killed_by(-code) if code < 0 else "exited with %d" % code


def _killed_by(signal_number):
    return "killed by %s" % signal.Signals(signal_number).name


def wait_until(condition, seconds):
    """Whether |condition()| came true within |seconds|, looked at every
    0.1 s."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def become_subreaper():
    """Makes this process the reaper of its orphaned descendants: Wine
    starts every Windows process through a double fork, so each becomes a
    child of this process, whose end it can wait for."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class ReapingObserver:
    """Follows a run's processes without a tracer: every process of the run
    that becomes this process's child (see become_subreaper) is seen in
    /proc while it runs, with its latest command line, and reaped when it
    ends, which gives its exit status. |of_run(argv)| tells a process of the
    run from the other orphans (Wine's own services); the browser itself,
    |browser| (a Popen), is waited for by its Popen.

    A process that ends between two looks is a zombie by the next one, with
    no command line left. |of_run_name(name)| tells such a child of the run
    by the command name its /proc entry keeps; it is recorded and reaped as
    well, and listed as unidentified: its type can no longer be told.

    It records in the shape of strace's record: {pid: (path, argv)} of the
    processes seen and {pid: end} of those that ended.
    """

    def __init__(self, browser, of_run, of_run_name=lambda name: False):
        self.browser = browser
        self.of_run = of_run
        self.of_run_name = of_run_name
        self.started = {}
        self.ended = {}
        self.unidentified = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not self.stopping.is_set():
            self.look()
            time.sleep(0.02)
        self.look()

    def look(self):
        """One look at /proc: new processes of the run, new command lines,
        and the ends of those that ended."""
        with self.lock:
            me = os.getpid()
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                pid = int(entry)
                fields = _stat_fields(pid)
                if fields is None:
                    continue
                if pid != self.browser.pid and int(fields[1]) != me:
                    continue
                argv = _argv(pid) or []
                if argv and (pid in self.started or pid == self.browser.pid
                             or self.of_run(argv)):
                    self.started[pid] = (argv[0], argv)
                elif (fields[0] == "Z" and pid not in self.started and
                      pid != self.browser.pid):
                    name = _command_name(pid)
                    if name is not None and self.of_run_name(name):
                        self.started[pid] = (name, [name])
                        self.unidentified[pid] = name
            for pid in self.started:
                if pid in self.ended:
                    continue
                if pid == self.browser.pid:
                    code = self.browser.poll()
                    if code is not None:
                        self.ended[pid] = end_of_returncode(code)
                    continue
                try:
                    reaped, status = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    continue  # Not (yet) this process's child.
                if reaped == pid:
                    self.ended[pid] = end_of(status)

    def running(self):
        """The processes of the run seen and not yet ended."""
        with self.lock:
            return {pid: argv for pid, (_, argv) in self.started.items()
                    if pid not in self.ended}

    def record(self):
        with self.lock:
            return (dict(self.started), dict(self.ended),
                    dict(self.unidentified))

    def stop(self):
        self.stopping.set()
        self.thread.join()


class ProcessWatch:
    """Follows, in /proc, every process whose command line names |marker|
    (the run's folder): when each was first and last seen, and its latest
    command line. Wine starts a Windows program through a double fork, so
    the new process shows its parent's command line, which names the run's
    folder too, until it runs the program: a first look may come before
    that."""

    def __init__(self, marker):
        self.marker = marker
        self.seen = {}  # pid: {"argv", "first", "gone"}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            running = {pid: argv for pid, (_, argv, _) in table().items()
                       if any(self.marker in arg for arg in argv)}
            for pid, argv in running.items():
                if pid in self.seen:
                    # In place: callers hold on to a process's record.
                    self.seen[pid]["argv"] = argv
                else:
                    self.seen[pid] = {"argv": argv, "first": now,
                                      "gone": None}
            for pid, info in self.seen.items():
                if pid not in running and info["gone"] is None:
                    info["gone"] = now
            time.sleep(0.05)

    def processes(self, *needles):
        """The records of the processes seen whose latest command line
        holds each of |needles|."""
        return {pid: info for pid, info in list(self.seen.items())
                if all(any(needle in arg for arg in info["argv"])
                       for needle in needles)}

    def running(self):
        return {pid: info for pid, info in list(self.seen.items())
                if info["gone"] is None}

    def stop(self):
        self.stopping.set()
        self.thread.join()
