"""What the test does while the browser runs, and checks on the spot.

The busy page: once its renderer is busy, the browser process is killed or
left alive. A killed browser's processes from the executable must all be
gone within ORPHAN_SECONDS; beside a living browser, every one of them
must still run that long.

Live raises: the host raises Click while it runs and then opens a window
whose page needs a new renderer process, as a host that wants to know that
window's process does. Each round waits until every process from the
executable has read the settings file (one still starting would rightly
answer a raise it reads), raises Click, signals the page to open a
"noopener" window on the second page, and waits: for Click=0 and a
ProcessId that names a process from the executable started after the
raise, where such a window starts the executable anew; where it does not
(Linux renderers fork from the zygote), for a new process to run and the
flag to stay raised. The case's expectation for the platform says which.

What the rounds know of the run they read from records (record.py) that
|look()| takes as far as the run has come; what runs now they read from
/proc.
"""

import re
import time

import cases
import pages
import processes
import record

# How long the processes started from the executable may outlive a killed
# browser process, and how long they must live on beside a living one.
ORPHAN_SECONDS = 15
# How long a round waits for the answer, and how long an unanswered round
# watches the raised flag after its window showed.
ANSWER_SECONDS = 60
UNANSWERED_WATCH_SECONDS = 5


def watch_busy_page(case, platform, paths, cut_short, result):
    """Kills the browser process (a "kill" ending) or leaves it alive once
    the busy page's renderer is busy, and checks what becomes of the
    processes from the executable at |paths|. |cut_short()| ends the run
    when orphans would run on."""
    # Idle children end by themselves with the browser; only a busy one
    # shows whether anything ends it, so the page must really be busy.
    spent = processes.busy_span(platform, paths.executable)
    print("CPU seconds in %d s of the busy page: %s" % (
        processes.BUSY_SECONDS, ", ".join(
            "pid %d %.1f" % item for item in sorted(spent.items()))))
    result.check(max(spent.values(), default=0) >= processes.BUSY_CPU_SECONDS,
                 "no process from the executable ran the busy page")
    table = processes.table()
    ours = processes.running_from(platform, table, paths.executable)
    if case.ending == "kill":
        hosts = processes.running_hosts(platform, table, paths.host)
        result.check(len(hosts) == 1, "the browser process was not found "
                     "running once: %r" % hosts)
        processes.kill(hosts)
        gone_after, left = processes.wait_until_gone(
            platform, paths.executable, ours, ORPHAN_SECONDS)
        if result.check(gone_after is not None,
                        "%d s after the browser process was killed, "
                        "processes from the executable still ran: %r"
                        % (ORPHAN_SECONDS, left)):
            print("the last process from the executable ended %.1f s after "
                  "the browser process was killed" % gone_after)
        else:
            # Orphans would run for good; the test has seen enough.
            cut_short()
    else:
        # Whether they live on does not depend on how fast the busy loop
        # runs: at the lowest priority it leaves a busy machine's cores
        # to the work beside it for the wait.
        print("%d threads of the processes from the executable lowered to "
              "nice 19 for the wait" % processes.lower_priority(ours))
        time.sleep(ORPHAN_SECONDS)
        ended = ours - processes.running_from(platform, processes.table(),
                                              paths.executable)
        result.check(ours and not ended,
                     "processes from the executable ended while the browser "
                     "lived: %r" % sorted(ended))
        print("%d processes from the executable still ran %d s later"
              % (len(ours), ORPHAN_SECONDS))


def _raise_click(settings):
    """Sets Click=1 in the file, as the host does, keeping the rest."""
    text = settings.read_bytes().decode()
    # Written in place, so that the file keeps its owner.
    settings.write_bytes(re.sub(r"(?m)^Click=.*?\r$", "Click=1\r",
                                text).encode())


def _starting(look):
    """IDs of the processes from the executable that have not yet read the
    settings file."""
    identities = look().identities
    return [pid for pid, _ in identities.starts
            if pid not in identities.readers]


def _settings_values(paths):
    return record.settings_values(record.read_settings(paths.settings))


def raise_while_running(case, platform, look, server, display, result):
    """Runs the live rounds; returns [(round, answer ID)] of the answered
    ones."""
    paths = look().paths
    answered = case.expectation(platform.name) == cases.LIVE
    answers = []
    for round_number in range(1, case.live_rounds + 1):
        # A process that the browser started before the raise but that
        # reads the file only after it answers, rightly: the host raises
        # once every process it started has begun its hand-off.
        starting, waited_from = _starting(look), time.monotonic()
        if not result.check(processes.wait_until(lambda: not _starting(look),
                                                 60),
                            "round %d: processes from the executable never "
                            "read the settings file: %r"
                            % (round_number, _starting(look))):
            return answers
        if starting:
            print("round %d: waited %.1f s until %r had read the settings "
                  "file" % (round_number, time.monotonic() - waited_from,
                            starting))
        # Counted, not remembered: Wine may give a new process the ID of
        # one that ended.
        known = len(look().identities.starts)
        running_before = processes.running_from(platform, processes.table(),
                                                paths.executable)
        _raise_click(paths.settings)
        raised_at = time.monotonic()
        server.round = round_number
        window = display.wait_for_title(pages.second_title(round_number),
                                        ANSWER_SECONDS)
        if not result.check(window is not None, "round %d: the second page's "
                            "window did not show" % round_number):
            return answers
        if answered:
            lowered = processes.wait_until(
                lambda: _settings_values(paths).get("Click") == "0",
                ANSWER_SECONDS)
            values = _settings_values(paths)
            answer = values.get("ProcessId", "")
            fresh = dict(look().identities.starts[known:])
            print("round %d: Click=%s %.1f s after the raise, ProcessId=%s; "
                  "new processes from the executable: %s" % (
                      round_number, values.get("Click"),
                      time.monotonic() - raised_at, answer,
                      ", ".join("%d --type=%s" % item
                                for item in sorted(fresh.items()))))
            result.check(lowered, "round %d: Click was not lowered within "
                         "%d s" % (round_number, ANSWER_SECONDS))
            if result.check(answer.isdigit() and int(answer) in fresh,
                            "round %d: ProcessId=%r is not the ID of a "
                            "process from the executable that started after "
                            "the raise" % (round_number, answer)):
                answers.append((round_number, int(answer)))
        else:
            time.sleep(UNANSWERED_WATCH_SECONDS)
            values = _settings_values(paths)
            new_pids = processes.running_from(
                platform, processes.table(), paths.executable) - running_before
            print("round %d: Click=%s %.1f s after the raise; %d new "
                  "processes from the executable" % (
                      round_number, values.get("Click"),
                      time.monotonic() - raised_at, len(new_pids)))
            result.check(new_pids, "round %d: the window brought no new "
                         "process" % round_number)
            result.check(values.get("Click") == "1" and
                         not values.get("ProcessId"),
                         "round %d: the raise was answered: %r"
                         % (round_number, values))
        display.close_window(window[0])
    return answers
