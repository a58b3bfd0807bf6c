#!/usr/bin/env python3
"""Starts the executable that `cmake --install` laid out, from its folder,
under Wine on the real libcef.dll beside it, with a raised flag in the
settings file beside it: it must answer with its process ID, lower the
flag, and end with CEF's result for a start that is no secondary process
(255, -1 as Windows reports it to Wine's caller).
"""

import argparse
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] /
                       "scripts"))
import wine_env  # noqa: E402

RAISED = "[Window]\r\nWidth=800\r\n[Live]\r\nClick=1\r\nProcessId=0\r\n"


def value(text, key):
    """|key|'s value in |text|, read plainly: the file is small, and Wine
    writes it in its own layout."""
    for line in text.splitlines():
        name, _, rest = line.partition("=")
        if name.strip().lower() == key.lower():
            return rest.strip()
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--installed", required=True, type=pathlib.Path)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--winearch", required=True)
    args = parser.parse_args()
    settings = args.installed / "Setting" / "Tessarin.ini"
    settings.parent.mkdir(exist_ok=True)
    settings.write_bytes(RAISED.encode())
    env = wine_env.environment(args.wineprefix, args.winearch)
    run = subprocess.run([args.wine, str(args.installed / "subprocess.exe")],
                         cwd=str(args.installed), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=300)
    text = settings.read_bytes().decode(errors="replace")
    print("exit status %d; settings file after: %s" % (
        run.returncode, " | ".join(text.splitlines())))
    failures = []
    if run.returncode != 255:
        failures.append("the exit status is %d, not CEF's 255" %
                        run.returncode)
    process_id = value(text, "ProcessId") or ""
    if not process_id.isdigit() or process_id == "0":
        failures.append("ProcessId=%r is no answer" % process_id)
    if value(text, "Click") != "0":
        failures.append("Click was not lowered")
    if value(text, "Width") != "800":
        failures.append("the host's Width was not kept")
    for failure in failures:
        print("FAIL: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
