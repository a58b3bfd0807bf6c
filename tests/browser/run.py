"""One case's run: an installation of the browser and of the executable in
a folder of its own, the browser started on the display with an observer
of its processes, and its end. What the run leaves (the settings file, the
traces, the log) is judged by verdicts.py.

The observer sees every process of the run start and end:
- natively, strace follows every process the browser starts until the
  last one ends. The test never signals strace: a run that must be cut
  short ends the browser's processes themselves, so that strace sees every
  end.
- under Wine, no tracer: strace cannot follow Wine's processes reliably
  (Wine ends threads with signals whose group-stops strace 6.1 mishandles,
  and then it exits or stops reaping). This process is made the reaper of
  orphans, so that every process Wine starts (through a double fork)
  becomes its child; /proc gives each one's command line while it runs,
  and waiting for it gives its exit status (processes.ReapingObserver).
"""

import os
import pwd
import shutil
import subprocess
import time

import pages
import processes
import traces
from platforms import user_options, windows_path

# How long strace may take to end once every process of the run ended.
TRACER_GRACE_SECONDS = 20


def link_runtime(cef_dirs, folder):
    """Links CEF's runtime files from |cef_dirs| into |folder|."""
    for cef_dir in cef_dirs:
        for entry in cef_dir.iterdir():
            if not entry.name.startswith("."):
                (folder / entry.name).symlink_to(entry)


def _hand_over(folder, user):
    """Gives |folder| and everything in it to |user|, who runs the browser
    there."""
    if user is None:
        return
    for path in [folder] + list(folder.rglob("*")):
        os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


class BrowserRun:
    def __init__(self, args, platform, case, work, cef_dirs):
        self.platform = platform
        self.case = case
        self.work = work
        host_dir, sub_dir, self.home = work / "host", work / "sub", \
            work / "home"
        for folder in (host_dir, sub_dir / "Setting", self.home):
            folder.mkdir(parents=True)
        self.host = host_dir / platform.host_name
        shutil.copy2(args.cefsimple, self.host)
        self.executable = sub_dir / platform.executable_name
        shutil.copy2(args.executable, self.executable)
        link_runtime(cef_dirs, host_dir)
        link_runtime(cef_dirs, sub_dir)
        self.runtime_files = sorted(host_dir.iterdir())
        self.settings = sub_dir / "Setting" / "Tessarin.ini"
        if case.settings is not None:
            self.settings.write_bytes(case.settings)
        self.settings_before = self.read_settings()
        self.page = work / "page.html"
        self.page.write_text(pages.page(case.page))
        self.host_log = work / "host.log"
        self.trace_prefix = work / "strace" / "trace"
        self.trace_prefix.parent.mkdir()
        self.user = platform.run_as(case)
        _hand_over(work, self.user)
        self.browser = None
        self.reaper = None
        # How far the browser's log reached when its window was closed.
        self.log_size_at_close = None
        self.cutting_short = False
        # {pid: end} read from /proc for processes whose end strace lost.
        self.ends_from_proc = {}

    def note_close(self):
        """Marks the browser's log where the window's close begins."""
        self.log_size_at_close = (self.host_log.stat().st_size
                                  if self.host_log.exists() else 0)

    def user_name(self):
        return (self.user.pw_name if self.user
                else pwd.getpwuid(os.geteuid()).pw_name)

    def unreadable(self):
        """The first file of the run that its user cannot read, or None."""
        if self.user is None:
            return None
        for path in [self.host, self.executable] + self.runtime_files:
            if subprocess.run(["test", "-r", str(path)],
                              **user_options(self.user)).returncode != 0:
                return path
        return None

    def read_settings(self):
        return self.settings.read_bytes() if self.settings.exists() else None

    def settings_values(self):
        """{key: value} of the settings file's lines, as the host reads
        its one section."""
        values = {}
        data = self.read_settings() or b""
        for line in data.decode(errors="replace").splitlines():
            key, sep, value = line.partition("=")
            if sep:
                values[key.strip()] = value.strip()
        return values

    def page_url(self):
        return self.platform.file_url(self.page)

    def start(self, env, url):
        """Starts the browser on |url| with the platform's observer."""
        self.started_at = time.monotonic()
        reaping = self.platform.observer == "reaper"
        if reaping:
            processes.become_subreaper()
        with open(self.host_log, "wb") as log:
            self.browser = subprocess.Popen(
                ([] if reaping else traces.strace_command(self.trace_prefix)) +
                self.platform.command(self.host, self.executable, url,
                                      self.case),
                cwd=str(self.work), env=self.platform.traced_env(env),
                stdout=log, stderr=subprocess.STDOUT,
                **user_options(self.user))
        if reaping:
            self.reaper = processes.ReapingObserver(
                self.browser, lambda argv: (
                    self.platform.runs(argv, self.host) or
                    self.platform.runs(argv, self.executable)))

    def executable_pids(self, table=None):
        """Running processes from the executable, with their descendants."""
        return processes.running_from(self.platform, table or
                                      processes.table(), self.executable)

    def host_pids(self, table=None):
        return processes.running_hosts(self.platform, table or
                                       processes.table(), self.host)

    def running(self):
        """{pid: command line} of what runs of the browser and of the
        executable."""
        table = processes.table()
        return {pid: " ".join(table[pid][1])[:120] for pid in
                self.executable_pids(table) | self.host_pids(table)}

    def cut_short(self):
        """Ends every process of the run, as a crash would: what runs from
        the browser and the executable, and whatever else strace started.
        A browser still on its way in may start more after this: until
        strace ends, wait_for_end ends those too."""
        self.cutting_short = True
        table = processes.table()
        started = set()
        if self.browser:
            started = processes.with_descendants(
                table, {self.browser.pid}) - {self.browser.pid}
        reaped = set(self.reaper.running()) if self.reaper else set()
        processes.kill(set(self.running()) | started | reaped)

    def stop_observer(self, limit=10):
        """Under Wine: gives the reaping observer up to |limit| seconds to
        see the ends of what was killed, then stops it."""
        if not self.reaper:
            return
        deadline = time.monotonic() + limit
        while self.reaper.running() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.reaper.stop()

    def wait_for_end(self, limit):
        """Waits up to |limit| seconds for the end of every process the
        observer follows. Returns the exit code of strace, or under Wine of
        the browser, or None.

        One condition of the tracer is named and handled here, before any
        verdict: every process of the run has ended (none runs; some are
        zombies that strace has not reaped), yet strace does not end within
        TRACER_GRACE_SECONDS. Now and then strace stops reaping a Wine
        process whose threads Wine ended one by one. The ends strace did not
        log are then read from the zombies in /proc, strace is ended, and
        the run is judged on those ends like any other."""
        if self.reaper:
            return self._wait_for_reaped_end(limit)
        deadline = time.monotonic() + limit
        all_ended_at = None
        while time.monotonic() < deadline:
            try:
                return self.browser.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
            if self.cutting_short:
                self.cut_short()
            if self.running():
                all_ended_at = None
                continue
            all_ended_at = all_ended_at or time.monotonic()
            if time.monotonic() - all_ended_at < TRACER_GRACE_SECONDS:
                continue
            trace = self.strace()
            self.ends_from_proc = {
                pid: processes.zombie_end(pid) for pid in trace.started
                if pid not in trace.ended}
            print("TRACER: no process of the run runs, yet strace did not "
                  "end within %d s; the ends it did not log, from /proc: %r"
                  % (TRACER_GRACE_SECONDS, self.ends_from_proc))
            self.browser.kill()
            return self.browser.wait()
        return None

    def _wait_for_reaped_end(self, limit):
        """Under Wine: waits until the browser and every process of the run
        the observer saw ended (and were reaped), and nothing of the run
        runs in /proc either."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.cutting_short:
                self.cut_short()
            if (self.browser.poll() is not None and
                    not self.reaper.running() and not self.running()):
                self.reaper.stop()
                return self.browser.returncode
            time.sleep(0.1)
        return None

    def traced_processes(self, strace):
        """The browser process's PIDs and {pid: --type} of the processes
        from the executable, among the program starts |strace| saw."""
        def runs(program, path, argv):
            return self.platform.program_of(path, argv) in (
                str(program), windows_path(program))
        hosts = [pid for pid, (path, argv) in strace.started.items()
                 if runs(self.host, path, argv) and
                 processes.type_of(argv) == "(none)"]
        ours = {pid: processes.type_of(argv)
                for pid, (path, argv) in strace.started.items()
                if runs(self.executable, path, argv)}
        return hosts, ours

    def strace(self):
        """What the observer recorded: strace's log, with the ends it lost
        read from /proc; under Wine, what the reaping observer saw."""
        if self.reaper:
            started, ended = self.reaper.record()
            return traces.Strace(started, ended, [])
        trace = traces.read_strace(self.trace_prefix)
        for pid, end in self.ends_from_proc.items():
            if end is not None:
                trace.ended.setdefault(pid, end)
        return trace
