#!/usr/bin/env python3
"""CEF's sample browser under Wine with the executable as its crash handler.

cefsimple runs with a crash_reporter.cfg that names the executable as
crashpad's ExternalHandler, so that CEF starts it as
--type=crashpad-handler, and a crash server on 127.0.0.1 takes the
reports. The flags are raised before the start. Each case checks:

  renderer-crash   the handler starts from the executable and a process
                   from it answers the hand-off; a renderer crash leaves a
                   minidump (MDMP) in the database, which the server
                   receives; the browser is then killed with no upload
                   running, and the handler ends within seconds.
  browser-crash    the browser crashes while the server holds its answer
                   for several seconds: the server still receives the
                   whole report after the browser is gone, the handler ends
                   by itself after that, and no process of the run is left
                   15 s later.

What runs is seen in /proc (every process of the run names the run's
folder on its command line), the Windows IDs of the processes created from
the executable in Wine's +process trace. Every case runs once and every
check counts.

Wine's WinHTTP (8.0) announces crashpad's chunked upload with
"Content-Length: 0" and waits for the server's answer before it sends the
body, so the server answers as soon as the headers are in ("200 early"),
then reads the body.
"""

import argparse
import dataclasses
import gzip
import http.server
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import display
import guard
import platforms
import processes
import record
import run

# How long the server holds its answer in the browser-crash case: longer
# than the 2 s the parent watch gives a watched process, so that a handler
# ended with the browser would never finish the upload.
HOLD_SECONDS = 8
# How soon the handler must end once the browser is killed with no upload
# running, and how long after a finished upload the run may keep processes.
ENDS_WITHIN_SECONDS = 10
NOTHING_LEFT_AFTER_SECONDS = 15
START_LIMIT_SECONDS = 90
# How long the server may wait for a whole report once the handler runs,
# its held answer apart. A handler ended with the browser never finishes
# the upload, however long the wait; a live one under Wine on a busy
# machine has taken over 90 s for a report of about 30 MB, so the limit is
# generous and costs nothing when the report comes sooner.
UPLOAD_LIMIT_SECONDS = 300
# The exit code that CTest reads as a skipped test.
SKIPPED = 77


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    url: str
    # How long the server holds its answer to an upload.
    hold_seconds: int


CASES = [
    Case("renderer-crash", "chrome://crash", 0),
    Case("browser-crash", "chrome://inducebrowsercrashforrealz",
         HOLD_SECONDS),
]


class Result:
    def __init__(self):
        self.failures = 0

    def check(self, condition, message):
        print("%s: %s" % ("ok" if condition else "FAILED", message),
              flush=True)
        if not condition:
            self.failures += 1
        return condition


class CrashServer:
    """Takes crashpad's uploads on 127.0.0.1, answering each "200 early",
    after |hold_seconds|, and keeps every report with the times it began
    and was received whole."""

    def __init__(self, hold_seconds):
        self.reports = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                report = {"began": time.monotonic(), "whole": None,
                          "body": b""}
                server.reports.append(report)
                time.sleep(hold_seconds)
                answer = b"test-report-id"
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(answer)
                self.wfile.flush()
                body = read_chunked(self.rfile) \
                    if "chunked" in self.headers.get("Transfer-Encoding", "") \
                    else self.rfile.read(int(self.headers.get(
                        "Content-Length") or 0))
                if body is None:
                    return  # The connection ended before the last chunk.
                whole = time.monotonic()
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                report["body"] = body
                report["whole"] = whole

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                     Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d/upload" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def whole_reports(self):
        return [report for report in self.reports if report["whole"]]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def read_chunked(stream):
    """The body of a chunked request, or None when it ends early."""
    body = b""
    while True:
        line = stream.readline()
        if not line:
            return None
        size = int(line.split(b";")[0].strip() or b"0", 16)
        if size == 0:
            stream.readline()
            return body
        chunk = stream.read(size)
        if len(chunk) < size:
            return None
        body += chunk
        stream.readline()


def crash_reporter_config(app_name, handler, server_url):
    # CEF reads the file beside each process's own executable; the handler
    # path is relative to that executable.
    return ("[Config]\r\nProductName=SubprocessCrashTest\r\n"
            "ProductVersion=1.0\r\nAppName=%s\r\nExternalHandler=%s\r\n"
            "ServerURL=%s\r\nRateLimitEnabled=false\r\n"
            "MaxUploadsPerDay=100\r\n" % (app_name, handler, server_url))


def created_windows_ids(log, executable_name):
    """{Windows ID: command line} of the processes Wine's +process trace
    shows created from |executable_name|."""
    created = {}
    # Wine cuts long command lines short in its trace.
    pattern = re.compile(r'NtCreateUserProcess L"[^"]*\\\\%s" image L"[^"]*" '
                         r'cmdline L"(.*)' % re.escape(executable_name))
    started = re.compile(r'NtCreateUserProcess L"[^"]*\\\\%s" pid ([0-9a-f]+)'
                         % re.escape(executable_name))
    command = None
    for line in log.read_text(errors="replace").splitlines():
        found = pattern.search(line)
        if found:
            command = found.group(1)
            continue
        found = started.search(line)
        if found:
            created[int(found.group(1), 16)] = command or ""
            command = None
    return created


def database_of(prefix, app_name):
    """The crash database folder for |app_name| in the prefix, once made."""
    found = list(pathlib.Path(prefix).glob(
        "drive_c/users/*/AppData/Local/%s/User Data/Crashpad" % app_name))
    return found[0] if found else None


def run_case(args, platform, env, case, work, result):
    print("== case %s: %s" % (case.name, case.url), flush=True)
    host_dir, sub_dir = work / "host", work / "sub"
    (sub_dir / "Setting").mkdir(parents=True)
    host_dir.mkdir()
    host = host_dir / "cefsimple.exe"
    executable = sub_dir / "subprocess.exe"
    shutil.copy2(args.cefsimple, host)
    shutil.copy2(args.executable, executable)
    cef_dirs = [pathlib.Path(d).resolve() for d in args.cef_dir]
    run.link_runtime(cef_dirs, host_dir)
    run.link_runtime(cef_dirs, sub_dir)
    settings = sub_dir / "Setting" / "Tessarin.ini"
    settings.write_bytes(b"[Live]\r\nClick=1\r\nStart=1\r\n")
    server = CrashServer(case.hold_seconds)
    app_name = "SubprocessCrashTest-%s" % work.name
    (host_dir / "crash_reporter.cfg").write_text(crash_reporter_config(
        app_name, r"..\sub\subprocess.exe", server.url))
    (sub_dir / "crash_reporter.cfg").write_text(crash_reporter_config(
        app_name, "subprocess.exe", server.url))
    log = work / "host.log"
    watch = processes.ProcessWatch(platforms.windows_path(work))
    browser = None
    try:
        with open(log, "wb") as out:
            browser = subprocess.Popen(
                [args.wine, str(host), "--no-sandbox", "--disable-gpu",
                 "--browser-subprocess-path=%s" %
                 platforms.windows_path(executable), "--url=%s" % case.url],
                cwd=str(work), env=dict(env, WINEDEBUG="-all,+process"),
                stdout=out, stderr=subprocess.STDOUT)
            check_run(case, watch, server, browser, result)
    finally:
        processes.kill(watch.running())
        watch.stop()
        server.stop()
        if browser and browser.poll() is None:
            browser.kill()
        if browser:
            browser.wait()

    handlers = watch.processes("subprocess.exe", "--type=crashpad-handler")
    result.check(bool(handlers), "a crashpad-handler process started from "
                 "the executable")
    database = database_of(args.wineprefix, app_name)
    dumps = sorted(database.glob("reports/*.dmp")) if database else []
    result.check(any(dump.read_bytes()[:4] == b"MDMP" for dump in dumps),
                 "the database holds a minidump: %s" % [d.name for d in dumps])
    if database:
        shutil.rmtree(database.parent.parent)  # <AppName>, made by the run.
    created = created_windows_ids(log, "subprocess.exe")
    values = record.settings_values(record.read_settings(settings))
    for flag, answer in (("Click", "ProcessId"), ("Start", "ProcessNew")):
        value = values.get(answer, "")
        answered_by = created.get(int(value)) if value.isdigit() else None
        kind = re.search(r"--type=([\w-]+)", answered_by or "")
        result.check(values.get(flag) == "0" and answered_by is not None,
                     "%s answered in %s=%s by a process from the executable "
                     "(%s)" % (flag, answer, value,
                               kind.group(1) if kind else "none"))


def check_run(case, watch, server, browser, result):
    started = processes.wait_until(
        lambda: watch.processes("subprocess.exe", "--type=crashpad-handler"),
        START_LIMIT_SECONDS)
    if not result.check(started, "the handler started within %d s"
                        % START_LIMIT_SECONDS):
        return
    handler = next(iter(watch.processes(
        "subprocess.exe", "--type=crashpad-handler").values()))
    received = processes.wait_until(server.whole_reports,
                                    UPLOAD_LIMIT_SECONDS + case.hold_seconds)
    if case.name == "renderer-crash":
        if not result.check(received, "the server received a report"):
            return
        report = server.whole_reports()[0]
        result.check(b"MDMP" in report["body"], "the report holds a "
                     "minidump (%d bytes)" % len(report["body"]))
        # No upload runs now; the browser is killed.
        killed_at = time.monotonic()
        processes.kill([browser.pid, *watch.processes("cefsimple.exe")])
        ended = processes.wait_until(lambda: handler["gone"] is not None,
                           ENDS_WITHIN_SECONDS)
        result.check(ended, "the handler ended %s after the browser was "
                     "killed with no upload running" % (
                         "%.1f s" % (handler["gone"] - killed_at) if ended
                         else "not within %d s" % ENDS_WITHIN_SECONDS))
        return

    browsers = watch.processes("cefsimple.exe")
    if not result.check(received, "the server received the whole report "
                        "although it held its answer %d s" % HOLD_SECONDS):
        return
    report = server.whole_reports()[0]
    result.check(b"MDMP" in report["body"], "the report holds a minidump "
                 "(%d bytes)" % len(report["body"]))
    browser_gone = [info["gone"] for info in browsers.values()]
    result.check(browser_gone and all(browser_gone) and
                 report["whole"] > max(browser_gone),
                 "the report came whole %s after the browser was gone" % (
                     "%.1f s" % (report["whole"] - max(browser_gone))
                     if browser_gone and all(browser_gone) else "(the "
                     "browser still ran)"))
    ended = processes.wait_until(lambda: handler["gone"] is not None,
                       NOTHING_LEFT_AFTER_SECONDS)
    # /proc is looked at every 50 ms.
    result.check(ended and handler["gone"] >= report["whole"] - 0.1,
                 "the handler ended by itself after the upload (%s)" % (
                     "%.1f s after it" % (handler["gone"] - report["whole"])
                     if ended else "still running"))
    left = processes.wait_until(lambda: not watch.running(),
                      NOTHING_LEFT_AFTER_SECONDS)
    result.check(left, "no process of the run left %d s after the upload: %s"
                 % (NOTHING_LEFT_AFTER_SECONDS,
                    [info["argv"][0] for info in watch.running().values()]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cefsimple", required=True)
    parser.add_argument("--executable", required=True)
    parser.add_argument("--cef-dir", required=True, action="append")
    parser.add_argument("--window-tool", required=True)
    parser.add_argument("--profile-reader", required=True,
                        help="tests/helper_programs/profile_reader, which reads "
                             "the settings file as Windows does")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--winearch", choices=["win32", "win64"],
                        required=True)
    parser.add_argument("--skip", help="why the cases cannot run here")
    args = parser.parse_args()
    # Whatever this test starts ends with it, also when it is killed.
    guard.start()
    record.PROFILE_READER = args.profile_reader
    if args.skip:
        print("SKIPPED, could not run here: %s" % args.skip)
        return SKIPPED
    platform = platforms.Wine(args)
    base = pathlib.Path(args.work_dir)
    base.mkdir(parents=True, exist_ok=True)
    work_root = pathlib.Path(tempfile.mkdtemp(prefix="crash-", dir=base))
    screen = display.Display(args.window_tool, work_root / "xvfb.log")
    result = Result()
    env = platform.env(screen.env(os.environ))
    try:
        platform.prepare(env)
        for case in CASES:
            run_case(args, platform, env, case, work_root / case.name,
                     result)
    finally:
        platform.finish(env)
        screen.close()
    if result.failures:
        print("%d checks failed; the runs are kept in %s"
              % (result.failures, work_root))
        return 1
    shutil.rmtree(work_root)
    print("every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
