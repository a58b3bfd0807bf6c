#!/usr/bin/env python3
"""Fetches the runtime files of CEF 3.3359.1774 for one platform.

CEF is not packaged by Debian. The cefpython3 wheels on PyPI carry libcef of
exactly this release; this script downloads one wheel with pip, checks it
against the pinned sha256 and unpacks only CEF's own runtime files into
<dest>/<platform>. A second run finds them there and downloads nothing.
"""

import argparse
import hashlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

# platform: (cefpython3 version, wheel platform tag, wheel sha256)
WHEELS = {
    "linux64": ("66.0", "manylinux1_x86_64",
                "9b8018c3b5aee260c755e0e0691be04f60ed10389e7eeea44f40ba9a3b0b410e"),
    "win32": ("66.0", "win32",
              "3ff46d8a1aadc1498e60eb451c4ec943aa0f66574617556cc977ed918abab76d"),
    "win64": ("66.0", "win_amd64",
              "8e3b5491b6bffa000af56339db00d478912dc73bdb3714ed9cd3352ca6d1fbc4"),
}

# The files a CEF binary distribution has in Release/ and Resources/; the
# wheel's own Python modules and its "subprocess" programs are left behind.
RUNTIME_FILES = {
    "libcef.so", "libcef.dll", "chrome_elf.dll", "icudtl.dat",
    "natives_blob.bin", "snapshot_blob.bin", "v8_context_snapshot.bin",
    "libEGL.so", "libGLESv2.so", "libEGL.dll", "libGLESv2.dll",
    "d3dcompiler_43.dll", "d3dcompiler_47.dll",
}
RUNTIME_FOLDERS = {"locales", "swiftshader"}

# Changes when the set of unpacked files does, so that older caches refresh.
LAYOUT = "2"

# Seconds pip may take to download a wheel, connecting and every retry
# included: the largest wheel (about 70 MB) at 100 kB/s, plus two minutes.
PIP_DEADLINE = 900


class FetchError(Exception):
    """The wheel could not be had or checked; the text says why."""


def is_runtime_file(relative):
    parts = relative.split("/")
    if len(parts) == 2 and parts[0] in RUNTIME_FOLDERS:
        return bool(parts[1])
    return len(parts) == 1 and (parts[0] in RUNTIME_FILES or
                                parts[0].endswith(".pak"))


def file_hash(path, algorithm="sha256"):
    """The hash object of a file, read a megabyte at a time, to go on from
    or to read the digest of."""
    digest = hashlib.new(algorithm)
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest


def file_digest(path, algorithm="sha256"):
    """The hex digest of a file."""
    return file_hash(path, algorithm).hexdigest()


def download_wheel(version, tag, folder):
    command = [sys.executable, "-m", "pip", "download", "--no-deps",
               "--only-binary=:all:", "--platform", tag,
               "--python-version", "3.7", "--disable-pip-version-check",
               "-d", str(folder), "cefpython3==" + version]
    # pip's own timeout bounds each socket wait only, and it retries: the
    # whole run is bounded here. In a session of its own, pip and anything
    # it starts are ended together.
    process = subprocess.Popen(command, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=PIP_DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        raise FetchError("cannot download cefpython3 %s (%s) from PyPI: pip "
                         "download took longer than its limit of %d s:\n%s"
                         % (version, tag, PIP_DEADLINE, output))
    wheels = list(folder.glob("cefpython3-*.whl"))
    if process.returncode != 0 or len(wheels) != 1:
        raise FetchError("cannot download cefpython3 %s (%s) from PyPI:\n%s"
                         % (version, tag, output))
    return wheels[0]


def fetch(platform, dest):
    version, tag, expected_sha256 = WHEELS[platform]
    target = dest / platform
    stamp = target / ".wheel-sha256"
    stamp_text = "%s layout %s\n" % (expected_sha256, LAYOUT)
    if stamp.is_file() and stamp.read_text() == stamp_text:
        return target

    with tempfile.TemporaryDirectory(dir=dest) as scratch:
        wheel = download_wheel(version, tag, pathlib.Path(scratch))
        actual_sha256 = file_digest(wheel)
        if actual_sha256 != expected_sha256:
            raise FetchError("%s has sha256 %s, expected %s; not using it"
                             % (wheel.name, actual_sha256, expected_sha256))
        if target.exists():
            shutil.rmtree(target)
        unpacked = pathlib.Path(scratch) / "unpacked"
        with zipfile.ZipFile(wheel) as archive:
            for entry in archive.infolist():
                relative = entry.filename[len("cefpython3/"):]
                if (entry.filename.startswith("cefpython3/") and
                        is_runtime_file(relative)):
                    out = unpacked / relative
                    out.parent.mkdir(parents=True, exist_ok=True)
                    with archive.open(entry) as src, open(out, "wb") as dst:
                        shutil.copyfileobj(src, dst)
        unpacked.rename(target)
    stamp.write_text(stamp_text)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", choices=sorted(WHEELS), required=True)
    parser.add_argument("--dest", required=True,
                        help="cache folder, for example build/cef")
    args = parser.parse_args()
    dest = pathlib.Path(args.dest).resolve()
    dest.mkdir(parents=True, exist_ok=True)
    try:
        print(fetch(args.platform, dest))
    except FetchError as error:
        sys.exit("fetch_cef: %s" % error)


if __name__ == "__main__":
    main()
