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

import screenshot


def _lock_holder(lock):
    try:
        return int(lock.read_text().strip())
    except (OSError, ValueError):
        return None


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

    def screenshot(self, path, limit=20):
        """Saves the screen to |path| once the page's heading reads in it,
        and returns the text OCR read there (screenshot.py). The title comes
        before the first paint, which on a busy machine can take seconds:
        the screen is taken again each second until the heading reads, for
        up to |limit| seconds; then the last one stays, whatever it shows."""
        deadline = time.monotonic() + limit
        while True:
            time.sleep(1)
            subprocess.run(["import", "-window", "root", path],
                           env=self.env(os.environ), check=True)
            text = screenshot.read_text(path)
            if screenshot.shows_heading(text) or time.monotonic() > deadline:
                print("screenshot: %s" % path)
                return text

    def close(self):
        self._xvfb.terminate()
        self._xvfb.wait()
        self._log.close()
