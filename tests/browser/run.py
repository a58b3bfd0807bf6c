"""One case's run: an installation of the browser and of the executable in
a folder of its own, the browser started on the display with an observer
of its processes, and its end. What the run leaves (the settings file, the
traces, the log) it hands over as one read-only record (record.py), which
verdicts.py judges.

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

import dataclasses
import os
import pwd
import shutil
import subprocess
import time

import pages
import processes
import record
import traces
from platforms import user_options

# How long strace may take to end once every process of the run ended.
TRACER_GRACE_SECONDS = 20


def link_runtime(cef_dirs, folder, leave_out=()):
    """Links CEF's runtime files from |cef_dirs| into |folder|, but for the
    names in |leave_out|: a folder that `cmake --install` laid out holds the
    executable beside CEF's files, and the run places its own copy."""
    for cef_dir in cef_dirs:
        for entry in cef_dir.iterdir():
            if not entry.name.startswith(".") and entry.name not in leave_out:
                (folder / entry.name).symlink_to(entry)


def _hand_over(folder, user):
    """Gives |folder| and everything in it to |user|, who runs the browser
    there."""
    if user is None:
        return
    for path in [folder] + list(folder.rglob("*")):
        os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


class BrowserRun:
    """The run of |case| on |platform| in the new folder |work|. What the
    test started is the tracer (strace, which starts the browser) natively,
    and the browser itself under Wine."""

    def __init__(self, args, platform, case, work, cef_dirs):
        self.platform = platform
        self.case = case
        host_dir, sub_dir = work / "host", work / "sub"
        self.paths = record.RunPaths(
            work=work, host=host_dir / platform.host_name,
            executable=sub_dir / platform.executable_name,
            settings=sub_dir / "Setting" / "Tessarin.ini",
            home=work / "home", page=work / "page.html",
            host_log=work / "host.log",
            trace_prefix=work / "strace" / "trace")
        paths = self.paths
        for folder in (host_dir, sub_dir / "Setting", paths.home,
                       paths.trace_prefix.parent):
            folder.mkdir(parents=True)
        shutil.copy2(args.cefsimple, paths.host)
        shutil.copy2(args.executable, paths.executable)
        programs = {paths.host.name, paths.executable.name}
        link_runtime(cef_dirs, host_dir, programs)
        link_runtime(cef_dirs, sub_dir, programs)
        self.runtime_files = sorted(host_dir.iterdir())
        if case.settings is not None:
            paths.settings.write_bytes(case.settings)
        self.settings_before = record.read_settings(paths.settings)
        paths.page.write_text(pages.page(case.page))
        self.user = platform.run_as(case)
        _hand_over(work, self.user)
        # strace's Popen natively; the browser's under Wine.
        self.tracer = None
        self.browser = None
        self.reaper = None
        # What of the run still ran when the observer had seen every end.
        self.still_ran_at_end = {}
        self.seen = record.Seen()
        self.cutting_short = False
        # {pid: end} read from /proc for processes whose end strace lost.
        self.ends_from_proc = {}

    def _launched(self):
        """The process the test started: the tracer, or the browser."""
        return self.tracer or self.browser

    def see(self, **seen):
        """Adds to what the test saw while the browser ran (record.Seen)."""
        self.seen = dataclasses.replace(self.seen, **seen)

    def note_close(self):
        """Marks the browser's log where the window's close begins."""
        log = self.paths.host_log
        self.see(log_size_at_close=log.stat().st_size if log.exists()
                 else 0)

    def user_name(self):
        return (self.user.pw_name if self.user
                else pwd.getpwuid(os.geteuid()).pw_name)

    def unreadable(self):
        """The first file of the run that its user cannot read, or None."""
        if self.user is None:
            return None
        for path in ([self.paths.host, self.paths.executable] +
                     self.runtime_files):
            if subprocess.run(["test", "-r", str(path)],
                              **user_options(self.user)).returncode != 0:
                return path
        return None

    def page_url(self):
        return self.platform.file_url(self.paths.page)

    def start(self, env, url):
        """Starts the browser on |url| with the platform's observer."""
        paths = self.paths
        reaping = self.platform.observer == "reaper"
        if reaping:
            processes.become_subreaper()
        command = self.platform.command(paths.host, paths.executable, url,
                                        self.case)
        with open(paths.host_log, "wb") as log:
            launched = subprocess.Popen(
                ([] if reaping else traces.strace_command(paths.trace_prefix))
                + command, cwd=str(paths.work),
                env=self.platform.traced_env(env), stdout=log,
                stderr=subprocess.STDOUT, **user_options(self.user))
        if reaping:
            self.browser = launched
            # A process that ended within one look keeps only its command
            # name, its program's name cut to 15 bytes.
            names = {paths.host.name[:15], paths.executable.name[:15]}
            self.reaper = processes.ReapingObserver(
                self.browser, lambda argv: (
                    self.platform.runs(argv, paths.host) or
                    self.platform.runs(argv, paths.executable)),
                lambda name: name in names)
        else:
            self.tracer = launched

    def executable_pids(self, table=None):
        """Running processes from the executable, with their descendants."""
        return processes.running_from(self.platform, table or
                                      processes.table(),
                                      self.paths.executable)

    def host_pids(self, table=None):
        return processes.running_hosts(self.platform, table or
                                       processes.table(), self.paths.host)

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
        if self.tracer:
            started = processes.with_descendants(
                table, {self.tracer.pid}) - {self.tracer.pid}
        reaped = set(self.reaper.running()) if self.reaper else set()
        processes.kill(set(self.running()) | started | reaped)

    def end_launched(self):
        """Kills what the test started, if it still runs."""
        launched = self._launched()
        if launched and launched.poll() is None:
            launched.kill()
            launched.wait()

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
        observer follows. Returns the exit code of the tracer, or under Wine
        of the browser, or None.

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
                code = self.tracer.wait(timeout=0.5)
                self.still_ran_at_end = self.running()
                return code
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
            trace = self._trace()
            self.ends_from_proc = {
                pid: processes.zombie_end(pid) for pid in trace.started
                if pid not in trace.ended}
            print("TRACER: no process of the run runs, yet strace did not "
                  "end within %d s; the ends it did not log, from /proc: %r"
                  % (TRACER_GRACE_SECONDS, self.ends_from_proc))
            self.tracer.kill()
            return self.tracer.wait()
        return None

    def _wait_for_reaped_end(self, limit):
        """Under Wine: waits until the browser and every process of the run
        the observer saw ended (and were reaped). What of the run still
        runs in /proc at that moment, once the observer looked again, is
        what it lost: kept in |still_ran_at_end| before the wait goes on
        until nothing of the run runs."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.cutting_short:
                self.cut_short()
            if self.browser.poll() is not None and not self.reaper.running():
                # A process that started since the last look is seen now.
                self.reaper.look()
                if not self.reaper.running():
                    self.still_ran_at_end = self.running()
                    break
            time.sleep(0.1)
        else:
            return None
        while time.monotonic() < deadline and self.running():
            time.sleep(0.1)
        self.reaper.stop()
        return self.browser.returncode

    def _trace(self):
        """What the observer recorded: strace's log, with the ends it lost
        read from /proc; under Wine, what the reaping observer saw."""
        if self.reaper:
            started, ended, unidentified = self.reaper.record()
            return traces.ProcessTrace(started, ended, [],
                                       unidentified=unidentified)
        trace = traces.read_strace(self.paths.trace_prefix)
        for pid, end in self.ends_from_proc.items():
            if end is not None:
                trace.ended.setdefault(pid, end)
        return trace

    def look(self):
        """The record of the run as far as it has come; once the observer
        is done, the run's record."""
        return record.take(self.platform, self.paths, self.settings_before,
                           self._trace(), self.seen)
