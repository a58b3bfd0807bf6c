"""Where the browser runs: the Linux build started by the Linux cefsimple
(Native), or a Windows build started by the Windows cefsimple under Wine
(Wine). Both are Platforms; the test asks them the same questions.

The Linux browser runs as users run it: as an unprivileged user, with
CEF's sandbox on, which starts the zygote in a PID namespace of its own
(its seccomp-bpf layer is off: Chromium 66's policy predates glibc's use of
clone3, so a renderer under it starts no thread and never draws). Run by
root, the browser runs as the user "nobody", with the run's files handed to
it; run by another user, as that user. Cases without the sandbox run as the
test's own user.

Under Wine the browser runs without CEF's sandbox, which needs sandbox
information that the executable does not pass, and without a sound driver:
cefsimple needs no sound, and ALSA's messages would cut into Wine's trace.
"""

import os
import pathlib
import pwd
import re
import subprocess
import sys
import tempfile

import traces
from traces import Identities, Write

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] /
                       "scripts"))
import wine_env  # noqa: E402


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def user_options(user):
    """Popen's arguments that start a program as |user| (a pwd entry), or
    none for None."""
    if user is None:
        return {}
    return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}


class Platform:
    """What differs between the platforms; see Native and Wine."""

    name = None
    # How the run's processes are followed: "strace", or "reaper" (see
    # run.py).
    observer = "strace"
    executable_name = None
    host_name = None
    # The secondary process type that always starts the executable anew.
    always_started_type = None

    def __init__(self, args):
        self.args = args

    def sandboxed(self, case):
        return False

    def run_as(self, case):
        """The user the browser runs as in |case|, or None for this one."""
        return None

    def why_not_runnable(self, case):
        """Why |case| cannot run on this machine, or None."""
        return None

    def env(self, base):
        return base

    def prepare(self, env):
        pass

    def finish(self, env):
        pass

    def traced_env(self, env):
        return env

    def runs(self, argv, program):
        """Whether a running process with |argv| runs |program|."""
        raise NotImplementedError

    def program_of(self, path, argv):
        """The program that a traced program start of |path| with |argv|
        runs."""
        raise NotImplementedError

    def command(self, host, executable, url, case):
        raise NotImplementedError

    def file_url(self, path):
        """The URL by which the browser opens the local file |path|."""
        raise NotImplementedError

    def identities(self, paths, trace, hosts, ours):
        """The Identities of the run at |paths| as its observer's |trace|
        and the platform's own traces show them so far; |hosts| and |ours|
        are the browser's PIDs and {pid: --type} of the processes from the
        executable in |trace|."""
        raise NotImplementedError

    def answer_writes(self, answers):
        """What one answer writes, in order: |answers| is [(flag, answer
        key, value)] in the order they are answered."""
        raise NotImplementedError

    def clean_end(self, ending, process_type, end):
        """Whether |end| is a clean end of a process from the executable of
        |process_type| in a run that ends by |ending|."""
        raise NotImplementedError


class Native(Platform):
    """The Linux build, started by the Linux cefsimple."""

    name = "linux"
    executable_name = "subprocess"
    host_name = "cefsimple"
    # Linux renderers fork from the zygote without running the executable
    # again; the zygote always starts it.
    always_started_type = "zygote"

    def __init__(self, args):
        super().__init__(args)
        self.user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None

    def sandboxed(self, case):
        return case.sandbox

    def env(self, base):
        env = dict(base)
        # Mesa's shader cache on disk: a GPU process was once seen to end
        # with SIGSEGV right after its lookups in the empty cache of a
        # run's new home folder, long after its hand-off. No run shares a
        # cache with another, so without it every run draws the same way.
        env["MESA_SHADER_CACHE_DISABLE"] = "true"
        return env

    def run_as(self, case):
        return self.user if case.sandbox else None

    def why_not_runnable(self, case):
        if not case.sandbox:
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

    def runs(self, argv, program):
        # Chromium's Linux processes rewrite their command line as one
        # string: "<program> --type=... ...".
        return bool(argv) and argv[0].split(" --")[0] == str(program)

    def program_of(self, path, argv):
        return path

    def command(self, host, executable, url, case):
        # Chromium 66's seccomp-bpf policy predates glibc's thread creation
        # through clone3 (glibc 2.34 on): it answers clone3 with EPERM
        # instead of ENOSYS, so glibc never falls back to clone and a
        # sandboxed renderer can start no thread and never draws. The
        # namespace layer of the sandbox stays on: the zygote still starts
        # in new user, PID and network namespaces.
        sandbox = (["--disable-seccomp-filter-sandbox"] if case.sandbox
                   else ["--no-sandbox"])
        return ([str(host)] + sandbox + list(case.linux_switches) +
                ["--browser-subprocess-path=%s" % executable,
                 "--url=%s" % url])

    def file_url(self, path):
        return "file://%s" % path

    def identities(self, paths, trace, hosts, ours):
        # The Linux build edits the settings file in place once for each
        # value it writes; its process IDs are those strace sees.
        return Identities(
            starts=sorted(ours.items()), hosts=set(hosts),
            writes=[Write(pid, "edited the file")
                    for pid, path in trace.edits
                    if path == str(paths.settings)],
            readers={pid for pid, opened in trace.opened.items()
                     if str(paths.settings) in opened})

    def answer_writes(self, answers):
        return ["edited the file"] * (2 * len(answers))

    def clean_end(self, ending, process_type, end):
        # The zygote ends itself with exit code 0, also once a killed
        # browser's socket closes. The browser ends the GPU process, and
        # the renderers it started itself (with --no-zygote), with SIGTERM
        # on the way out.
        return end == "exited with 0" or (
            process_type in ("gpu-process", "renderer") and
            end == "killed by SIGTERM")


class Wine(Platform):
    """A Windows build, started by the Windows cefsimple under Wine."""

    name = "wine"
    observer = "reaper"
    executable_name = "subprocess.exe"
    host_name = "cefsimple.exe"
    # Every Windows renderer is a new start of the executable.
    always_started_type = "renderer"

    def __init__(self, args, unprivileged=False):
        super().__init__(args)
        # With |unprivileged|, run as root, the browser runs as nobody, as
        # users run it, in a prefix of its own beside the given one: Wine
        # uses only a prefix that belongs to the user it runs as, and the
        # other tests of this build use the given one as root. In the QEMU
        # guest, whose image holds one prefix, it runs as the guest's root.
        self.user = (pwd.getpwnam("nobody") if unprivileged and
                     os.geteuid() == 0 and not args.guest else None)
        self.prefix = pathlib.Path(args.wineprefix)
        if self.user:
            self.prefix = self.prefix.with_name(
                "%s-%s" % (self.prefix.name, self.user.pw_name))

    def run_as(self, case):
        return self.user

    def env(self, base):
        env = wine_env.environment(self.prefix, self.args.winearch, base)
        # No sound driver: nothing then writes pieces of lines into the
        # log that Wine's trace goes to.
        env["WINEDLLOVERRIDES"] += ";winealsa.drv,winepulse.drv,wineoss.drv="
        return env

    def wineserver(self):
        return wine_env.wineserver(self.args.wine, self.args.winearch)

    def prepare(self, env):
        # The prefix's own services start before the traced run and stay
        # while the server persists, so that only the browser's processes
        # are followed.
        self.prefix.parent.mkdir(parents=True, exist_ok=True)
        if self.user:
            self.prefix.mkdir(exist_ok=True)
            os.chown(self.prefix, self.user.pw_uid, self.user.pw_gid)
        # A server already running (also one that a run cut short left
        # persisting) is ended so that one that persists takes its place.
        # A new prefix is made by a wineboot of its own first, under a
        # server that then ends.
        stop = [[self.wineserver(), "-k"], [self.wineserver(), "-w"]]
        made = (self.prefix / "system.reg").exists()
        for command in (stop + ([] if made else
                                [[self.args.wine, "wineboot"], *stop]) +
                        [[self.wineserver(), "-p", "600"],
                         [self.args.wine, "wineboot"]]):
            # What Wine prints goes to a file, not a pipe: the server that
            # "-p" starts stays in the background holding it, and a pipe
            # would not end until it did.
            with tempfile.TemporaryFile() as output:
                result = subprocess.run(command, env=env, stdout=output,
                                        stderr=subprocess.STDOUT,
                                        **user_options(self.user))
                output.seek(0)
                printed = output.read().decode(errors="replace")
            # "-k" fails when no server runs, which is fine. Any other
            # failure says what Wine printed, the one record of its cause.
            if result.returncode != 0 and "-k" not in command:
                raise RuntimeError("%s exited with %d: %s" % (
                    " ".join(map(str, command)), result.returncode,
                    printed[-2000:]))

    def finish(self, env):
        # Ends the prefix's server and waits until it is gone, so that the
        # next case or test finds no server on its way out.
        subprocess.run([self.wineserver(), "-k"], env=env,
                       **user_options(self.user))
        subprocess.run([self.wineserver(), "-w"], env=env,
                       **user_options(self.user))

    def traced_env(self, env):
        # Wine's own traces, each line with its process's Windows ID: the
        # processes created and their command lines, the profile calls, and
        # the exceptions, which name the thread a crash report names.
        return dict(env, WINEDEBUG="-all,+pid,+process,+profile,+seh")

    def runs(self, argv, program):
        # A running Windows program shows its Windows path first.
        return bool(argv) and argv[0] in (str(program),
                                          windows_path(program))

    def program_of(self, path, argv):
        # Wine starts every Windows program as "wine <Windows path> ...",
        # and then shows the Windows path first.
        if argv and os.path.basename(argv[0]).startswith("wine"):
            return argv[1] if len(argv) > 1 else path
        return argv[0] if argv else path

    def command(self, host, executable, url, case):
        return [self.args.wine, str(host), "--no-sandbox", "--disable-gpu",
                "--browser-subprocess-path=%s" % windows_path(executable),
                "--url=%s" % url]

    def file_url(self, path):
        return "file:///" + windows_path(path).replace("\\", "/")

    def identities(self, paths, trace, hosts, ours):
        # Windows IDs, from Wine's trace alone: each writer's from the +pid
        # prefix of its own profile lines; the browser's from the lines in
        # which it creates the processes from the executable; their types
        # from those lines' command lines.
        wine = traces.read_wine_log(paths.host_log)
        starts = []
        creators = set()
        for creator, pid, cmdline in wine.created:
            if windows_path(paths.executable) in cmdline:
                match = re.search(r"--type=(\S+)", cmdline)
                starts.append((pid, match.group(1) if match else "(none)"))
                creators.add(creator)
        settings = windows_path(paths.settings)
        return Identities(
            starts=starts, hosts=creators,
            writes=[Write(write.windows_pid, "%s=%s" % (write.key,
                                                         write.value))
                    for write in wine.writes if write.path == settings],
            readers={pid for pid, read in wine.reads.items()
                     if settings in read},
            crashes=wine.crashes,
            damaged=("profile lines not whole: %r" % wine.damaged[:3]
                     if wine.damaged else None))

    def answer_writes(self, answers):
        return [what for flag, key, value in answers
                for what in ("%s=%s" % (key, value), "%s=0" % flag)]

    def clean_end(self, ending, process_type, end):
        # An orphan ends itself with exit code 0; so does every process
        # the browser ends on its way out.
        return end == "exited with 0"
