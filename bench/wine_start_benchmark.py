#!/usr/bin/env python3
"""Measures what the process-ID hand-off costs a start of the shipped
executable under 32-bit Wine.

The shipped win32-sdk executable and the baseline built beside it with the
same settings (bench/subprocess_without_handoff_win.cc, which only calls
CefExecuteProcess) start from one folder that `cmake --install` laid out,
on the real libcef.dll, with no CEF switches: CEF then returns -1 at once.
For each case the two run in pairs, the order alternating from pair to
pair, all in one Wine server session that persists, so that the server's
start is paid once and not by whichever runs first. Each start is timed
from the loader's start to its exit. Prints a Markdown table of medians,
what the hand-off adds, and the ratio.

Under Wine the profile functions that read and store the answer are
Wine's, not this project's: the figures are Wine's costs as much as the
executable's.
"""

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] /
                       "scripts"))
import run_benchmarks  # noqa: E402
import wine_env  # noqa: E402

LOADER = "/usr/lib/wine/wine"
PROGRAMS = [("shipped", "subprocess.exe"),
            ("baseline", "subprocess_without_handoff.exe")]



def settings(size, flag):
    """A host file of about |size| bytes ending in [Live], whose two flags
    hold |flag|: the Linux table's "few sections" shape."""
    return (run_benchmarks.settings_of_size(size, flag) +
            ("Start=%s\r\nProcessNew=0\r\n" % flag).encode())


# (case, the settings file's bytes, or None for no file).
CASES = [
    ("none", None),
    ("1 KiB, no flag", settings(1 << 10, "0")),
    ("1 KiB, both flags raised", settings(1 << 10, "1")),
    ("1 MiB, no flag", settings(1 << 20, "0")),
    ("1 MiB, both flags raised", settings(1 << 20, "1")),
]


def timed_start(program, folder, env, log):
    """Seconds from the loader's start to the program's exit."""
    started = time.perf_counter()
    subprocess.run([LOADER, str(program)], cwd=folder, env=env, stdout=log,
                   stderr=subprocess.STDOUT)
    return time.perf_counter() - started


def measure(folder, settings, pairs, env, log):
    """{program name: [seconds]} of |pairs| paired starts; the settings file
    is laid down anew before each start, untimed."""
    target = folder / "Setting" / "Tessarin.ini"
    times = {name: [] for name, _ in PROGRAMS}
    for pair in range(pairs):
        ordered = PROGRAMS if pair % 2 == 0 else PROGRAMS[::-1]
        for name, program in ordered:
            if settings is None:
                target.unlink(missing_ok=True)
            else:
                target.write_bytes(settings)
            times[name].append(timed_start(folder / program, folder, env,
                                           log))
            # A figure for a start that did not answer would measure
            # something else.
            if name == "shipped" and settings and b"Click=1" in settings \
                    and b"Click=0" not in target.read_bytes():
                sys.exit("the shipped executable left the raised flag "
                         "raised in %s" % target)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench-win32-sdk",
                        help="build folder of the bench-win32-sdk preset")
    parser.add_argument("--pairs", type=int, default=101)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = build / "wine-start"
    prefix = build / "wineprefix-win32"
    env = wine_env.environment(prefix, "win32")
    server = wine_env.wineserver(LOADER, "win32")

    # The folder a vendor ships, with the baseline beside the executable.
    if work.exists():
        shutil.rmtree(work)
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(work)],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.copy2(build / "bench" / PROGRAMS[1][1], work)
    (work / "Setting").mkdir()

    with open(build / "wine-start.log", "wb") as log:
        prefix.mkdir(exist_ok=True)
        subprocess.run([server, "-p"], env=env, check=True, stdout=log,
                       stderr=subprocess.STDOUT)
        try:
            subprocess.run([LOADER, "wineboot", "--init"], env=env,
                           stdout=log, stderr=subprocess.STDOUT)
            # A first start of each, untimed: the page cache then holds
            # libcef.dll for both alike.
            for _, program in PROGRAMS:
                timed_start(work / program, work, env, log)
            rows = []
            for case, settings in CASES:
                times = measure(work, settings, args.pairs, env, log)
                shipped = statistics.median(times["shipped"])
                baseline = statistics.median(times["baseline"])
                rows.append("| %s | %.1f | %.1f | %+.1f | %.2f |" % (
                    case, shipped * 1e3, baseline * 1e3,
                    (shipped - baseline) * 1e3, shipped / baseline))
        finally:
            subprocess.run([server, "-k"], env=env, stdout=log,
                           stderr=subprocess.STDOUT)

    print("### The shipped executable under 32-bit Wine: start to exit, "
          "median of %d paired runs (ms)\n" % args.pairs)
    print("| Settings file | Shipped | Baseline | Added | Ratio |")
    print("|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    sys.exit(main())
