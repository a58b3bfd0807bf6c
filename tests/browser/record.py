"""What one browser run left, as one read-only record.

The run (run.py) takes a record once its observer was done, and the
verdicts (verdicts.py) read nothing else. While the browser runs, the live
rounds (live.py) take records as far as the run has come, and read
nothing else either. A record holds:
- the run's paths;
- the settings file before the start and when the record was taken;
- the observer's trace, and which of its processes were the browser and
  which came from the executable;
- the Identities the platform reads from the traces: IDs as the answers
  name them, and the writes to the settings file;
- what the test saw while the browser ran (Seen).
"""

import dataclasses
import pathlib
import subprocess
import tempfile

import processes
import traces
from platforms import windows_path


@dataclasses.dataclass(frozen=True)
class RunPaths:
    """Where one run's installation and leavings are."""
    work: pathlib.Path
    host: pathlib.Path
    executable: pathlib.Path
    settings: pathlib.Path
    home: pathlib.Path
    page: pathlib.Path
    # The browser's output, and under Wine Wine's trace.
    host_log: pathlib.Path
    # strace's files are <trace_prefix>.<thread ID>.
    trace_prefix: pathlib.Path


@dataclasses.dataclass(frozen=True)
class Seen:
    """What the test saw while the browser ran."""
    # {pid: [its ID in each PID namespace, outermost first]} of the
    # processes from the executable once the page showed.
    namespace_ids: dict = dataclasses.field(default_factory=dict)
    # [(round, answer ID)] of the live rounds that were answered.
    live_answers: tuple = ()
    # {pid: command line} of what of the run still ran once the observer
    # saw every end: what it lost.
    still_ran: dict = dataclasses.field(default_factory=dict)
    # How far the browser's log reached when its window was closed, or
    # None when it was not closed.
    log_size_at_close: int = None


@dataclasses.dataclass(frozen=True)
class RunRecord:
    paths: RunPaths
    # The settings file's bytes, or None for no file.
    settings_before: bytes
    settings_after: bytes
    trace: traces.ProcessTrace
    # The browser process's PIDs, and {pid: --type} of the processes from
    # the executable, among the program starts of |trace|.
    hosts: tuple
    ours: dict
    identities: traces.Identities
    seen: Seen

    def settings_values(self):
        return settings_values(self.settings_after)


def read_settings(path):
    return path.read_bytes() if path.exists() else None


# tests/helper_programs/profile_reader: the profile library's reader, with
# the rules real Windows reads by, set by the test's main().
PROFILE_READER = None
# The keys of the hand-off.
HANDOFF_KEYS = ("Click", "ProcessId", "Start", "ProcessNew")


def settings_values(data):
    """{key: value} of the hand-off's keys in section Live of the settings
    file's bytes |data|, as the host reads them: the first [Live] section
    and the first of repeated keys count. A missing key reads as empty;
    no file, as no keys."""
    if data is None:
        return {}
    with tempfile.NamedTemporaryFile(prefix="settings-") as copy:
        copy.write(data)
        copy.flush()
        printed = subprocess.run(
            [PROFILE_READER, copy.name, "Live", *HANDOFF_KEYS], check=True,
            stdout=subprocess.PIPE).stdout
    return dict(line.partition("=")[::2] for line in
                printed.decode(errors="replace").splitlines())


def _programs_started(platform, paths, trace):
    """The browser process's PIDs and {pid: --type} of the processes from
    the executable, among the program starts |trace| saw."""
    def runs(program, path, argv):
        return platform.program_of(path, argv) in (str(program),
                                                   windows_path(program))
    hosts = tuple(pid for pid, (path, argv) in trace.started.items()
                  if runs(paths.host, path, argv) and
                  processes.type_of(argv) == "(none)")
    ours = {pid: processes.type_of(argv)
            for pid, (path, argv) in trace.started.items()
            if runs(paths.executable, path, argv)}
    return hosts, ours


def take(platform, paths, settings_before, trace, seen):
    """The record of a run on |platform| at |paths| whose observer saw
    |trace|, as far as the run has come."""
    hosts, ours = _programs_started(platform, paths, trace)
    return RunRecord(
        paths=paths, settings_before=settings_before,
        settings_after=read_settings(paths.settings), trace=trace,
        hosts=hosts, ours=ours,
        identities=platform.identities(paths, trace, hosts, ours), seen=seen)
