#!/usr/bin/env python3
"""Measures how often a host's write is lost when it lands while a Windows
build of the sub-process answers a request under Wine.

Under Wine the profile functions that store the answer are Wine's, not this
project's, so the figure is measured here rather than held to by a test.
Each round raises "Click", starts the executable (with the stand-in libcef,
which returns at once) and, at a random moment within one start's span,
writes the whole file in place with "Start" raised, as a host using the
Windows profile functions does. Afterwards "Start" is still raised,
answered, or lost. Prints the counts.
"""

import argparse
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] /
                       "scripts"))
import wine_env  # noqa: E402

ORIGINAL = b"[Live]\r\nClick=1\r\nProcessId=0\r\nStart=0\r\nProcessNew=0\r\n"


def values_of(data):
    values = {}
    for line in data.decode(errors="replace").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip()] = value.strip()
    return values


def host_raises_start(settings):
    text = settings.read_bytes()
    if b"Start=0" not in text:
        return
    with open(settings, "r+b") as file:
        file.write(text.replace(b"Start=0", b"Start=1", 1))
        file.truncate()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True,
                        help="build folder of the win32 or win64 preset")
    parser.add_argument("--winearch", choices=["win32", "win64"],
                        default="win32")
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    loader = "/usr/lib/wine/wine" if args.winearch == "win32" else \
        "/usr/lib/wine/wine64"
    server = wine_env.wineserver(loader, args.winearch)
    prefix = build / ("bench-wineprefix-" + args.winearch)
    env = wine_env.environment(prefix, args.winearch)
    work = pathlib.Path(tempfile.mkdtemp(prefix="host-race-"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        shutil.copy2(build / "subprocess" / "subprocess.exe", work)
        shutil.copy2(build / "tests" / "libcef.dll", work)
        (work / "stub_cef.cfg").write_text("snapshot_settings=0\n")
        (work / "Setting").mkdir()
        settings = work / "Setting" / "Tessarin.ini"
        prefix.mkdir(exist_ok=True)
        subprocess.run([server, "-p"], env=env, check=True, **quiet)
        subprocess.run([loader, "wineboot", "--init"], env=env, **quiet)

        def start():
            return subprocess.Popen([loader, str(work / "subprocess.exe")],
                                    cwd=work, env=env, **quiet)

        # One undisturbed start gives the span over which the host's writes
        # are spread.
        settings.write_bytes(ORIGINAL)
        began = time.monotonic()
        start().wait()
        span = time.monotonic() - began

        generator = random.Random(20261216)
        lost = answered = still_raised = 0
        for _ in range(args.rounds):
            settings.write_bytes(ORIGINAL)
            child = start()
            time.sleep(generator.uniform(0, span))
            host_raises_start(settings)
            child.wait()
            values = values_of(settings.read_bytes())
            if values.get("Start") == "1":
                still_raised += 1
            elif values.get("Start") == "0" and \
                    values.get("ProcessNew", "0") not in ("0", ""):
                answered += 1
            else:
                lost += 1
        print("host writes during an answer under %s Wine (%s): %d rounds "
              "over a %.0f ms start, lost %d (%.1f per 1,000), answered %d, "
              "still raised %d" % (
                  "32-bit" if args.winearch == "win32" else "64-bit",
                  build.name, args.rounds, span * 1000, lost,
                  1000.0 * lost / args.rounds, answered, still_raised))
    finally:
        subprocess.run([server, "-k"], env=env, **quiet)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
