"""What a finished run must show, and the Result that collects every check
that failed. No check is ever taken back: a run that failed one fails.

judge reads the run's record (record.py) and nothing else.

After the run:
- the observer saw every process of the run end (nothing of the run still
  runs once it was done): strace natively, the reaping observer under
  Wine (run.py);
- the browser process ran once, and processes ran from the executable,
  among them the type that always starts it, each with an ID as answers
  name it (under Wine, a Windows ID from Wine's trace);
- with CEF's Linux sandbox on, a zygote from the executable ran in a PID
  namespace of its own;
- every process from the executable ended cleanly for the way the run
  ended, and so did the browser; a browser that crashed inside Wine is
  forgiven only where a crash report that Wine wrote after the window's
  close names the browser's process (resolved at the report's place in
  the log, since Wine reuses IDs), and
  a report that names a process from the executable fails the run;
- what the case expects for the platform (cases.py):
  - answered: each raised key was written by exactly one process, the
    writer's ID is the stored answer, that ID is a process from the
    executable and not the browser, the writes are those of one answer,
    and the flags are lowered;
  - untouched: nothing is written, and the file ends as it began;
  - live: every round was answered, each by one process as above, and
    nothing else wrote the file;
  - live-unanswered: nothing is written, and Click stays raised.
"""

import cases


class Result:
    """Every check of a test run, and the ones that failed."""

    def __init__(self):
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAIL: " + message)
        return condition

    def fail(self, message):
        return self.check(False, message)


def _show(data):
    return "(none)" if data is None else data.decode().replace("\r\n", " | ")


def judge(case, platform, record, result):
    """Checks what the run of |case| on |platform| left in |record|."""
    trace, hosts, ours = record.trace, record.hosts, record.ours
    print("browser process:", ", ".join(
        "%d (%s)" % (pid, trace.ended.get(pid, "still running"))
        for pid in hosts))
    for pid, process_type in sorted(ours.items()):
        print("from the executable: pid %d --type=%s, %s"
              % (pid, process_type, trace.ended.get(pid, "still running")))

    # The observer follows every process of the run until the last one
    # ends: anything of the run still running once it was done means it
    # lost a process.
    still_ran = record.seen.still_ran
    result.check(not still_ran and all(pid in trace.ended for pid in hosts),
                 "the observer (%s) did not see every process of the run "
                 "end; still running: %r" % (platform.observer, still_ran))
    result.check(not trace.unidentified,
                 "processes of the run ended before the observer could read "
                 "their command lines: %s" % ", ".join(
                     "pid %d (%s, %s)" % (pid, name,
                                          trace.ended.get(pid, "end unseen"))
                     for pid, name in sorted(trace.unidentified.items())))
    result.check(len(hosts) == 1, "the browser process was not seen once")
    result.check(ours, "no process ran from the executable")
    _judge_sandbox(case, platform, record, result)
    result.check(platform.always_started_type in ours.values(),
                 "no --type=%s ran from the executable"
                 % platform.always_started_type)
    _judge_ends(case, platform, record, result)
    _judge_settings(case, platform, record, result)


def _judge_sandbox(case, platform, record, result):
    namespace_ids = record.seen.namespace_ids
    for pid, ids in sorted(namespace_ids.items()):
        print("pid %d in PID namespaces: %s (NSpid)"
              % (pid, " ".join(map(str, ids))))
    if platform.sandboxed(case):
        zygotes = [pid for pid, kind in record.ours.items()
                   if kind == "zygote"]
        result.check(any(len(namespace_ids.get(pid, [])) > 1
                         for pid in zygotes),
                     "CEF's sandbox was not on: no zygote from the "
                     "executable ran in a PID namespace of its own")


def _judge_ends(case, platform, record, result):
    ending, ended = case.ending, record.trace.ended
    identities = record.identities
    for pid, process_type in record.ours.items():
        end = ended.get(pid)
        result.check(platform.clean_end(ending, process_type, end),
                     "--type=%s (pid %d) %s" % (process_type, pid,
                                                end or "did not end"))
    # Under Wine the answers are Windows IDs, known from Wine's trace of
    # each start: a start missing from it would make a right answer look
    # wrong, or hide a wrong one.
    result.check(len(identities.starts) == len(record.ours),
                 "the IDs of %d of the %d processes from the executable are "
                 "known" % (len(identities.starts), len(record.ours)))
    for report in identities.executable_crashes():
        result.fail("Wine reports a crash in a process that is not the "
                    "browser's: %s" % report)
    browser_end = "killed by SIGKILL" if ending == "kill" else "exited with 0"
    for pid in record.hosts:
        end = ended.get(pid)
        if end is None or end == browser_end:
            continue
        # Wine's 32-bit ntdll now and then faults in the browser on its way
        # out, after its window was closed; that says nothing about the
        # executable, whose checks all still count. Only a report that
        # names the browser's process, written after the close, is such a
        # fault.
        crash = identities.browser_crash(record.seen.log_size_at_close)
        if crash:
            print("the browser %s after a crash inside Wine: %s"
                  % (end, crash))
            continue
        result.fail("the browser %s" % end)


def _judge_settings(case, platform, record, result):
    identities = record.identities
    print("settings file before:", _show(record.settings_before))
    print("settings file after: ", _show(record.settings_after))
    if identities.damaged:
        result.fail("Wine's trace cannot be read whole: %s"
                    % identities.damaged)
    for pid, process_type in identities.executable.items():
        print("ID %d: --type=%s" % (pid, process_type))
    print("browser process IDs: %s" % sorted(identities.hosts))
    for write in identities.writes:
        print("write by %d: %s" % (write.writer, write.what))
    values = record.settings_values()
    expectation = case.expectation(platform.name)
    print("expected: %s" % expectation)
    if expectation == cases.ANSWERED:
        answers = [("Click", "ProcessId", values.get("ProcessId", "")),
                   ("Start", "ProcessNew", values.get("ProcessNew", ""))]
        result.check(values.get("Click") == "0" and
                     values.get("Start") == "0",
                     "the flags were not lowered: %r" % values)
        _judge_answer(platform, identities, answers, identities.writes,
                      result)
    elif expectation == cases.UNTOUCHED:
        result.check(not identities.writes,
                     "the settings file was written: %r" % identities.writes)
        result.check(record.settings_after == record.settings_before,
                     "the settings file changed")
    elif expectation == cases.LIVE:
        _judge_live(case, platform, record, result)
    else:
        result.check(not identities.writes,
                     "the settings file was written: %r" % identities.writes)
        result.check(values.get("Click") == "1",
                     "the live raise was answered: %r" % values)


def _judge_answer(platform, identities, answers, writes, result):
    """One process answered |answers|, [(flag, key, stored value)], with
    |writes|, and its ID is what was stored."""
    writers = sorted({write.writer for write in writes})
    result.check(len(writers) == 1, "%d processes wrote the settings file "
                 "for one answer, not one: %r" % (len(writers), writers))
    for flag, key, value in answers:
        if not result.check(value.isdigit(), "%s=%r is no process ID"
                            % (key, value)):
            continue
        result.check(writers == [int(value)],
                     "%s=%s names another process than the writer %r"
                     % (key, value, writers))
        result.check(int(value) in identities.executable,
                     "%s=%s is not the ID of a process from the executable"
                     % (key, value))
        result.check(int(value) not in identities.hosts,
                     "%s=%s is the browser's ID" % (key, value))
    result.check([write.what for write in writes] ==
                 platform.answer_writes(answers),
                 "the writes were %r" % writes)
    if writers and writers[0] in identities.executable:
        print("answered by %d, --type=%s" % (
            writers[0], identities.executable[writers[0]]))


def _judge_live(case, platform, record, result):
    identities, live_answers = record.identities, record.seen.live_answers
    result.check(len(live_answers) == case.live_rounds,
                 "%d of %d live raises were answered" % (len(live_answers),
                                                         case.live_rounds))
    for round_number, answer in live_answers:
        writes = [write for write in identities.writes
                  if write.writer == answer]
        _judge_answer(platform, identities,
                      [("Click", "ProcessId", str(answer))], writes, result)
    answered_by = {answer for _, answer in live_answers}
    others = [write for write in identities.writes
              if write.writer not in answered_by]
    result.check(not others, "processes that answered no round wrote the "
                 "settings file: %r" % others)
