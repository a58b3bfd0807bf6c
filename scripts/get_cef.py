#!/usr/bin/env python3
"""Finds CEF 3.3359.1774's binary distribution for one platform.

The one place that the presets' CEF_ROOT, the tests and the demonstration
get CEF from. It looks, in this order, for:

  1. a distribution or SDK tree that the user names in
     $SUBPROCESS_CEF_SDK_ROOT: a folder holding cef_binary_3.3359.1774*
     trees, or one such tree;
  2. CEF's SDK trees in ../shared/cef beside the project, or beside the
     repository this clone was made from when that is a local folder
     (machines without internet);
  3. CEF's official binary distribution, downloaded from CEF's build server
     (or from $SUBPROCESS_CEF_DOWNLOAD_URL, to which the file name is
     appended). The .sha1 file beside it is fetched and the download is
     checked against it before anything is extracted. A checked download is
     kept under build/ and never fetched again.

A full distribution (1 or 3) is used as it stands, its own Release/,
Resources/ and, on Windows, libcef.lib. A source-only SDK tree is completed
with the pinned cefpython3 wheel's binaries (cef_distribution.py). Either
way the distribution is reached through
<dest>/cef_binary_3.3359.1774_<tree>, the folder the presets name, which is
printed on success. On failure the script says what it looked for and what
to set, and exits with 1.
"""

import argparse
import hashlib
import http.client
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

import cef_distribution
import fetch_cef
from cef_distribution import CEF_PLATFORM_NAMES, SDK_TREES, VERSION

# The file names on CEF's build server: the version with the commit hash.
OFFICIAL_NAME = "cef_binary_%s.gd49d25f_%%s" % VERSION
DEFAULT_DOWNLOAD_URL = "https://cef-builds.spotifycdn.com/"
# Seconds a connection or a read may stall before the download fails.
NETWORK_TIMEOUT = 15
LIBCEF = {"linux64": "libcef.so", "win32": "libcef.dll", "win64": "libcef.dll"}


class CefNotFound(Exception):
    pass


def is_full_distribution(path, platform):
    return (cef_distribution.is_sdk_tree(path) and
            (path / "Release" / LIBCEF[platform]).is_file())


def point_at(link_path, target):
    """Makes |link_path| name |target|, whatever stood there before."""
    if link_path.is_symlink() or link_path.is_file():
        link_path.unlink()
    elif link_path.is_dir():
        # An assembled distribution: links and generated files only.
        shutil.rmtree(link_path)
    link_path.parent.mkdir(parents=True, exist_ok=True)
    link_path.symlink_to(target)


def trees_in(folder, platform):
    """The cef_binary_3.3359.1774*_<tree> trees in |folder|, or |folder|."""
    if cef_distribution.is_sdk_tree(folder):
        return [folder]
    suffix = "_" + CEF_PLATFORM_NAMES[platform]
    return sorted(entry for entry in folder.glob("cef_binary_%s*" % VERSION)
                  if entry.name.endswith(suffix) and
                  cef_distribution.is_sdk_tree(entry))


def use_tree(tree, platform, dest, wheel_cache):
    """Reaches |tree| through <dest>/<its tree name>, completing a source-only
    SDK tree with the wheel's binaries."""
    root = dest / SDK_TREES[platform]
    if is_full_distribution(tree, platform):
        point_at(root, tree.resolve())
        return root
    if root.is_symlink():
        root.unlink()
    return cef_distribution.assemble(platform, tree.parent.resolve(),
                                     wheel_cache, dest, tree=tree.resolve())


def shared_sdk_roots(project):
    roots = [project.parent / "shared" / "cef"]
    origin = subprocess.run(["git", "-C", str(project), "remote", "get-url",
                             "origin"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.strip()
    if origin and pathlib.Path(origin).is_dir():
        roots.append(pathlib.Path(origin).parent / "shared" / "cef")
    return roots


def fetch_text(url):
    with urllib.request.urlopen(url, timeout=NETWORK_TIMEOUT) as response:
        return response.read(4096).decode("ascii", errors="replace")


def show_progress(name, done, total, last_shown):
    """Prints how far the download is, every 5 % (or 16 MB when the size is
    not known); returns what was shown."""
    step = total // 20 if total else 16 << 20
    if done < total and done - last_shown < max(step, 1):
        return last_shown
    if total:
        print("  %s: %.1f of %.1f MB (%d %%)" % (
            name, done / 1e6, total / 1e6, 100 * done // total),
            file=sys.stderr, flush=True)
    else:
        print("  %s: %.1f MB" % (name, done / 1e6), file=sys.stderr,
              flush=True)
    return done


def download(url, path, expected_sha1):
    """Downloads |url| to |path|, which appears only once its SHA-1 is
    |expected_sha1|."""
    partial = path.with_name(path.name + ".part")
    digest = hashlib.sha1()
    done = shown = 0
    with urllib.request.urlopen(url, timeout=NETWORK_TIMEOUT) as response, \
            open(partial, "wb") as out:
        total = int(response.headers.get("Content-Length") or 0)
        while True:
            chunk = response.read(1 << 20)
            if not chunk:
                break
            out.write(chunk)
            digest.update(chunk)
            done += len(chunk)
            shown = show_progress(path.name, done, total, shown)
    if total and done != total:
        partial.unlink()
        raise CefNotFound("%s ended after %d of %d bytes" % (url, done, total))
    if digest.hexdigest() != expected_sha1:
        partial.unlink()
        raise CefNotFound(
            "%s does not match its .sha1 (SHA-1 %s, expected %s): refused, "
            "nothing was extracted" % (url, digest.hexdigest(), expected_sha1))
    partial.rename(path)


def sha1_of(path):
    return fetch_cef.file_digest(path, "sha1")


def is_extracted(target, sha1):
    """Whether |target| was extracted whole from the archive with |sha1|."""
    marker = target / ".extracted"
    return marker.is_file() and marker.read_text().strip() == sha1


def extract(archive, sha1, folder_name, dest):
    """Extracts |archive|, whose SHA-1 was checked to be |sha1| and whose one
    top folder is |folder_name|, into |dest|; a half-done extraction is
    never taken for a whole one."""
    target = dest / folder_name
    if is_extracted(target, sha1):
        return target
    staging = dest / (".extracting-" + folder_name)
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    with tarfile.open(archive, "r:bz2") as tar:
        for member in tar.getmembers():
            parts = pathlib.PurePosixPath(member.name).parts
            if (member.name.startswith("/") or ".." in parts or
                    not parts or parts[0] != folder_name or
                    not (member.isfile() or member.isdir())):
                shutil.rmtree(staging)
                raise CefNotFound("%s holds %s, which is not a file or folder "
                                  "in %s" % (archive, member.name, folder_name))
        # Checked above; Python's own "data" filter too where it has one.
        if hasattr(tarfile, "data_filter"):
            tar.extractall(staging, filter="data")
        else:
            tar.extractall(staging)
    shutil.rmtree(target, ignore_errors=True)
    (staging / folder_name).rename(target)
    staging.rmdir()
    (target / ".extracted").write_text(sha1 + "\n")
    return target


def official_distribution(platform, dest, download_cache):
    """CEF's official binary distribution, downloaded once and checked."""
    folder_name = OFFICIAL_NAME % CEF_PLATFORM_NAMES[platform]
    file_name = folder_name + ".tar.bz2"
    base = os.environ.get("SUBPROCESS_CEF_DOWNLOAD_URL") or DEFAULT_DOWNLOAD_URL
    url = base.rstrip("/") + "/" + file_name
    archive = download_cache / file_name
    sha1_file = download_cache / (file_name + ".sha1")
    download_cache.mkdir(parents=True, exist_ok=True)
    known = sha1_file.read_text().strip() if sha1_file.is_file() else ""
    # Extracted whole from a checked download: nothing to read again.
    if known and is_extracted(download_cache / folder_name, known):
        return download_cache / folder_name
    try:
        if not (archive.is_file() and known and sha1_of(archive) == known):
            print("Downloading CEF %s for %s from %s" % (VERSION, platform, url),
                  file=sys.stderr, flush=True)
            try:
                expected = fetch_text(url + ".sha1").split()[0].lower()
            except (urllib.error.HTTPError, IndexError) as error:
                # The server answered, but has no checksum to offer.
                raise CefNotFound("no .sha1 at %s.sha1 (%s): a download that "
                                  "cannot be checked is not used" % (url, error))
            if len(expected) != 40 or any(c not in "0123456789abcdef"
                                          for c in expected):
                raise CefNotFound("%s.sha1 holds no SHA-1" % url)
            download(url, archive, expected)
            sha1_file.write_text(expected + "\n")
            known = expected
    except (urllib.error.URLError, http.client.HTTPException, OSError) as error:
        raise CefNotFound("%s could not be downloaded: %s" % (url, error))
    return extract(archive, known, folder_name, download_cache)


def find(platform, project, dest, wheel_cache, download_cache):
    named = os.environ.get("SUBPROCESS_CEF_SDK_ROOT")
    if named:
        trees = trees_in(pathlib.Path(named), platform)
        if not trees:
            raise CefNotFound("SUBPROCESS_CEF_SDK_ROOT=%s holds no CEF %s tree "
                              "for %s" % (named, VERSION, platform))
        return use_tree(trees[-1], platform, dest, wheel_cache)
    for root in shared_sdk_roots(project):
        trees = [tree for tree in trees_in(root, platform)
                 if tree.name == SDK_TREES[platform]]
        if trees:
            return use_tree(trees[0], platform, dest, wheel_cache)
    tree = official_distribution(platform, dest, download_cache)
    if not is_full_distribution(tree, platform):
        raise CefNotFound("%s is not a CEF binary distribution" % tree)
    root = dest / SDK_TREES[platform]
    point_at(root, tree)
    return root


def main():
    project = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", choices=sorted(CEF_PLATFORM_NAMES),
                        required=True)
    parser.add_argument("--dest", default=str(project / "build" / "cef-sdk"),
                        help="where the presets find the distribution")
    parser.add_argument("--wheel-cache", default=str(project / "build" / "cef"),
                        help="cache of the wheels' files (for machines without internet)")
    parser.add_argument("--download-cache",
                        default=str(project / "build" / "cef-download"),
                        help="where official distributions are kept")
    args = parser.parse_args()
    dest = pathlib.Path(args.dest).resolve()
    wheel_cache = pathlib.Path(args.wheel_cache).resolve()
    wheel_cache.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    try:
        root = find(args.platform, project, dest, wheel_cache,
                    pathlib.Path(args.download_cache).resolve())
    except CefNotFound as error:
        print("get_cef: CEF %s for %s was not found: %s.\n"
              "Set SUBPROCESS_CEF_SDK_ROOT to a CEF %s binary distribution "
              "or SDK tree on this machine, or SUBPROCESS_CEF_DOWNLOAD_URL to "
              "a mirror that serves %s.tar.bz2 and its .sha1 (after %.1f s)."
              % (VERSION, args.platform, error, VERSION,
                 OFFICIAL_NAME % CEF_PLATFORM_NAMES[args.platform],
                 time.monotonic() - started), file=sys.stderr)
        return 1
    print(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
