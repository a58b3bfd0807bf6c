#!/usr/bin/env python3
"""Runs CEF's sample browser, cefsimple, on the sub-process executable.

A real CEF browser process (cefsimple built from CEF's distribution, with
the real libcef) starts the executable for its secondary processes through
--browser-subprocess-path, under Xvfb, natively or under Wine. The page's
script sets the window title to a value it computes. Every process is
followed with strace, which reports each program started and how each
ended; under Wine, Wine's own traces say which Windows process ID each
sub-process has and which profile writes each one made.

The Linux browser runs as users run it: as an unprivileged user, with
CEF's sandbox on, which starts the zygote in a PID namespace of its own
(its seccomp-bpf layer is off: Chromium 66's policy predates glibc's use of
clone3, so a renderer under it starts no thread and never draws).
Run by root, the test runs the browser as the user "nobody", with the run's
files handed to it; run by another user, as that user. The case
"no-sandbox" runs it with --no-sandbox (as root, when the test runs as
root) so that both ways stay proven. A kernel that lets no unprivileged
user make a user namespace leaves no sandbox to run: the sandboxed cases
say so and are skipped (exit code 77, which CTest shows as a skip),
unless SUBPROCESS_REQUIRE_SANDBOX is
set, which makes that a failure.

For each case the installation's settings file is set up, cefsimple runs
until the page's title shows, and the script checks:

- the page's script ran: the title is the value it computes;
- which processes ran from the executable, and their --type;
- raised flags: each is answered exactly once, by one sub-process, with its
  own process ID as this script sees it (not, for a sandboxed zygote, its
  ID inside its own PID namespace); flags not raised, or no file: nothing
  is written;
- how the run ends. Most cases close the window as a window manager would,
  and the browser and every sub-process must end cleanly. In "host-killed"
  the page's script then keeps its renderer busy and the browser process is
  killed, as a crash or Task Manager's "End task" would end it: every
  process started from the executable must be gone within 15 s. In
  "host-alive" the same busy page runs as long with the browser alive, and
  every one of them must still be running.

A run that shows nothing about the executable, and failed no check before
that was seen, runs once more: strace letting go of the run's processes
before they end, or the browser crashing inside Wine on its way out while
every process from the executable ended cleanly. A check that failed is
never discarded, and a second such run fails.

Exits non-zero when a check fails. With --screenshot, saves the screen
while the page shows.
"""

import argparse
import os
import pathlib
import pwd
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] /
                       "scripts"))
import wine_env  # noqa: E402

RAISED = b"[Live]\r\nClick=1\r\nStart=1\r\n"
# Case: (what it is, settings file or None, busy page, how the run ends).
CASES = {
    "raised": ("Click=1 and Start=1 in the settings file", RAISED, False,
               "close"),
    "not-raised": ("flags in the settings file, none raised",
                   b"[Live]\r\nClick=0\r\nStart=2\r\nProcessId=11\r\n"
                   b"ProcessNew=12\r\n", False, "close"),
    "no-file": ("no settings file", None, False, "close"),
    "host-killed": ("a busy page, then the browser process is killed",
                    RAISED, True, "kill"),
    "host-alive": ("a busy page as long, with the browser process alive",
                   RAISED, True, "alive"),
    "no-sandbox": ("Click=1 and Start=1, the browser without CEF's sandbox",
                   RAISED, False, "close"),
}
DEFAULT_CASES = ["raised", "not-raised", "no-file", "host-killed",
                 "host-alive"]
# The cases in which a Linux browser runs without CEF's sandbox, as the
# test's own user.
UNSANDBOXED_CASES = {"no-sandbox"}
# The exit code that CTest reads as a skipped test.
SKIPPED = 77
# How long the processes started from the executable may outlive a killed
# browser process, and how long they must live on beside a living one.
ORPHAN_SECONDS = 15
# How long the busy page runs before the browser is killed or watched, and
# the CPU time its renderer must have taken in that span to count as busy.
BUSY_SECONDS = 3
BUSY_CPU_SECONDS = 1.0
PAGE = """<!DOCTYPE html>
<html><head><title>loading</title></head>
<body style="font: 28px sans-serif; background: #f4f0e6">
<h1>Tessarin sub-process end-to-end page</h1>
<p id="result">The script has not run.</p>
<script>
  var version = navigator.userAgent.match(/Chrome\\/([0-9.]+)/);
  var title = "e2e-" + (1234 * 5678) + "-" + (version ? version[1] : "none");
  document.getElementById("result").textContent =
      "The page's script ran in Chromium " + (version ? version[1] : "?") +
      "; its renderer is a secondary process started from the Tessarin" +
      " sub-process executable.";
  document.title = title;
</script>
%(busy_script)s
</body></html>
"""
# Once the title is set, keeps the renderer's main thread busy for good, as
# a page running a long script does.
BUSY_SCRIPT = """<script>
  setTimeout(function () { for (;;) {} }, 300);
</script>"""
# What the page's script computes in Chromium 66.0.3359.181 (CEF 3.3359).
EXPECTED_TITLE = "e2e-7006652-66.0.3359.181"
TITLE_PREFIX = "e2e-"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def link_runtime(cef_dirs, folder):
    for cef_dir in cef_dirs:
        for entry in cef_dir.iterdir():
            if not entry.name.startswith("."):
                (folder / entry.name).symlink_to(entry)


def take_screenshot(path, env, limit=20):
    """Saves the screen once the page is drawn: the title comes before the
    first paint, which on a busy machine can take seconds. A screen of the
    black root and a blank window has two colours; the page has many."""
    deadline = time.monotonic() + limit
    while True:
        time.sleep(1)
        subprocess.run(["import", "-window", "root", path], env=env,
                       check=True)
        colours = int(subprocess.run(
            ["identify", "-format", "%k", path], stdout=subprocess.PIPE,
            text=True, check=True).stdout or 0)
        if colours > 16 or time.monotonic() > deadline:
            print("screenshot (%d colours): %s" % (colours, path))
            return


def lock_holder(lock):
    try:
        return int(lock.read_text().strip())
    except (OSError, ValueError):
        return None


def start_xvfb(log):
    """Starts Xvfb on a free display; returns the process and the display."""
    # Tests run side by side: a display another Xvfb took makes this one
    # exit, and the next number is tried.
    for number in random.sample(range(100, 1000), 20):
        xvfb = subprocess.Popen(
            ["Xvfb", ":%d" % number, "-screen", "0", "1280x800x24",
             "-nolisten", "tcp"], stdout=log, stderr=subprocess.STDOUT)
        socket = pathlib.Path("/tmp/.X11-unix/X%d" % number)
        lock = pathlib.Path("/tmp/.X%d-lock" % number)
        deadline = time.monotonic() + 10
        while xvfb.poll() is None and time.monotonic() < deadline:
            # The server that answers must be this one, not another test's
            # that took the display first: X servers put their PID in the
            # display's lock file.
            if socket.exists() and lock_holder(lock) == xvfb.pid and \
                    subprocess.run(
                    ["xdpyinfo", "-display", ":%d" % number],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL).returncode == 0:
                return xvfb, ":%d" % number
            time.sleep(0.1)
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait()
    sys.exit("Xvfb did not start on any display")


class Native:
    """The Linux build, started by the Linux cefsimple."""

    def __init__(self, args):
        self.args = args
        # Run by root, the sandboxed browser runs as "nobody".
        self.user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None

    def default_cases(self):
        return DEFAULT_CASES + ["no-sandbox"]

    def sandboxed(self, case):
        return case not in UNSANDBOXED_CASES

    def run_as(self, case):
        """The user the browser runs as in |case|, or None for this one."""
        return self.user if self.sandboxed(case) else None

    def why_not_runnable(self, case):
        """Why |case| cannot run on this machine, or None."""
        if not self.sandboxed(case):
            return None
        # CEF's Linux sandbox starts the zygote in new user and PID
        # namespaces; without a setuid helper it needs the kernel to allow
        # that to an unprivileged user.
        if subprocess.run(["unshare", "--user", "--map-root-user", "true"],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL,
                          **user_options(self.run_as(case))).returncode != 0:
            return ("the kernel lets no unprivileged user make a user "
                    "namespace, so CEF's sandbox cannot run")
        return None

    def executable_name(self):
        return "subprocess"

    def host_name(self):
        return "cefsimple"

    def env(self, base):
        return base

    def prepare(self, env):
        pass

    def command(self, host, sub_executable, page, case):
        # Chromium 66's seccomp-bpf policy predates glibc's thread creation
        # through clone3 (glibc 2.34 on): it answers clone3 with EPERM
        # instead of ENOSYS, so glibc never falls back to clone and a
        # sandboxed renderer can start no thread and never draws. The
        # namespace layer of the sandbox stays on: the zygote still starts
        # in new user, PID and network namespaces.
        sandbox = (["--disable-seccomp-filter-sandbox"]
                   if self.sandboxed(case) else ["--no-sandbox"])
        return [str(host)] + sandbox + [
            "--browser-subprocess-path=%s" % sub_executable,
            "--url=file://%s" % page]

    def program_of(self, argv, path):
        return path

    def running_program(self, argv):
        """The program a running process's command line names."""
        # Chromium's Linux processes rewrite their command line as one
        # string: "<program> --type=... ...".
        return argv[0].split(" --")[0] if argv else ""

    def traced_env(self, env):
        return env

    # The secondary process that always runs from the executable: Linux
    # renderers fork from the zygote without running it again.
    always_started_type = "zygote"

    def orphan_ended_well(self, end):
        # Chromium's own ways to end an orphan.
        return end is not None

    def settings_writes(self, settings, sub_executable, host_log, renames,
                        ours):
        """The settings file's writes as [(pid, what)], and the IDs an
        answer may name, {pid: --type}."""
        writes = [(pid, "replaced the file") for pid, line in renames
                  if re.search(r', "%s"(?:, \w+)?\) = 0'
                               % re.escape(str(settings)), line)]
        return writes, ours

    def answer_writes(self, process_id, process_new):
        """The writes of one answer to both flags, in order: the module
        replaces the file once for each value."""
        return ["replaced the file"] * 4

    def crash_report(self, host_log):
        return None

    def finish(self, env):
        pass


class Wine(Native):
    """A Windows build, started by the Windows cefsimple under Wine."""

    def __init__(self, args):
        super().__init__(args)
        # The prefix and its server belong to the test's own user.
        self.user = None

    def default_cases(self):
        return DEFAULT_CASES

    def sandboxed(self, case):
        # CEF's Windows sandbox needs the sandbox information, which the
        # executable does not pass; under Wine the browser runs without it.
        return False

    def why_not_runnable(self, case):
        return None

    def executable_name(self):
        return "subprocess.exe"

    def host_name(self):
        return "cefsimple.exe"

    def env(self, base):
        return wine_env.environment(self.args.wineprefix, self.args.winearch,
                                    base)

    def wineserver(self):
        return wine_env.wineserver(self.args.wine, self.args.winearch)

    def prepare(self, env):
        # The prefix's own services start before the traced run and stay
        # while the server persists, so that only the browser's processes
        # are followed.
        pathlib.Path(self.args.wineprefix).parent.mkdir(parents=True,
                                                        exist_ok=True)
        # wineboot makes the prefix the first time; a server already
        # running is ended so that one that persists takes its place.
        for command in ([self.wineserver(), "-w"],
                        [self.args.wine, "wineboot"],
                        [self.wineserver(), "-k"],
                        [self.wineserver(), "-w"],
                        [self.wineserver(), "-p", "600"],
                        [self.args.wine, "wineboot"]):
            subprocess.run(command, env=env, check="-k" not in command,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def command(self, host, sub_executable, page, case):
        return [self.args.wine, str(host), "--no-sandbox", "--disable-gpu",
                "--browser-subprocess-path=%s" % windows_path(sub_executable),
                "--url=file:///Z:%s" % page]

    def program_of(self, argv, path):
        # Wine starts every Windows program as "wine <Windows path> ...".
        return argv[1] if len(argv) > 1 else path

    def running_program(self, argv):
        # A running Windows program shows its Windows path first.
        return argv[0] if argv else ""

    def traced_env(self, env):
        # Wine's own traces: each process's Windows ID and profile calls.
        return dict(env, WINEDEBUG="-all,+pid,+process,+profile")

    always_started_type = "renderer"

    def orphan_ended_well(self, end):
        # An orphan ends itself with exit code 0.
        return end == "exited with 0"

    def settings_writes(self, settings, sub_executable, host_log, renames,
                        ours):
        # Windows process IDs, and every WritePrivateProfileStringW call.
        created, profile_writes = parse_wine_log(host_log)
        windows_pids = {}
        for windows_pid, cmdline in created:
            if windows_path(sub_executable) in cmdline:
                match = re.search(r"--type=(\S+)", cmdline)
                windows_pids[windows_pid] = match.group(1) if match else "(none)"
        for windows_pid, process_type in sorted(windows_pids.items()):
            print("Windows process ID %d: --type=%s" % (windows_pid,
                                                         process_type))
        writes = [(pid, "%s=%s" % (key, value))
                  for pid, section, key, value, path in profile_writes
                  if path == windows_path(settings)]
        return writes, windows_pids

    def answer_writes(self, process_id, process_new):
        return ["ProcessId=%s" % process_id, "Click=0",
                "ProcessNew=%s" % process_new, "Start=0"]

    def crash_report(self, host_log):
        """Wine's report of an unhandled exception in the run, if any."""
        for line in host_log.read_text(errors="replace").splitlines():
            # Anywhere in the line, as with the traces (WINE_TRACE).
            report = line.find("wine: Unhandled")
            if report >= 0:
                return line[report:]
        return None

    def finish(self, env):
        # Ends the prefix's server and waits until it is gone, so that the
        # next case or test finds no server on its way out.
        subprocess.run([self.wineserver(), "-k"], env=env)
        subprocess.run([self.wineserver(), "-w"], env=env)


def user_options(user):
    """Popen's arguments that start a program as |user| (a pwd entry), or
    none for None."""
    if user is None:
        return {}
    return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}


def hand_over(folder, user):
    """Gives |folder| and everything in it to |user|, who runs the browser
    there."""
    if user is None:
        return
    for path in [folder] + list(folder.rglob("*")):
        os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


def unreadable_for(user, paths):
    """The first of |paths| that |user| cannot read, or None."""
    if user is None:
        return None
    for path in paths:
        if subprocess.run(["test", "-r", str(path)],
                          **user_options(user)).returncode != 0:
            return path
    return None


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def process_table():
    """{pid: (parent pid, argv, CPU seconds)} of the living processes."""
    table = {}
    tick = os.sysconf("SC_CLK_TCK")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path("/proc", entry, "stat").read_text()
            argv = pathlib.Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue  # Ended while being looked at.
        # The fields after the command name, which may hold blanks.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] in ("Z", "X"):
            continue  # Ended, and not yet reaped by its parent.
        table[int(entry)] = (
            int(fields[1]),
            [a.decode(errors="replace") for a in argv.split(b"\0") if a],
            (int(fields[11]) + int(fields[12])) / tick)
    return table


def running_from(platform, table, program):
    """PIDs in |table| started from |program|, and their descendants."""
    names = (str(program), windows_path(program))
    found = {pid for pid, (_, argv, _) in table.items()
             if platform.running_program(argv) in names}
    # Chromium's zygote forks the Linux renderers without a new program.
    while True:
        children = {pid for pid, (parent, _, _) in table.items()
                    if parent in found} - found
        if not children:
            return found
        found |= children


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


def running_hosts(platform, table, host):
    names = (str(host), windows_path(host))
    return {pid for pid, (_, argv, _) in table.items()
            if platform.running_program(argv) in names and
            type_of(argv) == "(none)"}


def busy_span(platform, sub_executable, limit=60):
    """CPU seconds each process from the executable took over the last
    BUSY_SECONDS, once one of them took BUSY_CPU_SECONDS or more, or after
    |limit| seconds. Under strace a Windows program's start is slow, and the
    page's script may start its loop late."""
    samples = []
    started_at = time.monotonic()
    while True:
        now = time.monotonic()
        samples.append((now, process_table()))
        while len(samples) > 1 and samples[1][0] <= now - BUSY_SECONDS:
            samples.pop(0)
        before, after = samples[0][1], samples[-1][1]
        spent = {pid: after[pid][2] - before[pid][2]
                 for pid in running_from(platform, after, sub_executable)
                 if pid in before}
        if now - samples[0][0] >= BUSY_SECONDS and (
                max(spent.values(), default=0) >= BUSY_CPU_SECONDS or
                now - started_at > limit):
            return spent
        time.sleep(0.25)


def wait_until_gone(platform, sub_executable, pids, limit):
    """Waits until none of |pids| nor any other process from the executable
    runs. Returns the seconds that took, or None and what still ran after
    |limit| seconds."""
    started_at = time.monotonic()
    while True:
        table = process_table()
        left = ({pid for pid in pids if pid in table} |
                running_from(platform, table, sub_executable))
        if not left:
            return time.monotonic() - started_at, {}
        if time.monotonic() - started_at > limit:
            return None, {pid: " ".join(table[pid][1])[:120] for pid in left}
        time.sleep(0.05)


def watch_busy_page(platform, host, sub_executable, ending):
    """Once the busy page runs, kills the browser process or lets it live,
    and checks what the processes from the executable do."""
    # Idle children end by themselves with the browser; only a busy one
    # shows whether anything ends it, so the page must really be busy.
    spent = busy_span(platform, sub_executable)
    print("CPU seconds in %d s of the busy page: %s" % (BUSY_SECONDS, ", ".join(
        "pid %d %.1f" % item for item in sorted(spent.items()))))
    check(max(spent.values(), default=0) >= BUSY_CPU_SECONDS,
          "no process from the executable ran the busy page")
    table = process_table()
    ours = running_from(platform, table, sub_executable)
    if ending == "kill":
        hosts = running_hosts(platform, table, host)
        check(len(hosts) == 1,
              "the browser process was not found running once: %r" % hosts)
        for pid in hosts:
            os.kill(pid, signal.SIGKILL)
        gone_after, left = wait_until_gone(platform, sub_executable, ours,
                                           ORPHAN_SECONDS)
        if check(gone_after is not None,
                 "%d s after the browser process was killed, processes from "
                 "the executable still ran: %r" % (ORPHAN_SECONDS, left)):
            print("the last process from the executable ended %.1f s after "
                  "the browser process was killed" % gone_after)
        else:
            # Orphans would run for good; the test has seen enough.
            kill_leftovers(platform, host, sub_executable)
    else:
        time.sleep(ORPHAN_SECONDS)
        ended = ours - running_from(platform, process_table(), sub_executable)
        check(ours and not ended,
              "processes from the executable ended while the browser lived: "
              "%r" % sorted(ended))
        print("%d processes from the executable still ran %d s later"
              % (len(ours), ORPHAN_SECONDS))


def processes_of_run(platform, table, host, sub_executable):
    """PIDs in |table| of the browser and of the processes from the
    executable, with their descendants."""
    return (running_from(platform, table, sub_executable) |
            running_hosts(platform, table, host))


def kill_leftovers(platform, host, sub_executable):
    """Ends what a failed run left, so that it cannot disturb the next."""
    for pid in processes_of_run(platform, process_table(), host,
                                sub_executable):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def strace_string(text):
    return (text.replace("\\\\", "\0").replace('\\"', '"')
            .replace("\0", "\\"))


def parse_trace(trace):
    """Returns ({pid: (program path, argv)}, {pid: end}, [(pid, line)])."""
    started, ended, renames = {}, {}, []
    if not trace.exists():
        return started, ended, renames  # The browser never started.
    for line in trace.read_text(errors="replace").splitlines():
        match = re.match(r'^(\d+)\s+execve\("((?:[^"\\]|\\.)*)", \[(.*?)\]', line)
        # A call that another process interrupted ends on a later line.
        if match and (line.rstrip().endswith("= 0") or
                      line.rstrip().endswith("<unfinished ...>")):
            argv = [strace_string(a) for a in
                    re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(3))]
            started[int(match.group(1))] = (strace_string(match.group(2)),
                                            argv)
            continue
        match = re.match(r"^(\d+)\s+\+\+\+ (exited with \d+|killed by \w+)", line)
        if match:
            ended[int(match.group(1))] = match.group(2)
            continue
        match = re.match(r"^(\d+)\s+rename\w*\(", line)
        if match:
            renames.append((int(match.group(1)), line))
    return started, ended, renames


def type_of(argv):
    for arg in argv:
        if arg.startswith("--type="):
            return arg[len("--type="):]
    return "(none)"


def wine_string(text):
    """A string as Wine's traces print it, unescaped."""
    return re.sub(r"\\(.)", r"\1", text)


# A Wine trace line, "<pid>:<tid>:trace:<channel>:<text>" with the IDs in
# hexadecimal. Wine writes each line whole, but another writer to the same
# log (ALSA's messages come in pieces) can leave part of a line before it, so
# the trace is looked for anywhere after something that is not a hex digit.
WINE_TRACE = re.compile(r"(?:^|(?<=[^0-9a-f]))([0-9a-f]+):([0-9a-f]+):trace:"
                        r"(\w+):(.*)$")


def parse_wine_log(log):
    """Windows PIDs by command line, and profile writes by Windows PID."""
    created, writes = [], []
    last_cmdline = {}
    for line in log.read_text(errors="replace").splitlines():
        trace = WINE_TRACE.search(line)
        if not trace:
            continue
        pid, tid, channel, text = trace.groups()
        if channel == "process":
            match = re.match(r"NtCreateUserProcess .* cmdline L\"(.*)\""
                             r"(?:\.\.\.)? parent", text)
            if match:
                last_cmdline[tid] = match.group(1)
                continue
            match = re.match(r"NtCreateUserProcess .* pid ([0-9a-f]+) tid",
                             text)
            if match and tid in last_cmdline:
                created.append((int(match.group(1), 16),
                                wine_string(last_cmdline.pop(tid))))
        elif channel == "profile":
            match = re.match(r"WritePrivateProfileStringW \(L\"(.*?)\", "
                             r"L\"(.*?)\", L\"(.*?)\", L\"(.*?)\"\)", text)
            if match:
                writes.append((int(pid, 16), match.group(1), match.group(2),
                               match.group(3), wine_string(match.group(4))))
    return created, writes


def run_case(args, platform, case, work, cef_dirs):
    """Runs one case in the new folder |work| and checks it. Returns None,
    or why the run shows nothing about the executable."""
    description, content, busy, ending = CASES[case]
    print("== case %s: %s" % (case, description))
    host_dir, sub_dir, home = work / "host", work / "sub", work / "home"
    for folder in (host_dir, sub_dir / "Setting", home):
        folder.mkdir(parents=True)
    host = host_dir / platform.host_name()
    shutil.copy2(args.cefsimple, host)
    sub_executable = sub_dir / platform.executable_name()
    shutil.copy2(args.executable, sub_executable)
    link_runtime(cef_dirs, host_dir)
    link_runtime(cef_dirs, sub_dir)
    settings = sub_dir / "Setting" / "Tessarin.ini"
    if content is not None:
        settings.write_bytes(content)
    before = settings.read_bytes() if settings.exists() else None
    print("settings file before:", "(none)" if before is None else
          before.decode().replace("\r\n", " | "))
    page = work / "page.html"
    page.write_text(PAGE.replace("%(busy_script)s",
                                 BUSY_SCRIPT if busy else ""))
    user = platform.run_as(case)
    hand_over(work, user)
    print("the browser runs as %s, %s CEF's sandbox" % (
        user.pw_name if user else pwd.getpwuid(os.geteuid()).pw_name,
        "with" if platform.sandboxed(case) else "without"))
    unreadable = unreadable_for(user, [host, sub_executable] + [
        folder / entry.name for folder in (host_dir,)
        for entry in folder.iterdir()])
    if unreadable:
        check(False, "%s cannot read %s: every folder above the build and "
              "CEF's runtime files must be open to other users"
              % (user.pw_name, unreadable))
        return None

    logs = open(work / "xvfb.log", "wb")
    xvfb, display = start_xvfb(logs)
    env = platform.env(dict(os.environ, DISPLAY=display, HOME=str(home),
                            XDG_CACHE_HOME=str(home / ".cache"),
                            XDG_CONFIG_HOME=str(home / ".config")))
    host_log = work / "host.log"
    trace = work / "strace.txt"
    still_ran = {}
    namespace_ids = {}
    try:
        platform.prepare(env)
        traced_env = platform.traced_env(env)
        started_at = time.monotonic()
        with open(host_log, "wb") as log:
            browser = subprocess.Popen(
                ["strace", "-f", "--seccomp-bpf", "-s", "4096", "-o", str(trace),
                 "-e", "trace=execve,rename,renameat,renameat2"] +
                platform.command(host, sub_executable, page, case),
                cwd=str(work), env=traced_env, stdout=log,
                stderr=subprocess.STDOUT, **user_options(user))
        found = subprocess.run(
            [args.window_tool, "wait", TITLE_PREFIX, str(args.timeout)],
            env=env, stdout=subprocess.PIPE, text=True)
        title_after = time.monotonic() - started_at
        window, _, title = found.stdout.strip().partition(" ")
        check(found.returncode == 0,
              "no window took the page's title within %d s" % args.timeout)
        check(title == EXPECTED_TITLE, "the title is %r, not %r"
              % (title, EXPECTED_TITLE))
        print("window title %r %.1f s after start" % (title, title_after))
        # Which PID namespaces the processes from the executable run in;
        # CEF's Linux sandbox starts the zygote in one of its own.
        namespace_ids = pid_namespace_ids(
            running_from(platform, process_table(), sub_executable))
        if found.returncode == 0 and args.screenshot:
            take_screenshot(args.screenshot, env)
        if found.returncode == 0 and busy:
            watch_busy_page(platform, host, sub_executable, ending)
        closed_at = time.monotonic()
        if found.returncode != 0:
            browser.terminate()
        elif ending != "kill":
            subprocess.run([args.window_tool, "close", window], env=env,
                           check=True)
        try:
            code = browser.wait(timeout=max(90, args.timeout))
            print("strace ended %.1f s after the %s, with code %d"
                  % (time.monotonic() - closed_at,
                     "kill" if ending == "kill" else "close", code))
            # strace follows every process it started until the last one
            # ends; anything of the run still running means it let go.
            table = process_table()
            still_ran = {pid: " ".join(table[pid][1])[:120] for pid in
                         processes_of_run(platform, table, host,
                                          sub_executable)}
        except subprocess.TimeoutExpired:
            check(False, "processes still ran %d s after the close"
                  % max(90, args.timeout))
            kill_leftovers(platform, host, sub_executable)
            browser.kill()
            browser.wait()
    finally:
        kill_leftovers(platform, host, sub_executable)
        platform.finish(env)
        xvfb.terminate()
        xvfb.wait()
        logs.close()

    started, ended, renames = parse_trace(trace)
    host_pids = [pid for pid, (path, argv) in started.items()
                 if platform.program_of(argv, path).endswith(
                     platform.host_name()) and type_of(argv) == "(none)"]
    ours = {pid: type_of(argv) for pid, (path, argv) in started.items()
            if platform.program_of(argv, path) in (
                str(sub_executable), windows_path(sub_executable))}
    print("browser process:", ", ".join(
        "%d (%s)" % (pid, ended.get(pid, "still running")) for pid in host_pids))
    for pid, process_type in sorted(ours.items()):
        print("from the executable: pid %d --type=%s, %s"
              % (pid, process_type, ended.get(pid, "still running")))

    # strace follows every process it started until the last one ends: a
    # browser whose end it did not see, or anything of the run still
    # running, means it let go of them, and the run shows nothing.
    if still_ran or any(pid not in ended for pid in host_pids):
        return ("strace ended without seeing every process end; still "
                "running: %r" % still_ran)
    check(len(host_pids) == 1, "the browser process was not seen once")
    check(ours, "no process ran from the executable")
    for pid, ids in sorted(namespace_ids.items()):
        print("pid %d in PID namespaces: %s (NSpid)"
              % (pid, " ".join(map(str, ids))))
    if platform.sandboxed(case):
        zygotes = [pid for pid, process_type in ours.items()
                   if process_type == "zygote"]
        check(any(len(namespace_ids.get(pid, [])) > 1 for pid in zygotes),
              "CEF's sandbox was not on: no zygote from the executable ran "
              "in a PID namespace of its own")
    wanted = platform.always_started_type
    check(wanted in ours.values(), "no --type=%s ran from the executable"
          % wanted)
    all_clean = True
    for pid, process_type in ours.items():
        end = ended.get(pid)
        if ending == "close":
            # The browser ends its GPU process with SIGTERM on the way out.
            clean = end == "exited with 0" or (
                process_type == "gpu-process" and end == "killed by SIGTERM")
        elif ending == "kill":
            clean = platform.orphan_ended_well(end)
        else:
            # Chromium's own ways to end a busy renderer.
            clean = end is not None
        all_clean &= check(clean, "--type=%s (pid %d) %s" % (
            process_type, pid, end or "did not end"))
    browser_end = "killed by SIGKILL" if ending == "kill" else "exited with 0"
    for pid in host_pids:
        if ended[pid] == browser_end:
            continue
        # Wine's 32-bit ntdll now and then faults in the browser on its way
        # out; when every process from the executable ended cleanly, that
        # says nothing about the executable.
        crash = platform.crash_report(host_log)
        if crash and all_clean and ours:
            return "the browser %s after: %s" % (ended[pid], crash)
        check(False, "the browser %s" % ended[pid])

    after = settings.read_bytes() if settings.exists() else None
    print("settings file after: ", "(none)" if after is None else
          after.decode().replace("\r\n", " | "))
    writes, answer_ids = platform.settings_writes(
        settings, sub_executable, host_log, renames, ours)
    # Under Wine the answers are Windows IDs, known from Wine's trace of
    # each start: a start missing from it would make a right answer look
    # wrong, or hide a wrong one.
    check(len(answer_ids) == len(ours),
          "the process IDs of %d of the %d processes from the executable "
          "are known" % (len(answer_ids), len(ours)))
    writers = sorted({pid for pid, _ in writes})
    for pid, what in writes:
        print("write by pid %d: %s" % (pid, what))

    if content == RAISED:
        values = profile_values(after)
        check(values.get("Click") == "0" and values.get("Start") == "0",
              "the flags were not lowered: %r" % values)
        answered = values.get("ProcessId", "")
        check(answered.isdigit() and int(answered) in answer_ids,
              "ProcessId=%r is not the ID of a sub-process" % answered)
        check(values.get("ProcessNew", "").isdigit() and
              int(values["ProcessNew"]) in answer_ids,
              "ProcessNew=%r is not the ID of a sub-process"
              % values.get("ProcessNew"))
        check(len(writers) == 1,
              "%d processes wrote the settings file, not one" % len(writers))
        check([what for _, what in writes] ==
              platform.answer_writes(answered, values.get("ProcessNew")),
              "the writes were %r" % writes)
        check(writers == [int(answered)] if answered.isdigit() else False,
              "the answer names another process than the writer")
        if answered.isdigit() and int(answered) in answer_ids:
            print("answered by pid %s, --type=%s" % (
                answered, answer_ids[int(answered)]))
    else:
        check(not writes, "the settings file was written: %r" % writes)
        check(after == before, "the settings file changed")


def profile_values(data):
    values = {}
    for line in (data or b"").decode(errors="replace").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip()] = value.strip()
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cefsimple", required=True)
    parser.add_argument("--executable", required=True)
    parser.add_argument("--cef-dir", required=True, action="append",
                        help="a folder of CEF's runtime files, laid beside "
                             "the browser and the executable: a "
                             "distribution's Release/ and Resources/, or "
                             "what fetch_cef.py unpacks; may be repeated")
    parser.add_argument("--window-tool", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    parser.add_argument("--timeout", type=int, default=90,
                        help="seconds to wait for the page's title")
    parser.add_argument("--screenshot")
    parser.add_argument("--wine")
    parser.add_argument("--wineprefix")
    parser.add_argument("--winearch", choices=["win32", "win64"])
    args = parser.parse_args()

    # The browser runs in its own folder; every path given is made absolute.
    for name in ("cefsimple", "executable", "window_tool", "work_dir",
                 "screenshot", "wineprefix"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    cef_dirs = [pathlib.Path(os.path.abspath(d)) for d in args.cef_dir]
    platform = Wine(args) if args.wine else Native(args)
    work_dir = pathlib.Path(args.work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)
    root = pathlib.Path(tempfile.mkdtemp(prefix="browser-", dir=work_dir))
    # The browser may run as another user, who must reach the run's folder.
    root.chmod(0o755)
    spoiled_runs = []
    skipped = []
    for case in args.case or platform.default_cases():
        why_not = platform.why_not_runnable(case)
        if why_not and os.environ.get("SUBPROCESS_REQUIRE_SANDBOX"):
            check(False, "case %s cannot run: %s" % (case, why_not))
            continue
        if why_not:
            print("SKIPPED case %s, could not run here: %s" % (case, why_not))
            skipped.append(case)
            continue
        for attempt in (1, 2):
            work = root / (case if attempt == 1 else case + "-again")
            failures_before = len(failures)
            spoiled = run_case(args, platform, case, work, cef_dirs)
            if not spoiled:
                break
            # Every check a spoiled run failed before it was seen to be
            # spoiled still counts; only a run that failed nothing may run
            # once more.
            if len(failures) > failures_before:
                print("the run was also spoiled (%s); its failures count"
                      % spoiled)
                break
            if attempt == 2:
                check(False, "the run was spoiled twice: %s" % spoiled)
                break
            print("the run shows nothing about the executable (%s) and "
                  "failed no check; case %s runs once more" % (spoiled, case))
            spoiled_runs.append(work)
    if failures:
        print("%d check(s) failed; the runs are in %s" % (len(failures), root))
        return 1
    if spoiled_runs:
        print("all checks passed; the spoiled runs are kept: %s"
              % ", ".join(map(str, spoiled_runs)))
    else:
        shutil.rmtree(root)
        print("all checks passed")
    if skipped:
        print("SKIPPED: %d case(s) could not run here: %s"
              % (len(skipped), ", ".join(skipped)))
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
