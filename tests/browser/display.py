"""The display the browser runs on: Xvfb, the window tool, screenshots.

No window manager runs: x11_window_tool finds top-level windows by title
and asks one to close, as a window manager's close button does.
"""

import os
import pathlib
import random
import subprocess
import sys
import time


def _lock_holder(lock):
    try:
        return int(lock.read_text().strip())
    except (OSError, ValueError):
        return None


# The share of the screen (1280x800) that the page's background covers at
# least once the page shows: cefsimple's window is smaller than the screen,
# and the page's text covers part of it.
SHOWN_PAGE_SHARE = 0.1


class Display:
    """An Xvfb server on a free display, with the window tool."""

    def __init__(self, window_tool, log_path):
        self.window_tool = window_tool
        self._log = open(log_path, "wb")
        self._xvfb, self.name = self._start()

    def _start(self):
        # Tests run side by side: a display another Xvfb took makes this one
        # exit, and the next number is tried.
        for number in random.sample(range(100, 1000), 20):
            # -noreset: by default the server resets when its last client
            # leaves, and a client connecting meanwhile is refused (the
            # check below is such a client).
            xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-screen", "0", "1280x800x24",
                 "-nolisten", "tcp", "-noreset"], stdout=self._log,
                stderr=subprocess.STDOUT)
            socket = pathlib.Path("/tmp/.X11-unix/X%d" % number)
            lock = pathlib.Path("/tmp/.X%d-lock" % number)
            deadline = time.monotonic() + 10
            while xvfb.poll() is None and time.monotonic() < deadline:
                # The server that answers must be this one, not another
                # test's that took the display first: X servers put their
                # PID in the display's lock file.
                if socket.exists() and _lock_holder(lock) == xvfb.pid and \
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

    def env(self, base):
        return dict(base, DISPLAY=self.name)

    def wait_for_title(self, text, seconds):
        """(window ID, title) of the first window whose title holds |text|,
        or None after |seconds|."""
        found = subprocess.run(
            [self.window_tool, "wait", text, str(seconds)],
            env=self.env(os.environ), stdout=subprocess.PIPE, text=True)
        if found.returncode != 0:
            return None
        window, _, title = found.stdout.strip().partition(" ")
        return window, title

    def close_window(self, window):
        subprocess.run([self.window_tool, "close", window],
                       env=self.env(os.environ), check=True)

    def screenshot(self, path, background, limit=20):
        """Saves the screen once the page is drawn: the title comes before
        the first paint, which on a busy machine can take seconds. A screen
        of the black root and a blank window has two colours; the page has
        many, and its |background| colour over much of the window. Returns
        the number of colours and the share of the screen in |background|
        of the last screenshot taken."""
        deadline = time.monotonic() + limit
        while True:
            time.sleep(1)
            subprocess.run(["import", "-window", "root", path],
                           env=self.env(os.environ), check=True)
            colours = int(subprocess.run(
                ["identify", "-format", "%k", path], stdout=subprocess.PIPE,
                text=True, check=True).stdout or 0)
            # White where the page's background shows, black elsewhere: the
            # mean is its share of the screen.
            share = float(subprocess.run(
                ["convert", path, "-alpha", "off", "-fill", "black",
                 "+opaque", background, "-fill", "white", "-opaque",
                 background, "-format", "%[fx:mean]", "info:"],
                stdout=subprocess.PIPE, text=True, check=True).stdout or 0)
            if (colours > 16 and share >= SHOWN_PAGE_SHARE) or \
                    time.monotonic() > deadline:
                print("screenshot (%d colours, %.0f%% in the page's "
                      "background %s): %s" % (colours, 100 * share,
                                              background, path))
                return colours, share

    def close(self):
        self._xvfb.terminate()
        self._xvfb.wait()
        self._log.close()
