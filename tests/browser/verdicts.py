"""What a finished run must show, and the Result that collects every check
that failed. No check is ever taken back: a run that failed one fails.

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
- raised flags: each raised key was written by exactly one process, the
  writer's ID is the stored answer, that ID is a process from the
  executable and not the browser, the writes are those of one answer, and
  the flags are lowered; flags not raised, or no file: nothing is written.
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


def judge(run, result, still_ran, namespace_ids, live_answers):
    """Checks what |run| left once its observer was done."""
    platform = run.platform
    strace = run.strace()
    hosts, ours = run.traced_processes(strace)
    identities = platform.identities(run, strace)
    print("browser process:", ", ".join(
        "%d (%s)" % (pid, strace.ended.get(pid, "still running"))
        for pid in hosts))
    for pid, process_type in sorted(ours.items()):
        print("from the executable: pid %d --type=%s, %s"
              % (pid, process_type, strace.ended.get(pid, "still running")))

    # The observer follows every process of the run until the last one
    # ends: anything of the run still running once it was done means it
    # lost a process.
    result.check(not still_ran and all(pid in strace.ended for pid in hosts),
                 "the observer (%s) did not see every process of the run "
                 "end; still running: %r" % (platform.observer, still_ran))
    result.check(len(hosts) == 1, "the browser process was not seen once")
    result.check(ours, "no process ran from the executable")
    _judge_sandbox(run, result, ours, namespace_ids)
    result.check(platform.always_started_type in ours.values(),
                 "no --type=%s ran from the executable"
                 % platform.always_started_type)
    _judge_ends(run, result, strace, identities, hosts, ours)
    _judge_settings(run, result, identities, live_answers)


def _judge_sandbox(run, result, ours, namespace_ids):
    for pid, ids in sorted(namespace_ids.items()):
        print("pid %d in PID namespaces: %s (NSpid)"
              % (pid, " ".join(map(str, ids))))
    if run.platform.sandboxed(run.case):
        zygotes = [pid for pid, kind in ours.items() if kind == "zygote"]
        result.check(any(len(namespace_ids.get(pid, [])) > 1
                         for pid in zygotes),
                     "CEF's sandbox was not on: no zygote from the "
                     "executable ran in a PID namespace of its own")


def _judge_ends(run, result, strace, identities, hosts, ours):
    platform, ending = run.platform, run.case.ending
    for pid, process_type in ours.items():
        end = strace.ended.get(pid)
        result.check(platform.clean_end(ending, process_type, end),
                     "--type=%s (pid %d) %s" % (process_type, pid,
                                                end or "did not end"))
    # Under Wine the answers are Windows IDs, known from Wine's trace of
    # each start: a start missing from it would make a right answer look
    # wrong, or hide a wrong one.
    result.check(len(identities.starts) == len(ours),
                 "the IDs of %d of the %d processes from the executable are "
                 "known" % (len(identities.starts), len(ours)))
    for report in identities.executable_crashes():
        result.fail("Wine reports a crash in a process that is not the "
                    "browser's: %s" % report)
    browser_end = "killed by SIGKILL" if ending == "kill" else "exited with 0"
    for pid in hosts:
        end = strace.ended.get(pid)
        if end is None or end == browser_end:
            continue
        # Wine's 32-bit ntdll now and then faults in the browser on its way
        # out, after its window was closed; that says nothing about the
        # executable, whose checks all still count. Only a report that
        # names the browser's process, written after the close, is such a
        # fault.
        crash = identities.browser_crash(run.log_size_at_close)
        if crash:
            print("the browser %s after a crash inside Wine: %s"
                  % (end, crash))
            continue
        result.fail("the browser %s" % end)


def _judge_settings(run, result, identities, live_answers):
    case = run.case
    after = run.read_settings()
    print("settings file before:", _show(run.settings_before))
    print("settings file after: ", _show(after))
    if identities.damaged:
        result.fail("Wine's trace cannot be read whole: %s"
                    % identities.damaged)
    for pid, process_type in identities.executable.items():
        print("ID %d: --type=%s" % (pid, process_type))
    print("browser process IDs: %s" % sorted(identities.hosts))
    for write in identities.writes:
        print("write by %d: %s" % (write.writer, write.what))
    values = run.settings_values()
    if case.live_rounds:
        _judge_live(run, result, identities, values, live_answers)
    elif case.settings == cases.RAISED:
        answers = [("Click", "ProcessId", values.get("ProcessId", "")),
                   ("Start", "ProcessNew", values.get("ProcessNew", ""))]
        result.check(values.get("Click") == "0" and
                     values.get("Start") == "0",
                     "the flags were not lowered: %r" % values)
        _judge_answer(run, result, identities, answers, identities.writes)
    else:
        result.check(not identities.writes,
                     "the settings file was written: %r" % identities.writes)
        result.check(after == run.settings_before,
                     "the settings file changed")


def _judge_answer(run, result, identities, answers, writes):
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
                 run.platform.answer_writes(answers),
                 "the writes were %r" % writes)
    if writers and writers[0] in identities.executable:
        print("answered by %d, --type=%s" % (
            writers[0], identities.executable[writers[0]]))


def _judge_live(run, result, identities, values, live_answers):
    case = run.case
    if not run.platform.live_raise_answered(case):
        result.check(not identities.writes,
                     "the settings file was written: %r" % identities.writes)
        result.check(values.get("Click") == "1",
                     "the live raise was answered: %r" % values)
        return
    result.check(len(live_answers) == case.live_rounds,
                 "%d of %d live raises were answered" % (len(live_answers),
                                                         case.live_rounds))
    for round_number, answer in live_answers:
        writes = [write for write in identities.writes
                  if write.writer == answer]
        _judge_answer(run, result, identities,
                      [("Click", "ProcessId", str(answer))], writes)
    answered_by = {answer for _, answer in live_answers}
    others = [write for write in identities.writes
              if write.writer not in answered_by]
    result.check(not others, "processes that answered no round wrote the "
                 "settings file: %r" % others)
