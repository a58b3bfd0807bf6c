"""How the project's Python scripts and tests run Windows programs under
Wine: one environment and one rule for finding the server.
tests/test_support/wine.cc follows the same rules for the C++ tests.

As a command, for shell scripts: wine_env.py PREFIX ARCH COMMAND...
runs COMMAND in that environment.
"""

import os
import pathlib
import sys


def environment(prefix, arch, base=None):
    """|base| (by default this process's environment) set up for Wine.

    No Mono or Gecko installer dialogs and no debug chatter. A program that
    crashes ends at once instead of starting Wine's debugger, which can hold
    a run for minutes. Wine names Unix
    files in the locale's character set: a UTF-8 one gives Windows programs
    every file name, as Windows itself does. A 32-bit prefix ("win32") runs
    only 32-bit programs, as 32-bit Windows does.
    """
    return dict(os.environ if base is None else base,
                WINEPREFIX=str(prefix), WINEARCH=arch, WINEDEBUG="-all",
                LANG="C.UTF-8", LC_ALL="C.UTF-8",
                WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")


def wineserver(loader, arch):
    """The server beside |loader| for prefixes of |arch|."""
    return str(pathlib.Path(loader).parent /
               ("wineserver32" if arch == "win32" else "wineserver64"))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: wine_env.py PREFIX ARCH COMMAND...")
    os.execvpe(sys.argv[3], sys.argv[3:],
               environment(os.path.abspath(sys.argv[1]), sys.argv[2]))
