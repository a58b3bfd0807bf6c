#!/usr/bin/env python3
"""Measures what the process-ID hand-off costs a sub-process start.

Prints, as Markdown tables with medians and ratios against baselines
measured side by side:
  1. start-to-exit time of the Linux executable against the same executable
     without the hand-off (both with the stand-in libcef, which returns at
     once), for settings files of 1 KiB to 16 MiB in three shapes (a few
     sections of many keys, many small sections, one section of many
     keys), with no flag raised and with one raised, and the instructions
     executed beside a start that finds no settings file;
  2. the profile module against the physical floor (Google Benchmark);
  3. the executables' sizes (the shipped win32-sdk one's too, with
     --shipped) and the peak resident memory of one start.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

SIZES = [(1 << 10, "1 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"),
         (16 << 20, "16 MiB")]


def settings_of_size(size, click, shape="few sections"):
    """A host file of about |size| bytes with [Live] last (the worst case
    for a read) or, for "one section", first with its keys last."""
    if shape == "one section":
        lines = ["[Live]\r\n"]
        line_format = "Key%06d=value\r\n"
    elif shape == "many sections":
        # A header every ~75 bytes: two keys and a blank line per section.
        lines = []
        line_format = ("[Section%06d]\r\nFirstValue=a value the host keeps\r\n"
                       "Second=another one\r\n\r\n")
    else:
        lines = ["; host settings\r\n[Window]\r\n"]
        line_format = "Key%06d=a value of the kind a host stores\r\n"
    total = sum(len(line) for line in lines)
    i = 0
    while total < size:
        line = line_format % i
        lines.append(line)
        total += len(line)
        i += 1
    if shape == "one section":
        lines.append("Click=%s\r\nProcessId=0\r\n" % click)
    else:
        lines.append("[Live]\r\nClick=%s\r\nProcessId=0\r\n" % click)
    return "".join(lines).encode()


def make_installation(folder, build, settings):
    if folder.exists():
        shutil.rmtree(folder)
    (folder / "Setting").mkdir(parents=True)
    shutil.copy(build / "subprocess" / "subprocess", folder)
    shutil.copy(build / "bench" / "subprocess_without_handoff", folder)
    shutil.copy(build / "tests" / "libcef.so", folder)
    # The stand-in returns at once and copies nothing.
    (folder / "stub_cef.cfg").write_text("exit_code=0\nsnapshot_settings=0\n")
    (folder / "template.ini").write_bytes(settings)
    (folder / "Setting" / "Tessarin.ini").write_bytes(settings)


def hyperfine(folder, runs, raised, rounds=4):
    """Median start-to-exit times with and without the hand-off. The runs
    are split into rounds that alternate which command goes first, so that
    a drift of the machine's speed falls on both alike."""
    # A raised flag is lowered by each run, so each run starts from a fresh
    # copy; the copy is not timed.
    prepare = (["--prepare", "cp %s %s" % (folder / "template.ini",
                                           folder / "Setting" / "Tessarin.ini")]
               if raised else [])
    commands = [("with hand-off", folder / "subprocess"),
                ("without", folder / "subprocess_without_handoff")]
    times = {"with hand-off": [], "without": []}
    result = folder / "hyperfine.json"
    for round_index in range(rounds):
        ordered = commands if round_index % 2 == 0 else commands[::-1]
        named = []
        for name, program in ordered:
            named += ["-n", name, str(program)]
        subprocess.run(
            ["hyperfine", "-N", "--style", "none", "--warmup", "10",
             "--runs", str(max(10, runs // rounds))] + prepare +
            ["--export-json", str(result)] + named,
            check=True, stdout=subprocess.DEVNULL)
        for entry in json.loads(result.read_text())["results"]:
            times[entry["command"]] += entry["times"]
    return (statistics.median(times["with hand-off"]),
            statistics.median(times["without"]))


def peak_rss_kib(build, program):
    output = subprocess.run([str(build / "bench" / "peak_rss"), program],
                            check=True, stdout=subprocess.PIPE, text=True)
    return int(output.stdout)


def instructions(program):
    """Instructions executed in user space, counted by callgrind: the same
    figure run after run, unlike times."""
    if not shutil.which("valgrind"):
        return None
    output = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True).stderr
    for line in output.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    return None


SHAPES = ["few sections", "many sections", "one section"]


def startup_table(build, work, runs):
    rows = []
    memory = []
    # The floor for the instruction counts: a start that finds no file.
    folder = work / "no-settings"
    make_installation(folder, build, b"")
    (folder / "Setting" / "Tessarin.ini").unlink()
    no_settings = instructions(str(folder / "subprocess"))
    for shape in SHAPES:
        for size, label in SIZES:
            cases = (("0", "no flag"), ("1", "flag raised"))
            if shape != "few sections":
                # The other shapes differ in how a file is read.
                if size > (1 << 20):
                    continue
                cases = cases[:1]
            for click, case in cases:
                rows.append(startup_row(build, work, runs, shape, size, label,
                                        click, case, no_settings, memory))
    print("### Start-up: start to exit, median of %d runs (ms), and "
          "instructions executed (callgrind)\n" % runs)
    print("A start that finds no settings file executes %s instructions.\n"
          % (no_settings or "-"))
    print("| Shape | Settings file | Case | With hand-off | Without | Added "
          "| Ratio | Instructions with | Without | Ratio | Against no file |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    return memory


def startup_row(build, work, runs, shape, size, label, click, case,
                no_settings, memory):
    folder = work / ("%s-%d-%s" % (shape.replace(" ", "-"), size, click))
    make_installation(folder, build, settings_of_size(size, click, shape))
    count = runs if size <= (1 << 20) else max(30, runs // 5)
    with_handoff, without = hyperfine(folder, count, click == "1")
    shutil.copy(folder / "template.ini", folder / "Setting" / "Tessarin.ini")
    counted_with = instructions(str(folder / "subprocess"))
    shutil.copy(folder / "template.ini", folder / "Setting" / "Tessarin.ini")
    counted_without = instructions(str(folder / "subprocess_without_handoff"))
    counts = ("| %d | %d | %.3f | %.3f" % (
        counted_with, counted_without, counted_with / counted_without,
        counted_with / no_settings)
        if counted_with and counted_without and no_settings
        else "| - | - | - | -")
    shutil.copy(folder / "template.ini", folder / "Setting" / "Tessarin.ini")
    memory.append("| %s | %s | %s | %d | %d |" % (
        shape, label, case, peak_rss_kib(build, str(folder / "subprocess")),
        peak_rss_kib(build, str(folder / "subprocess_without_handoff"))))
    return "| %s | %s | %s | %.3f | %.3f | %+.3f | %.3f %s |" % (
        shape, label, case, with_handoff * 1e3, without * 1e3,
        (with_handoff - without) * 1e3, with_handoff / without, counts)


def profile_table(build, work):
    result = work / "profile_benchmark.json"
    env = dict(os.environ, BENCHMARK_TMPDIR=str(work))
    subprocess.run(
        [str(build / "bench" / "profile_benchmark"),
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
         "--benchmark_min_time=0.2", "--benchmark_format=json",
         "--benchmark_out=%s" % result, "--benchmark_out_format=json"],
        check=True, stdout=subprocess.DEVNULL, env=env)
    medians = {}
    for entry in json.loads(result.read_text())["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            name, size = entry["run_name"].split("/")
            medians[(name, int(size))] = entry["real_time"]  # ns
    pairs = [
        ("Read a value, in memory", "BM_ReadValueInMemory",
         "BM_LineBreakPassInMemory", "memchr pass over the line breaks"),
        ("Read a value from the file", "BM_ReadProfileString",
         "BM_ReadFileAndLineBreakPass", "read the file, memchr pass"),
        ("Write a value (in place)", "BM_WriteProfileString",
         "BM_ReadAndRewriteLastLine",
         "open, read the file, rewrite its last line"),
    ]
    print("\n### Profile module against the physical floor, median (µs)\n")
    print("| Operation | Size | Module | Floor | Ratio | Floor is |")
    print("|---|---|---|---|---|---|")
    for title, name, floor, floor_is in pairs:
        for size, label in SIZES:
            ours = medians[(name, size)] / 1e3
            base = medians[(floor, size)] / 1e3
            print("| %s | %s | %.2f | %.2f | %.2f | %s |" % (
                title, label, ours, base, ours / base, floor_is))


def footprint_table(build, win32, shipped, memory):
    print("\n### Footprint\n")
    print("| Executable | Size (bytes) |")
    print("|---|---|")
    if shipped and shipped.exists():
        print("| win32-sdk `subprocess.exe` (the shipped executable) | %d |"
              % shipped.stat().st_size)
    minimal = win32 / "subprocess" / "subprocess.exe"
    if minimal.exists():
        print("| win32 `subprocess.exe` (the minimal route's build, preset "
              "`win32`) | %d |" % minimal.stat().st_size)
    linux = build / "subprocess" / "subprocess"
    stripped = build / "subprocess-stripped"
    subprocess.run(["strip", "-o", str(stripped), str(linux)], check=True)
    print("| Linux `subprocess` | %d (stripped %d) |"
          % (linux.stat().st_size, stripped.stat().st_size))
    print("\nPeak resident memory of one start (KiB):\n")
    print("| Shape | Settings file | Case | With hand-off | Without |")
    print("|---|---|---|---|---|")
    print("\n".join(memory))


def timed_starts(folder, count):
    """Starts |count| sub-processes at once from the installation |folder|
    and returns the seconds until the last of them has exited."""
    started = time.perf_counter()
    children = [subprocess.Popen([str(folder / "subprocess")])
                for _ in range(count)]
    for child in children:
        child.wait()
    return time.perf_counter() - started


def handoff_wait_table(build, work, runs=101):
    """What a raised flag costs a start: alone, with the host holding its
    file open for writing (the flag then stays raised, and the start pays
    the writes' deadline), and with six siblings started at once."""
    folder = work / "wait"
    settings = settings_of_size(1024, "1")
    make_installation(folder, build, settings)
    target = folder / "Setting" / "Tessarin.ini"
    rows = []
    for label, count, held in (("raised, alone", 1, False),
                               ("raised, the host holds its file open", 1,
                                True),
                               ("raised, six siblings at once (the last to "
                                "exit)", 6, False)):
        times = []
        for _ in range(runs):
            target.write_bytes(settings)
            holder = open(target, "r+b") if held else None
            try:
                times.append(timed_starts(folder, count))
            finally:
                if holder:
                    holder.close()
        rows.append("| %s | %.3f | %.3f |" % (
            label, statistics.median(times) * 1e3, max(times) * 1e3))
    print("\n### A raised flag's wait, start to exit (ms, %d runs)\n" % runs)
    print("| Case | Median | Largest |")
    print("|---|---|---|")
    print("\n".join(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--win32", default="build/win32")
    parser.add_argument("--shipped", type=pathlib.Path,
                        help="the shipped win32-sdk executable, whose size "
                             "the footprint table shows")
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = build / "bench-work"
    work.mkdir(exist_ok=True)

    memory = startup_table(build, work, args.runs)
    profile_table(build, work)
    handoff_wait_table(build, work)
    subprocess.run([str(build / "bench" / "lease_span_benchmark"),
                    "--stopped-writer"],
                   check=True, env=dict(os.environ, BENCHMARK_TMPDIR=str(work)))
    footprint_table(build, pathlib.Path(args.win32).resolve(), args.shipped,
                    memory)


if __name__ == "__main__":
    sys.exit(main())
