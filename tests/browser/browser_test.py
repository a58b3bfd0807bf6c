#!/usr/bin/env python3
"""Runs CEF's sample browser, cefsimple, on the sub-process executable.

A real CEF browser process (cefsimple built from CEF's distribution, with
the real libcef) starts the executable for its secondary processes through
--browser-subprocess-path, under Xvfb, natively or under Wine, and the
test checks what happened. Where to read on:

  cases.py      the cases, as a table: one row says what a case expects
  pages.py      the pages the browser shows, and the live case's server
  platforms.py  Linux and Wine: how the browser runs, whom as, with which
                sandbox, and how each platform's IDs are learnt
  run.py        one case's installation, the browser's start and end
  record.py     what a run left, as one read-only record
  live.py       what is done and checked while the browser runs
  traces.py     strace's and Wine's traces, and what they identify
  processes.py  the processes as /proc shows them, and the reaping
                observer that follows them under Wine
  display.py    Xvfb, the window tool, screenshots
  screenshot.py what OCR reads in a screenshot
  guard.py      what ends the test's processes when the test ends
  verdicts.py   what a finished run's record must show

Every case runs once; every check of every run counts. A kernel that lets
no unprivileged user make a user namespace leaves no sandbox to run: the
sandboxed cases say so and are skipped (exit code 77, which CTest shows as
a skip), unless SUBPROCESS_REQUIRE_SANDBOX is set, which makes that a
failure.

Exits non-zero when a check fails. With --screenshot, saves the screen
while the first case's page shows, and checks that OCR reads the page's
heading in it (screenshot.py).
"""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

import cases
import display
import guard
import live
import pages
import platforms
import processes
import record
import run
import screenshot
import verdicts

# The exit code that CTest reads as a skipped test.
SKIPPED = 77
# The one case that runs in the QEMU guest.
GUEST_CASE = "raised"


def run_case(args, platform, case, work, cef_dirs, result,
             screenshot_path=None):
    """Runs |case| in the new folder |work| and checks it into |result|.
    With |screenshot_path|, saves the screen there while the page shows,
    and checks that OCR reads the page's heading in it."""
    print("== case %s: %s" % (case.name, case.description))
    browser_run = run.BrowserRun(args, platform, case, work, cef_dirs)
    print("the browser runs as %s, %s CEF's sandbox" % (
        browser_run.user_name(),
        "with" if platform.sandboxed(case) else "without"))
    unreadable = browser_run.unreadable()
    if unreadable:
        result.fail("%s cannot read %s: every folder above the build and "
                    "CEF's runtime files must be open to other users"
                    % (browser_run.user_name(), unreadable))
        return

    paths = browser_run.paths
    screen = display.Display(args.window_tool, work / "xvfb.log")
    env = platform.env(dict(os.environ, DISPLAY=screen.name,
                            HOME=str(paths.home),
                            XDG_CACHE_HOME=str(paths.home / ".cache"),
                            XDG_CONFIG_HOME=str(paths.home / ".config")))
    server = pages.RoundServer() if case.live_rounds else None
    try:
        platform.prepare(env)
        browser_run.start(env, server.url() if server
                          else browser_run.page_url())
        found = screen.wait_for_title(pages.TITLE_PREFIX, args.timeout)
        if result.check(found, "no window took the page's title within "
                        "%d s" % args.timeout):
            window, title = found
            result.check(title == pages.EXPECTED_TITLE, "the title is %r, "
                         "not %r" % (title, pages.EXPECTED_TITLE))
            print("window title %r" % title)
            # Which PID namespaces the processes from the executable run
            # in; CEF's Linux sandbox starts the zygote in one of its own.
            browser_run.see(namespace_ids=processes.pid_namespace_ids(
                browser_run.executable_pids()))
            if screenshot_path:
                text = screen.screenshot(screenshot_path)
                result.check(screenshot.shows_heading(text),
                             "OCR does not read the page's heading %r in "
                             "the screenshot %s; it read: %r" % (
                                 pages.HEADING, screenshot_path,
                                 " ".join(text.split())))
            if case.page == "busy":
                live.watch_busy_page(case, platform, paths,
                                     browser_run.cut_short, result)
            if case.live_rounds:
                browser_run.see(live_answers=tuple(live.raise_while_running(
                    case, platform, browser_run.look, server, screen,
                    result)))
            if case.ending != "kill":
                browser_run.note_close()
                screen.close_window(window)
        else:
            browser_run.cut_short()
        code = browser_run.wait_for_end(max(90, args.timeout))
        if code is None:
            result.fail("processes still ran %d s after the close: %r"
                        % (max(90, args.timeout), browser_run.running()))
            browser_run.cut_short()
            browser_run.wait_for_end(30)
        else:
            print("%s ended with code %d" % (
                "the browser" if browser_run.reaper else "the tracer (strace)",
                code))
            # What still ran once the observer saw every end is what it
            # lost.
            browser_run.see(still_ran=browser_run.still_ran_at_end)
    finally:
        browser_run.cut_short()
        browser_run.end_launched()
        browser_run.stop_observer()
        platform.finish(env)
        screen.close()
        if server:
            server.close()
    verdicts.judge(case, platform, browser_run.look(), result)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cefsimple", required=True)
    parser.add_argument("--executable", required=True)
    parser.add_argument("--cef-dir", required=True, action="append",
                        help="a folder of CEF's runtime files, laid beside "
                             "the browser and the executable: a "
                             "distribution's Release/ and Resources/, what "
                             "fetch_cef.py unpacks, or a folder that "
                             "`cmake --install` laid out; may be repeated")
    parser.add_argument("--window-tool", required=True)
    parser.add_argument("--profile-reader", required=True,
                        help="tests/helper_programs/profile_reader, which reads "
                             "the settings file as Windows does")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--case", action="append", choices=sorted(cases.BY_NAME))
    parser.add_argument("--timeout", type=int, default=90,
                        help="seconds to wait for the page's title")
    parser.add_argument("--screenshot")
    parser.add_argument("--guest", action="store_true",
                        help="runs in the QEMU guest, where a whole browser "
                             "is slow: only the case %s runs, and the others "
                             "are reported as skipped" % GUEST_CASE)
    parser.add_argument("--wine")
    parser.add_argument("--wineprefix")
    parser.add_argument("--winearch", choices=["win32", "win64"])
    args = parser.parse_args()
    record.PROFILE_READER = args.profile_reader
    # The browser runs in its own folder; every path given is made absolute.
    for name in ("cefsimple", "executable", "window_tool", "work_dir",
                 "screenshot", "wineprefix"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    return args


def main():
    args = parse_args()
    # Whatever this test starts ends with it, also when it is killed.
    guard.start()
    cef_dirs = [pathlib.Path(os.path.abspath(d)) for d in args.cef_dir]
    platform = (platforms.Wine(args, unprivileged=True) if args.wine
                else platforms.Native(args))
    work_dir = pathlib.Path(args.work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)
    if args.screenshot:
        pathlib.Path(args.screenshot).parent.mkdir(parents=True,
                                                   exist_ok=True)
    root = pathlib.Path(tempfile.mkdtemp(prefix="browser-", dir=work_dir))
    # The browser may run as another user, who must reach the run's folder.
    root.chmod(0o755)
    result = verdicts.Result()
    skipped = []
    screenshot_taken = False
    names = args.case or [case.name for case in cases.CASES
                          if platform.name in case.platforms]
    for case in (cases.BY_NAME[name] for name in names):
        why_not = platform.why_not_runnable(case)
        if args.guest and case.name != GUEST_CASE:
            why_not = ("a whole browser is slow in the QEMU guest, where "
                       "only the case %s runs" % GUEST_CASE)
        if (why_not and not args.guest and
                os.environ.get("SUBPROCESS_REQUIRE_SANDBOX")):
            result.fail("case %s cannot run: %s" % (case.name, why_not))
            continue
        if why_not:
            print("SKIPPED case %s, could not run here: %s"
                  % (case.name, why_not))
            skipped.append(case.name)
            continue
        # A case named twice runs twice, each run in a folder of its own.
        work = root / case.name
        while work.exists():
            work = root / ("%s-%d" % (case.name, len(list(
                root.glob(case.name + "*"))) + 1))
        # The first case that runs takes the screenshot.
        run_case(args, platform, case, work, cef_dirs, result,
                 None if screenshot_taken else args.screenshot)
        screenshot_taken = True
    if result.failures:
        print("%d check(s) failed; the runs are in %s"
              % (len(result.failures), root))
        return 1
    shutil.rmtree(root)
    print("all checks passed")
    if skipped:
        print("SKIPPED: %d case(s) could not run here: %s"
              % (len(skipped), ", ".join(skipped)))
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
