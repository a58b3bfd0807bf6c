"""What the observers saw: strace's record of every process of the run (or
the reaping observer's, in the same shape), Wine's own trace of Windows
process IDs and profile writes, and what a platform reads from them: the
Identities of the run's processes and their writes to the settings file.

strace runs with -ff: one file per process (per thread, in fact), so no
call is ever split across lines by another process's. A file's name ends
in the ID of its thread; a process's main thread has the process's ID, and
its file holds the process's program starts and its end.
"""

import dataclasses
import pathlib
import re

# The calls strace records: program starts, and the Linux build's opening
# of the settings file and its writes into it.
STRACE_CALLS = "trace=execve,openat,pwrite64"


def strace_command(prefix):
    """What goes before the browser's command to follow it and every process
    it starts, writing <prefix>.<thread ID> files."""
    return ["strace", "-ff", "--seccomp-bpf", "-s", "4096", "-o",
            str(prefix), "-e", STRACE_CALLS]


@dataclasses.dataclass
class ProcessTrace:
    """Every process of a run as its observer saw it: strace natively, the
    reaping observer under Wine (which sees no calls: no edits, no
    opens)."""
    # {pid: (program path, argv)} of each process's last program start.
    started: dict
    # {pid: "exited with N" or "killed by SIGX"}.
    ended: dict
    # [(pid, path)] of the files each process opened for writing and then
    # wrote into, through that descriptor: an edit each.
    edits: list
    # {pid: {path}} of the files each process tried to open.
    opened: dict = dataclasses.field(default_factory=dict)
    # {pid: command name} of processes of the run that ended before their
    # command line could be read: seen only as zombies, by the name /proc
    # keeps for them.
    unidentified: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Write:
    """One write to the settings file: who made it (the ID an answer would
    name), and what it did."""
    writer: int
    what: str


@dataclasses.dataclass
class Identities:
    """What a run's traces say so far, with IDs as the answers name them."""
    # [(ID, --type)] of the processes from the executable, in the order
    # they started.
    starts: list
    # The browser process's IDs.
    hosts: set
    writes: list
    # The IDs of the processes that have read the settings file: those
    # past the start of their hand-off.
    readers: set
    # [(Wine's crash report, the crashing process's ID or None, the
    # report's position in the log)].
    crashes: list = dataclasses.field(default_factory=list)
    # Why the traces cannot be read whole, or None.
    damaged: str = None

    @property
    def executable(self):
        """{ID: --type} of the processes from the executable."""
        return dict(self.starts)

    def browser_crash(self, after):
        """The report of a crash of the browser process that Wine wrote
        at or after position |after| of the log (the window's close), or
        None; None too when |after| is None."""
        if after is None:
            return None
        return next((report for report, pid, at in self.crashes
                     if pid is not None and pid in self.hosts and
                     at >= after), None)

    def executable_crashes(self):
        """Reports that name a process from the executable, or no process
        that is known."""
        return [report for report, pid, _ in self.crashes
                if pid is None or pid in self.executable]


def _strace_string(text):
    return (text.replace("\\\\", "\0").replace('\\"', '"')
            .replace("\0", "\\"))


_EXECVE = re.compile(r'^execve\("((?:[^"\\]|\\.)*)", \[(.*?)\].* = 0$')
_END = re.compile(r"^\+\+\+ (exited with \d+|killed by \w+)")
_OPENAT = re.compile(r'^openat\(\w+, "((?:[^"\\]|\\.)*)", ([A-Z_|]+).*\) = '
                     r'(-?\d+)')
_PWRITE = re.compile(r"^pwrite64\((\d+), .* = (\d+)$")


def read_strace(prefix):
    """Reads every <prefix>.<thread ID> file written so far."""
    trace = ProcessTrace({}, {}, [])
    folder = pathlib.Path(prefix).parent
    for path in sorted(folder.glob(pathlib.Path(prefix).name + ".*")):
        tid = int(path.suffix[1:])
        # {descriptor: path} of the files this thread opened for writing
        # and has not yet written through; a later open that returns the
        # same descriptor ends the earlier one.
        writable = {}
        for line in path.read_text(errors="replace").splitlines():
            match = _EXECVE.match(line)
            if match:
                argv = [_strace_string(a) for a in
                        re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(2))]
                trace.started[tid] = (_strace_string(match.group(1)), argv)
                continue
            match = _END.match(line)
            if match:
                trace.ended[tid] = match.group(1)
                continue
            match = _PWRITE.match(line)
            if match:
                fd = int(match.group(1))
                if fd in writable and int(match.group(2)) > 0:
                    trace.edits.append((tid, writable.pop(fd)))
                continue
            match = _OPENAT.match(line)
            if match:
                opened = _strace_string(match.group(1))
                trace.opened.setdefault(tid, set()).add(opened)
                fd = int(match.group(3))
                writable.pop(fd, None)
                if fd >= 0 and ("O_RDWR" in match.group(2) or
                                "O_WRONLY" in match.group(2)):
                    writable[fd] = opened
    return trace


# A Wine trace line with WINEDEBUG's +pid: "<pid>:<tid>:trace:<channel>:
# <text>", the IDs in hexadecimal. Wine writes each line whole, and nothing
# else of the run writes pieces of lines (the browser runs without a sound
# driver, whose ALSA messages did): a trace line starts a line.
_WINE_TRACE = re.compile(r"^([0-9a-f]+):([0-9a-f]+):trace:(\w+):(.*)$")
_PROFILE_READ = re.compile(
    r'GetPrivateProfileStringW L".*?",L".*?",L".*?",\w+,\d+,L"(.*)"$')
_PROFILE_WRITE = re.compile(
    r'WritePrivateProfileStringW \(L"(.*?)", L"(.*?)", L"(.*?)", '
    r'L"(.*?)"\)')


@dataclasses.dataclass
class ProfileWrite:
    windows_pid: int
    section: str
    key: str
    value: str
    path: str


@dataclasses.dataclass
class WineTrace:
    # [(creator's Windows PID, new process's Windows PID, command line)] in
    # the order the processes were created.
    created: list
    writes: list
    # Lines that name a profile write but are not whole trace lines.
    damaged: list
    # {Windows PID: {path}} of the profile files each process read.
    reads: dict
    # [(report, Windows PID, position)] of the "wine: Unhandled ..."
    # reports: the process of the thread each names, as the trace lines
    # before the report show it (Wine reuses IDs), or None where none of
    # that thread came before; and the report's byte offset in the log.
    crashes: list


def _wine_string(text):
    """A string as Wine's traces print it, unescaped."""
    return re.sub(r"\\(.)", r"\1", text)


def read_wine_log(log):
    """Reads the browser's log with Wine's +pid,+process,+profile,+seh
    traces."""
    trace = WineTrace([], [], [], {}, [])
    last_cmdline = {}
    thread_pids = {}
    if not log.exists():
        return trace
    position = 0
    for raw in log.read_bytes().splitlines(keepends=True):
        at, position = position, position + len(raw)
        line = raw.decode(errors="replace").rstrip("\r\n")
        match = _WINE_TRACE.match(line)
        if not match:
            if "WritePrivateProfileStringW" in line:
                trace.damaged.append(line)
            report = line.find("wine: Unhandled")
            if report >= 0:
                thread = re.search(r"\(thread ([0-9a-f]+)\)", line[report:])
                trace.crashes.append((line[report:], thread_pids.get(
                    int(thread.group(1), 16)) if thread else None, at))
            continue
        pid, tid, channel, text = match.groups()
        thread_pids[int(tid, 16)] = int(pid, 16)
        if channel == "process":
            created = re.match(r"NtCreateUserProcess .* cmdline L\"(.*)\""
                               r"(?:\.\.\.)? parent", text)
            if created:
                last_cmdline[tid] = created.group(1)
                continue
            created = re.match(r"NtCreateUserProcess .* pid ([0-9a-f]+) tid",
                               text)
            if created and tid in last_cmdline:
                trace.created.append((int(pid, 16), int(created.group(1), 16),
                                      _wine_string(last_cmdline.pop(tid))))
        elif channel == "profile":
            write = _PROFILE_WRITE.match(text)
            if write:
                trace.writes.append(ProfileWrite(
                    int(pid, 16), write.group(1), write.group(2),
                    write.group(3), _wine_string(write.group(4))))
            elif "WritePrivateProfileStringW" in text:
                trace.damaged.append(line)
            read = _PROFILE_READ.match(text)
            if read:
                trace.reads.setdefault(int(pid, 16), set()).add(
                    _wine_string(read.group(1)))
    return trace
