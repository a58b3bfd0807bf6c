"""Tests screenshot.py on images drawn with ImageMagick: a heading drawn
as the browser draws it reads, and the faults a screenshot can show do
not: lines drawn over each other, as under Wine with a font that has no
line height, and a window that shows nothing."""

import pathlib
import subprocess
import tempfile
import unittest

import pages
import screenshot

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
BACKGROUND = "#f4f0e6"

# (name, the heading's lines as (text, baseline y), whether OCR must read
# the heading).
CASES = [
    ("one line", [(pages.HEADING, 80)], True),
    # The window is narrower than the heading: the browser breaks it after
    # a hyphen.
    ("broken after a hyphen",
     [("Tessarin sub-process end-to-", 80), ("end page", 150)], True),
    ("second line over the first",
     [("Tessarin sub-process end-to-", 80), ("end page", 80)], False),
    ("blank window", [], False),
]


def draw(path, lines):
    """Draws |lines| in 44-point bold on the page's background."""
    command = ["convert", "-size", "1280x600", "xc:" + BACKGROUND,
               "-font", FONT, "-pointsize", "44", "-fill", "black"]
    for text, baseline in lines:
        command += ["-annotate", "+12+%d" % baseline, text]
    subprocess.run(command + [str(path)], check=True)


class ShowsHeadingTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, lines, readable in CASES:
                with self.subTest(name):
                    path = pathlib.Path(folder) / "screen.png"
                    draw(path, lines)
                    text = screenshot.read_text(path)
                    self.assertEqual(screenshot.shows_heading(text), readable,
                                     "OCR read: %r" % text)


if __name__ == "__main__":
    unittest.main()
