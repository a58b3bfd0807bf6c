#!/usr/bin/env python3
"""Finds CEF 3.3359.1774's binary distribution for one platform.

The one place that the presets' CEF_ROOT, the tests and the demonstration
get CEF from: a distribution the user names, CEF's SDK trees beside the
project completed with the pinned wheels' binaries (cef_distribution.py),
or CEF's official distribution, downloaded within bounds
(bounded_download.py), checked against its .sha1 and unpacked here.
The distribution is reached through <dest>/cef_binary_3.3359.1774_<tree>,
the folder the presets name, which is printed on success.

docs/getting-cef.md is the home of the rules: the order of the search,
which tree counts for a platform, what the script removes or replaces
(only what it made), and every deadline of a download. On failure the
script says what it wanted, from where, why it failed and what to set,
and exits with 1.
"""

import argparse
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

import bounded_download
import cef_distribution
import pe_image
from bounded_download import download, fetch_sha1_text, sha1_of
from cef_distribution import CEF_PLATFORM_NAMES, SDK_TREES, VERSION

# The file names on CEF's build server: the version with the commit hash.
OFFICIAL_NAME = "cef_binary_%s.gd49d25f_%%s" % VERSION
DEFAULT_DOWNLOAD_URL = "https://cef-builds.spotifycdn.com/"
LIBCEF = {"linux64": "libcef.so", "win32": "libcef.dll", "win64": "libcef.dll"}
# The machine field of a Windows libcef.dll's PE header, per platform.
PE_MACHINES = {"win32": 0x14C, "win64": 0x8664}
# Beside a link this script made at <dest>/<tree>: ".<tree>" + this,
# holding the link's target.
LINK_MARK = ".made-by-get_cef"
# In a folder this script extracted into its download cache: the SHA-1 of
# the archive it came from; in a staging folder it made: nothing.
EXTRACTED_MARK = ".extracted"
STAGING_MARK = ".made-by-get_cef"


class CefNotFound(Exception):
    pass


def is_full_distribution(path, platform):
    return (cef_distribution.is_sdk_tree(path) and
            (path / "Release" / LIBCEF[platform]).is_file())


def tree_platform(path):
    """The platform a CEF tree is for, from its name (..._linux64,
    ..._windows32, ..._windows64) or else its contents (the platform's
    include/internal/cef_types_<os>.h and its libcef); None when neither
    says."""
    for platform, name in CEF_PLATFORM_NAMES.items():
        if path.name.endswith("_" + name):
            return platform
    types = path / "include" / "internal"
    if (types / "cef_types_linux.h").is_file():
        libcef = path / "Release" / "libcef.so"
        # ELF class 2: a 64-bit library.
        if libcef.is_file() and libcef.read_bytes()[:5] == b"\x7fELF\x02":
            return "linux64"
    if (types / "cef_types_win.h").is_file():
        libcef = path / "Release" / "libcef.dll"
        try:
            machine = pe_image.PeImage(libcef).machine
        except Exception:  # A missing or foreign file says nothing.
            return None
        for platform, value in PE_MACHINES.items():
            if machine == value:
                return platform
    return None


def trees_in(folder, platform):
    """The CEF 3.3359.1774 trees for |platform| in |folder| (or |folder|
    itself when it is one), full distributions first."""
    if cef_distribution.is_sdk_tree(folder):
        found = tree_platform(folder)
        if found != platform:
            raise CefNotFound(
                "%s is a CEF tree for %s, not for %s, which was asked for"
                % (folder, found or "a platform it does not say", platform))
        return [folder]
    trees = [entry for entry in folder.glob("cef_binary_%s*" % VERSION)
             if cef_distribution.is_sdk_tree(entry) and
             tree_platform(entry) == platform]
    return sorted(trees, key=lambda tree: (
        not is_full_distribution(tree, platform), tree.name))


def link_mark(link_path):
    return link_path.with_name("." + link_path.name + LINK_MARK)


def made_here(path):
    """Whether this script made |path|: an assembled tree, or a link it
    marked, and that still points where the mark says: a link the user
    pointed elsewhere since is the user's."""
    if path.is_symlink():
        mark = link_mark(path)
        return (mark.is_file() and
                mark.read_text().strip() == os.readlink(path))
    return cef_distribution.is_assembled(path)


def users_own(root, platform):
    """What the user put at the preset path |root|, when it is usable: a
    distribution for |platform| that this script did not make. None when
    nothing is there or it was made here; stops when it cannot be used."""
    if not os.path.lexists(root) or made_here(root):
        return None
    if (cef_distribution.is_sdk_tree(root) and tree_platform(root.resolve())
            in (platform, None) and is_full_distribution(root, platform)):
        return root
    raise CefNotFound(
        "%s holds something this script did not make, and it is not a CEF "
        "%s binary distribution for %s; it is left as it is. Move it away, "
        "or put CEF's distribution for %s there" % (root, VERSION, platform,
                                                    platform))


def point_at(link_path, target):
    """Makes |link_path| a marked link to |target|, replacing only what this
    script made there."""
    if os.path.lexists(link_path):
        if not made_here(link_path):
            raise CefNotFound("%s was not made by this script; it is left as "
                              "it is" % link_path)
        if link_path.is_symlink():
            link_path.unlink()
            link_mark(link_path).unlink()
        else:
            shutil.rmtree(link_path)
    link_path.parent.mkdir(parents=True, exist_ok=True)
    link_path.symlink_to(target)
    link_mark(link_path).write_text(str(target) + "\n")


def use_tree(tree, platform, dest, wheel_cache):
    """Reaches |tree| through <dest>/<its tree name>, completing a source-only
    SDK tree with the wheel's binaries."""
    root = dest / SDK_TREES[platform]
    if tree.resolve() == root.resolve():
        return root  # Already there.
    if is_full_distribution(tree, platform):
        point_at(root, tree.resolve())
        return root
    if root.is_symlink():
        if not made_here(root):
            raise CefNotFound("%s was not made by this script; it is left as "
                              "it is" % root)
        root.unlink()
        link_mark(root).unlink()
    try:
        return cef_distribution.assemble(platform, tree.parent.resolve(),
                                         wheel_cache, dest,
                                         tree=tree.resolve())
    except cef_distribution.AssemblyError as error:
        raise CefNotFound(str(error))


def shared_sdk_roots(project):
    roots = [project.parent / "shared" / "cef"]
    try:
        origin = subprocess.run(["git", "-C", str(project), "remote",
                                 "get-url", "origin"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL,
                                text=True).stdout.strip()
    except OSError:
        origin = ""  # No git: a clone's origin cannot be asked.
    if origin and pathlib.Path(origin).is_dir():
        roots.append(pathlib.Path(origin).parent / "shared" / "cef")
    return roots


def is_extracted(target, sha1):
    """Whether |target| was extracted whole from the archive with |sha1|."""
    marker = target / EXTRACTED_MARK
    return marker.is_file() and marker.read_text().strip() == sha1


def remove_made_here(folder, mark):
    """Removes |folder| when this script made it (it holds |mark|); stops
    when something else is there, which is left as it is."""
    if not os.path.lexists(folder):
        return
    if (not folder.is_symlink() and folder.is_dir() and
            not any(folder.iterdir())):
        folder.rmdir()  # Empty: nothing anyone made is lost.
        return
    if folder.is_symlink() or not (folder / mark).is_file():
        raise CefNotFound("%s was not made by this script; it is left as it "
                          "is: move it away, or name another "
                          "--download-cache" % folder)
    shutil.rmtree(folder)


def refused_member(member, folder_name):
    """Why an archive member may not be extracted, or None: only plain files
    and folders inside the one top folder are."""
    parts = pathlib.PurePosixPath(member.name).parts
    if member.name.startswith("/"):
        return "an absolute path"
    if ".." in parts:
        return "a path that leaves its folder"
    if not parts or parts[0] != folder_name:
        return "outside the top folder %s" % folder_name
    if member.issym() or member.islnk():
        return "a link"
    if not (member.isfile() or member.isdir()):
        return "neither a file nor a folder"
    return None


def extract(archive, sha1, folder_name, dest):
    """Extracts |archive|, whose SHA-1 was checked to be |sha1| and whose one
    top folder is |folder_name|, into |dest|; a half-done extraction is
    never taken for a whole one."""
    target = dest / folder_name
    if is_extracted(target, sha1):
        return target
    staging = dest / (".extracting-" + folder_name)
    # Only folders this script made are removed: an earlier extraction, or
    # one cut short.
    remove_made_here(staging, STAGING_MARK)
    remove_made_here(target, EXTRACTED_MARK)
    staging.mkdir(parents=True)
    (staging / STAGING_MARK).write_text("Made by scripts/get_cef.py.\n")
    with tarfile.open(archive, "r:bz2") as tar:
        for member in tar.getmembers():
            why = refused_member(member, folder_name)
            if why:
                shutil.rmtree(staging)
                raise CefNotFound("%s holds %s, %s: refused, nothing was "
                                  "extracted" % (archive, member.name, why))
        # Checked above; Python's own "data" filter too where it has one.
        if hasattr(tarfile, "data_filter"):
            tar.extractall(staging, filter="data")
        else:
            tar.extractall(staging)
    # Marked before it moves into place, so that a run cut short after the
    # move still finds it marked as this script's.
    (staging / folder_name / EXTRACTED_MARK).write_text(sha1 + "\n")
    (staging / folder_name).rename(target)
    shutil.rmtree(staging)
    return target


def official_distribution(platform, dest, download_cache):
    """CEF's official binary distribution, downloaded once and checked."""
    folder_name = OFFICIAL_NAME % CEF_PLATFORM_NAMES[platform]
    file_name = folder_name + ".tar.bz2"
    base = os.environ.get("SUBPROCESS_CEF_DOWNLOAD_URL") or DEFAULT_DOWNLOAD_URL
    url = base.rstrip("/") + "/" + file_name
    if not base.lower().startswith("https:"):
        print("get_cef: %s is not https: the download is checked only "
              "against the mirror's own .sha1" % base, file=sys.stderr)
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
                expected = fetch_sha1_text(url + ".sha1").split()[0].lower()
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
    try:
        return extract(archive, known, folder_name, download_cache)
    except (OSError, tarfile.TarError) as error:
        raise CefNotFound("%s could not be extracted into %s: %s"
                          % (archive, download_cache, error))


def is_inside(path, folder):
    path, folder = path.resolve(), folder.resolve()
    return path == folder or folder in path.parents


def find(platform, project, dest, wheel_cache, download_cache):
    root = dest / SDK_TREES[platform]
    named = os.environ.get("SUBPROCESS_CEF_SDK_ROOT")
    own = users_own(root, platform)
    if own and not named:
        return own
    if named:
        named_path = pathlib.Path(named)
        if not named_path.is_dir():
            raise CefNotFound("SUBPROCESS_CEF_SDK_ROOT=%s is no folder" % named)
        trees = trees_in(named_path, platform)
        if not trees:
            raise CefNotFound("SUBPROCESS_CEF_SDK_ROOT=%s holds no CEF %s tree "
                              "for %s" % (named, VERSION, platform))
        tree = trees[0]
        if tree.resolve() != root.resolve() and is_inside(tree, dest):
            raise CefNotFound(
                "SUBPROCESS_CEF_SDK_ROOT=%s names %s, inside %s, where this "
                "script makes its links; move the tree elsewhere and name it "
                "there" % (named, tree, dest))
        if own and tree.resolve() != root.resolve():
            raise CefNotFound(
                "SUBPROCESS_CEF_SDK_ROOT=%s names %s, but %s holds a "
                "distribution this script did not make; move one of them, or "
                "unset SUBPROCESS_CEF_SDK_ROOT to use the one in place"
                % (named, tree, root))
        return use_tree(tree, platform, dest, wheel_cache)
    for shared in shared_sdk_roots(project):
        if not shared.is_dir():
            continue
        trees = [tree for tree in trees_in(shared, platform)
                 if tree.name == SDK_TREES[platform]]
        if trees:
            return use_tree(trees[0], platform, dest, wheel_cache)
    tree = official_distribution(platform, dest, download_cache)
    if not is_full_distribution(tree, platform):
        raise CefNotFound("%s is not a CEF binary distribution" % tree)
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
    started = time.monotonic()
    try:
        try:
            wheel_cache.mkdir(parents=True, exist_ok=True)
            root = find(args.platform, project, dest, wheel_cache,
                        pathlib.Path(args.download_cache).resolve())
        except OSError as error:
            raise CefNotFound("a file could not be read or written: %s"
                              % error)
    except (CefNotFound, bounded_download.DownloadFailed) as error:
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
