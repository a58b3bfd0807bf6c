#!/usr/bin/env python3
"""Lays a Windows build of the sdk route out with `cmake --install`, as a
vendor does, and checks the layout: the executable at the top, beside
CEF's runtime as the host's CEF files lie (libcef.dll, chrome_elf.dll, the
.pak files, icudtl.dat, the snapshot blobs, locales/), every one a real
file, and none of the files only a build needs.
"""

import argparse
import pathlib
import shutil
import subprocess
import sys

RUNTIME = ["subprocess.exe", "libcef.dll", "chrome_elf.dll", "cef.pak",
           "cef_100_percent.pak", "cef_200_percent.pak",
           "cef_extensions.pak", "devtools_resources.pak", "icudtl.dat",
           "natives_blob.bin", "snapshot_blob.bin",
           "v8_context_snapshot.bin", "locales/en-US.pak"]
BUILD_ONLY = ["libcef.lib", "libcef.def", "include", "libcef_dll", "cmake",
              "CMakeLists.txt"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--prefix", required=True, type=pathlib.Path)
    args = parser.parse_args()
    # The prefix is this test's own: made anew each run.
    if args.prefix.exists():
        shutil.rmtree(args.prefix)
    subprocess.run(["cmake", "--install", str(args.build), "--prefix",
                    str(args.prefix)], check=True, stdout=subprocess.DEVNULL)
    failures = []
    for name in RUNTIME:
        path = args.prefix / name
        if path.is_symlink() or not path.is_file():
            failures.append("%s is not a real file in the layout" % name)
    for name in BUILD_ONLY:
        if (args.prefix / name).exists():
            failures.append("%s, which only a build needs, was laid out" %
                            name)
    links = [str(path.relative_to(args.prefix))
             for path in args.prefix.rglob("*") if path.is_symlink()]
    if links:
        failures.append("links in the layout: %s" % ", ".join(links[:5]))
    for failure in failures:
        print("FAIL: %s" % failure)
    print("laid out %d files in %s" % (
        sum(1 for path in args.prefix.rglob("*") if path.is_file()),
        args.prefix))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
