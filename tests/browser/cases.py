"""The browser test's cases, as plain data.

Each case says what the settings file holds before the browser starts,
which page the browser shows, how the run ends, and how the browser runs.
browser_test.py runs them; verdicts.py says what each must show.
"""

import dataclasses

RAISED = b"[Live]\r\nClick=1\r\nStart=1\r\n"
NOT_RAISED = (b"[Live]\r\nClick=0\r\nStart=2\r\nProcessId=11\r\n"
              b"ProcessNew=12\r\n")
LOWERED = b"[Live]\r\nClick=0\r\nStart=0\r\n"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    description: str
    # The settings file before the browser starts, or None for no file.
    settings: bytes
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


CASES = [
    Case("raised", "Click=1 and Start=1 in the settings file", RAISED),
    Case("not-raised", "flags in the settings file, none raised",
         NOT_RAISED),
    Case("no-file", "no settings file", None),
    Case("host-killed", "a busy page, then the browser process is killed",
         RAISED, page="busy", ending="kill"),
    Case("host-alive", "a busy page as long, with the browser process alive",
         RAISED, page="busy", ending="alive"),
    Case("no-sandbox",
         "Click=1 and Start=1, the browser without CEF's sandbox", RAISED,
         sandbox=False, platforms=("linux",)),
    Case("raised-while-running",
         "Click raised while the browser runs, then a new window opened",
         LOWERED, page="opener", live_rounds=5),
    # Linux renderers fork from the zygote and never start the executable;
    # without the zygote each renderer is a new start of it.
    Case("raised-while-running-no-zygote",
         "the same with --no-zygote, which needs --no-sandbox", LOWERED,
         page="opener", sandbox=False,
         linux_switches=("--no-zygote",), platforms=("linux",),
         live_rounds=5),
]

BY_NAME = {case.name: case for case in CASES}
