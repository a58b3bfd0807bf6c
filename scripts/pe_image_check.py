#!/usr/bin/env python3
"""Checks a built Windows sub-process executable, as shipped, from the file.

Headers, imports, exports and resources are read from the file's bytes by
scripts/pe_image.py. Usage:

  pe_image_check.py --machine i386|x86-64 --route minimal|sdk EXE
  pe_image_check.py --machine i386|x86-64 --libcef-exports LIBCEF_DLL \
      [--api-hash HASH] EXE

The route is how the executable was built: against cef_minimal/, which
calls exactly cef_api_hash and cef_execute_process, or against a CEF binary
distribution, whose wrapper library imports more of libcef. The second form
checks the load-time link instead of the image: that LIBCEF_DLL exports
every function the executable imports from libcef.dll and, with --api-hash,
that it carries that API hash.
"""

import argparse
import pathlib
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pe_image  # noqa: E402

# Operating-system DLLs the executable may load; anything else must be
# libcef.dll. No user32.dll: it would be loaded into every sub-process,
# renderers included, for nothing.
OPERATING_SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll"}
# What CefExecuteProcess calls; a build with CEF's wrapper library imports
# these among others.
LIBCEF_IMPORTS = {"cef_api_hash", "cef_execute_process"}
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def check_libcef_exports(executable, libcef, api_hash):
    imported = pe_image.PeImage(executable).imports().get("libcef.dll", set())
    exported = set(pe_image.PeImage(libcef).exports())
    check(imported, "the executable imports nothing from libcef.dll")
    check(imported <= exported,
          "%s does not export %s" % (libcef, sorted(imported - exported)))
    summary = "imports %s from libcef.dll, all exported by %s" % (
        ", ".join(sorted(imported)), libcef)
    if api_hash:
        # A DLL that cannot run here still carries the hash that its
        # cef_api_hash(0) returns.
        with open(libcef, "rb") as dll:
            check(api_hash.encode() in dll.read(),
                  "%s does not carry the API hash %s" % (libcef, api_hash))
        summary += ", which carries the API hash " + api_hash
    return summary


def check_manifest(manifest):
    root = ElementTree.fromstring(manifest)
    level = [e for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
    check(len(level) == 1, "manifest has no single requestedExecutionLevel")
    if level:
        check(level[0].get("level") == "asInvoker",
              "execution level is %r, not asInvoker" % level[0].get("level"))
        check(level[0].get("uiAccess") == "false",
              "uiAccess is %r, not false" % level[0].get("uiAccess"))
    dpi = [e for e in root.iter() if e.tag.endswith("}dpiAware")]
    check(len(dpi) == 1 and dpi[0].text.strip() == "false",
          "manifest does not declare dpiAware false")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=["i386", "x86-64"], required=True)
    parser.add_argument("--route", choices=["minimal", "sdk"],
                        default="minimal")
    parser.add_argument("--libcef-exports", metavar="LIBCEF_DLL")
    parser.add_argument("--api-hash",
                        help="with --libcef-exports: the API hash the DLL "
                             "must carry")
    parser.add_argument("executable")
    args = parser.parse_args()

    if args.libcef_exports:
        summary = check_libcef_exports(args.executable, args.libcef_exports,
                                       args.api_hash)
        return report(args.executable, summary)

    image = pe_image.PeImage(args.executable)
    want_pe32 = args.machine == "i386"
    check(image.machine == (pe_image.IMAGE_FILE_MACHINE_I386 if want_pe32
                            else pe_image.IMAGE_FILE_MACHINE_AMD64),
          "machine %#x is not %s" % (image.machine, args.machine))
    check(image.magic == (pe_image.PE32_MAGIC if want_pe32
                          else pe_image.PE32_PLUS_MAGIC),
          "optional header magic %#x is not %s" %
          (image.magic, "PE32" if want_pe32 else "PE32+"))
    check(image.subsystem == 2,
          "subsystem is not Windows GUI, so a console window would open")

    characteristics = image.characteristics
    dll_characteristics = image.dll_characteristics
    if want_pe32:
        check(characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE,
              "LARGEADDRESSAWARE is not set")
    check(dll_characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE,
          "ASLR (DYNAMIC_BASE) is not set")
    check(not characteristics & IMAGE_FILE_RELOCS_STRIPPED,
          "relocations are stripped, so ASLR cannot move the image")
    check(dll_characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT,
          "DEP (NX_COMPAT) is not set")

    imports = image.imports()
    check("libcef.dll" in imports, "libcef.dll is not imported at load time")
    libcef_imports = imports.get("libcef.dll", set())
    if args.route == "minimal":
        check(libcef_imports == LIBCEF_IMPORTS,
              "libcef.dll imports are %s, not %s" %
              (sorted(libcef_imports), sorted(LIBCEF_IMPORTS)))
    else:
        check(libcef_imports >= LIBCEF_IMPORTS,
              "libcef.dll imports %s lack %s" %
              (sorted(libcef_imports), sorted(LIBCEF_IMPORTS - libcef_imports)))
    for dll in imports:
        check(dll in OPERATING_SYSTEM_DLLS or dll == "libcef.dll",
              "imports %s, which is neither libcef.dll nor part of Windows"
              " (runtimes must be linked statically)" % dll)

    found = image.resources()
    check([(t, n) for t, n, _, _ in found] ==
          [(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID)],
          "resources are %s, not just the manifest (type 24, id 1)" %
          [(t, n) for t, n, _, _ in found])
    manifests = [data for t, _, _, data in found if t == RT_MANIFEST]
    if manifests:
        check_manifest(manifests[0])

    return report(args.executable,
                  "PE32%s %s GUI, imports %s (%d functions from libcef.dll),"
                  " one manifest" % ("" if want_pe32 else "+", args.machine,
                                     ", ".join(sorted(imports)),
                                     len(libcef_imports)))


def report(executable, summary):
    for failure in failures:
        print("FAIL: %s: %s" % (executable, failure))
    if not failures:
        print("%s: %s: all checks passed" % (executable, summary))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
