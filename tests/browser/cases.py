"""The browser test's cases, as plain data.

Each case says what the settings file holds before the browser starts,
which page the browser shows, how the run ends, how the browser runs, and
what the run must show in the settings file: one row says what a case
proves. browser_test.py runs them; verdicts.py checks what each expects.
"""

import dataclasses

RAISED = b"[Live]\r\nClick=1\r\nStart=1\r\n"
# A second [Live] section, which the host never reads, with old answers
# and its flags lowered; only the first section's flags are raised.
RAISED_WITH_SECOND_SECTION = (
    b"[Live]\r\nClick=1\r\nStart=1\r\n[Window]\r\nProcessId=7\r\n"
    b"[Live]\r\nClick=0\r\nStart=0\r\nProcessId=5\r\nProcessNew=6\r\n")
NOT_RAISED = (b"[Live]\r\nClick=0\r\nStart=2\r\nProcessId=11\r\n"
              b"ProcessNew=12\r\n")
LOWERED = b"[Live]\r\nClick=0\r\nStart=0\r\n"

# What a run must show in the settings file (see verdicts.py):
# the flags raised before the start are answered once, by one process from
# the executable, whose ID both answers name, and lowered;
ANSWERED = "answered"
# nothing writes the file, which ends as it began;
UNTOUCHED = "untouched"
# each flag raised while the browser runs is answered by a process from the
# executable that started after the raise, and by nothing else;
LIVE = "live"
# each flag raised while the browser runs brings a new process but no new
# start of the executable: it stays raised, and nothing writes the file.
LIVE_UNANSWERED = "live-unanswered"
_LIVE_EXPECTATIONS = (LIVE, LIVE_UNANSWERED)


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    description: str
    # The settings file before the browser starts, or None for no file.
    settings: bytes
    # What the run must show in the settings file: one of the above.
    expect: str
    # "title": the page sets its title; "busy": then keeps its renderer
    # busy; "opener": opens a window on a second page on the test's signal.
    page: str = "title"
    # "close": the window is closed as a window manager would; "kill": the
    # browser process is killed; "alive": the busy page runs on beside the
    # living browser before the close.
    ending: str = "close"
    # Whether a Linux browser runs with CEF's sandbox (as an unprivileged
    # user). Under Wine the browser always runs without it.
    sandbox: bool = True
    # More switches for the Linux browser.
    linux_switches: tuple = ()
    # The platforms that run the case by default: "linux", "wine".
    platforms: tuple = ("linux", "wine")
    # Live raises of Click while the browser runs, one per round.
    live_rounds: int = 0
    # ((platform, expectation)) where a platform expects otherwise than
    # |expect|; the row says why.
    expect_on: tuple = ()

    def __post_init__(self):
        expectations = self.expect_on + (("", self.expect),)
        for _, expectation in expectations:
            if expectation not in (ANSWERED, UNTOUCHED) + _LIVE_EXPECTATIONS:
                raise ValueError("case %s: no expectation %r"
                                 % (self.name, expectation))
            if (expectation in _LIVE_EXPECTATIONS) != (self.live_rounds > 0):
                raise ValueError("case %s: %s needs %s live rounds" % (
                    self.name, expectation,
                    "some" if expectation in _LIVE_EXPECTATIONS else "no"))

    def expectation(self, platform):
        """What this case must show on the platform named |platform|."""
        return dict(self.expect_on).get(platform, self.expect)


CASES = [
    Case("raised", "Click=1 and Start=1 in the settings file", RAISED,
         ANSWERED),
    Case("not-raised", "flags in the settings file, none raised",
         NOT_RAISED, UNTOUCHED),
    Case("no-file", "no settings file", None, UNTOUCHED),
    Case("host-killed", "a busy page, then the browser process is killed",
         RAISED, ANSWERED, page="busy", ending="kill"),
    Case("host-alive", "a busy page as long, with the browser process alive",
         RAISED, ANSWERED, page="busy", ending="alive"),
    # The answer must be judged on the lines the host reads: a reader that
    # took the last [Live] section, or a key of another section, would
    # find the old answers there. The reader is the harness's own, the same
    # on every platform, so one platform shows it.
    Case("second-live-section",
         "Click=1 and Start=1 in the first of two [Live] sections",
         RAISED_WITH_SECOND_SECTION, ANSWERED, platforms=("linux",)),
    Case("no-sandbox",
         "Click=1 and Start=1, the browser without CEF's sandbox", RAISED,
         ANSWERED, sandbox=False, platforms=("linux",)),
    # Every Windows renderer is a new start of the executable. Linux
    # renderers fork from the zygote and never start it: the new window
    # brings a renderer, and the raise stays unanswered.
    Case("raised-while-running",
         "Click raised while the browser runs, then a new window opened",
         LOWERED, LIVE, page="opener", live_rounds=5,
         expect_on=(("linux", LIVE_UNANSWERED),)),
    # Without the zygote each Linux renderer is a new start of it.
    Case("raised-while-running-no-zygote",
         "the same with --no-zygote, which needs --no-sandbox", LOWERED,
         LIVE, page="opener", sandbox=False,
         linux_switches=("--no-zygote",), platforms=("linux",),
         live_rounds=5),
]

BY_NAME = {case.name: case for case in CASES}
