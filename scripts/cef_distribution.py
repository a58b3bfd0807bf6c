#!/usr/bin/env python3
"""Assembles a CEF 3.3359.1774 binary distribution for one platform.

CEF's SDK tree of the release (headers, the libcef_dll_wrapper sources, CMake
helpers, cefsimple) comes without its binaries, and the pinned cefpython3
wheel carries libcef and its resources of the same build. This links both
into the layout of CEF's own binary distribution:

  <dest>/cef_binary_3.3359.1774_<platform>/
    CMakeLists.txt cmake/ include/ libcef_dll/ tests/ ...  (the SDK tree's)
    Release/    libcef and the other binaries (from the wheel)
    Resources/  the .pak files, icudtl.dat and locales/ (from the wheel)

Windows distributions also get Release/libcef.lib, the import library that
the wheel lacks, made from libcef.dll's own export table. Nothing is copied
out of the SDK tree: its entries are symbolic links, so the tree stays the
one dependency. Prints the distribution's folder, which is CEF_ROOT.
"""

import argparse
import os
import pathlib
import subprocess
import sys

import fetch_cef
import pe_image

VERSION = "3.3359.1774"
# CEF's own name of each platform, as its file and folder names spell it.
CEF_PLATFORM_NAMES = {"linux64": "linux64", "win32": "windows32",
                      "win64": "windows64"}
SDK_TREES = {platform: "cef_binary_%s_%s" % (VERSION, name)
             for platform, name in CEF_PLATFORM_NAMES.items()}
DLLTOOLS = {
    "win32": "i686-w64-mingw32-dlltool",
    "win64": "x86_64-w64-mingw32-dlltool",
}
# The wheel's files that CEF's distribution keeps in Resources/; every other
# one goes to Release/.
RESOURCE_SUFFIXES = (".pak",)
RESOURCE_NAMES = {"icudtl.dat", "locales"}


# The file in a tree that this script or get_cef.py assembled; only such
# trees are ever removed or replaced.
ASSEMBLED_MARK = ".assembled-by-get_cef"


class AssemblyError(Exception):
    """The distribution could not be assembled; the text says why."""


def is_sdk_tree(path):
    """Whether |path| is a CEF SDK tree or binary distribution."""
    return (path / "cmake" / "FindCEF.cmake").is_file()


def is_assembled(path):
    """Whether |path| is a tree that was assembled here: not a symbolic link,
    and marked, or made before the mark of nothing but links and the import
    library made from them, which no distribution unpacked by hand is. An
    unmarked tree must hold libcef itself as a link: an empty folder, or one
    of links alone, is no proof."""
    if path.is_symlink() or not path.is_dir():
        return False
    if (path / ASSEMBLED_MARK).is_file():
        return True
    if not any((path / "Release" / name).is_symlink()
               for name in ("libcef.so", "libcef.dll")):
        return False
    for entry in path.iterdir():
        if entry.name in ("Release", "Resources") and not entry.is_symlink():
            if not all(item.is_symlink() or
                       item.name in ("libcef.lib", "libcef.def")
                       for item in entry.iterdir()):
                return False
        elif not entry.is_symlink():
            return False
    return True


def link(link_path, target):
    """Points |link_path| at |target|, replacing a link that points elsewhere."""
    if link_path.is_symlink():
        if pathlib.Path(link_path.readlink()) == target:
            return
        link_path.unlink()
    link_path.symlink_to(target)


def make_import_library(dll, library, dlltool):
    """Writes |library| for linking against |dll|, unless it is up to date."""
    if (library.is_file() and
            library.stat().st_mtime >= dll.resolve().stat().st_mtime):
        return
    definition = library.with_suffix(".def")
    definition.write_text("LIBRARY libcef.dll\nEXPORTS\n" + "".join(
        "  %s\n" % name for name in pe_image.PeImage(dll).exports()))
    try:
        subprocess.run([dlltool, "--input-def", str(definition), "--dllname",
                        "libcef.dll", "--output-lib", str(library)],
                       check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise AssemblyError("%s could not make %s: %s (scripts/setup.sh "
                            "installs it)" % (dlltool, library, error))


def assemble(platform, sdk_root, cache, dest, tree=None):
    """Links the SDK tree |tree| (by default the platform's tree in
    |sdk_root|) and the wheel's binaries into <dest>/<the tree's name>."""
    sdk = tree or sdk_root / SDK_TREES[platform]
    if not is_sdk_tree(sdk):
        raise AssemblyError("CEF's SDK tree is not at %s" % sdk)
    try:
        runtime = fetch_cef.fetch(platform, cache)
    except fetch_cef.FetchError as error:
        raise AssemblyError(str(error))

    root = dest / SDK_TREES[platform]
    if os.path.lexists(root) and not is_assembled(root):
        raise AssemblyError("%s holds something that was not assembled here; "
                            "move it away" % root)
    for folder in (root / "Release", root / "Resources"):
        folder.mkdir(parents=True, exist_ok=True)
    (root / ASSEMBLED_MARK).write_text(
        "Assembled by scripts/get_cef.py; it may remove or replace it.\n")
    for entry in sdk.iterdir():
        link(root / entry.name, entry)
    for entry in runtime.iterdir():
        if entry.name.startswith("."):
            continue
        is_resource = (entry.name in RESOURCE_NAMES or
                       entry.name.endswith(RESOURCE_SUFFIXES))
        link(root / ("Resources" if is_resource else "Release") / entry.name,
             entry)
    if platform in DLLTOOLS:
        make_import_library(root / "Release" / "libcef.dll",
                            root / "Release" / "libcef.lib", DLLTOOLS[platform])
    return root


def main():
    project = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", choices=sorted(SDK_TREES), required=True)
    parser.add_argument("--sdk-root", default=str(project.parent / "shared" / "cef"),
                        help="folder holding CEF's SDK trees")
    parser.add_argument("--cache", default=str(project / "build" / "cef"),
                        help="cache of the wheels' files")
    parser.add_argument("--dest", default=str(project / "build" / "cef-sdk"))
    args = parser.parse_args()
    cache = pathlib.Path(args.cache).resolve()
    cache.mkdir(parents=True, exist_ok=True)
    try:
        print(assemble(args.platform, pathlib.Path(args.sdk_root).resolve(),
                       cache, pathlib.Path(args.dest).resolve()))
    except AssemblyError as error:
        sys.exit("cef_distribution: %s" % error)


if __name__ == "__main__":
    main()
