"""Reading a screenshot: what text OCR finds in it, and whether that text
holds the page's heading.

A screenshot is judged by what a person would read in it, not by its
colours: a page whose lines are drawn over each other still has the
page's colours, but no reader (and no OCR) makes its heading out. The
reader is Debian's tesseract-ocr with its English model.
"""

import os
import re
import subprocess

import pages


def read_text(path):
    """The text that tesseract reads in the image at |path|. Fails when
    tesseract cannot run."""
    # One thread: the tests run beside each other on a few cores, and a
    # single screen is read in well under a second.
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    return subprocess.run(["tesseract", str(path), "-"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, check=True).stdout


def _words(text):
    """|text| as one line: a word that a line's end breaks after its hyphen
    is joined again, and every run of white space is one blank."""
    text = re.sub(r"-\s*\n\s*", "-", text)
    return " ".join(text.split())


def shows_heading(text, heading=pages.HEADING):
    """Whether |text|, as OCR read it, holds |heading| word for word."""
    return _words(heading) in _words(text)
