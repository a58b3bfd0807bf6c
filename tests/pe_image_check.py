#!/usr/bin/env python3
"""Checks a built Windows sub-process executable, as shipped, from the file.

Headers and imports come from `objdump -p`; the manifest is read out of the
resource section by walking the PE resource directory. Usage:

  pe_image_check.py --objdump OBJDUMP --machine i386|x86-64 \
      --route minimal|sdk EXE
  pe_image_check.py --objdump OBJDUMP --machine i386|x86-64 \
      --libcef-exports LIBCEF_DLL [--api-hash HASH] EXE

The route is how the executable was built: against cef_minimal/, which
calls exactly cef_api_hash and cef_execute_process, or against a CEF binary
distribution, whose wrapper library imports more of libcef. The second form
checks the load-time link instead of the image: that LIBCEF_DLL exports
every function the executable imports from libcef.dll and, with --api-hash,
that it carries that API hash.
"""

import argparse
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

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


def header_value(dump, name):
    match = re.search(r"^%s\s+(?:0x)?([0-9a-fA-F]+)" % re.escape(name), dump,
                      re.MULTILINE)
    return int(match.group(1), 16) if match else None


def imports_by_dll(dump):
    imports = {}
    current = None
    for line in dump.splitlines():
        dll = re.match(r"^\s*DLL Name: (\S+)", line)
        if dll:
            current = imports.setdefault(dll.group(1).lower(), set())
            continue
        entry = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
        if current is not None and entry:
            current.add(entry.group(1))
        elif not line.strip():
            current = None
    return imports


def exported_names(dump):
    names = set()
    in_table = False
    for line in dump.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        entry = re.match(r"^\s+\[\s*\d+\] (\S+)\s*$", line)
        if in_table and entry:
            names.add(entry.group(1))
        elif in_table and not line.strip():
            in_table = False
    return names


def check_libcef_exports(objdump, executable, libcef, api_hash):
    imported = imports_by_dll(objdump_p(objdump, executable)).get(
        "libcef.dll", set())
    exported = exported_names(objdump_p(objdump, libcef))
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


def objdump_p(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def resources(image):
    """Returns [(type, name, language, bytes)] from the .rsrc section."""
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    section_count = struct.unpack_from("<H", image, pe_offset + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe_offset + 20)[0]
    sections = []
    table = pe_offset + 24 + optional_size
    for i in range(section_count):
        name, _, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<8sIIII", image, table + 40 * i)
        sections.append((name.rstrip(b"\0"), virtual_address, raw_size,
                         raw_pointer))
    rsrc = [s for s in sections if s[0] == b".rsrc"]
    if not rsrc:
        return []
    _, rsrc_rva, _, rsrc_offset = rsrc[0]

    def rva_to_offset(rva):
        for _, virtual_address, raw_size, raw_pointer in sections:
            if virtual_address <= rva < virtual_address + raw_size:
                return rva - virtual_address + raw_pointer
        raise ValueError("RVA %#x is in no section" % rva)

    def entries(directory_offset):
        named, numbered = struct.unpack_from("<HH", image,
                                             rsrc_offset + directory_offset + 12)
        for i in range(named + numbered):
            ident, target = struct.unpack_from(
                "<II", image, rsrc_offset + directory_offset + 16 + 8 * i)
            yield ident, target

    found = []
    for type_id, type_target in entries(0):
        for name_id, name_target in entries(type_target & 0x7FFFFFFF):
            for language, data_entry in entries(name_target & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from(
                    "<II", image, rsrc_offset + data_entry)
                start = rva_to_offset(data_rva)
                found.append((type_id, name_id, language,
                              image[start:start + size]))
    return found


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
    parser.add_argument("--objdump", required=True)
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
        summary = check_libcef_exports(args.objdump, args.executable,
                                       args.libcef_exports, args.api_hash)
        return report(args.executable, summary)

    dump = objdump_p(args.objdump, args.executable)
    header = subprocess.run([args.objdump, "-f", args.executable], check=True,
                            stdout=subprocess.PIPE, text=True).stdout

    want_pe32 = args.machine == "i386"
    check(("file format pei-i386" in header) == want_pe32 and
          ("file format pei-x86-64" in header) != want_pe32,
          "machine is not %s: %s" % (args.machine, header.strip()))
    magic = header_value(dump, "Magic")
    check(magic == (0x10B if want_pe32 else 0x20B),
          "optional header magic %s is not %s" %
          (magic and hex(magic), "PE32" if want_pe32 else "PE32+"))
    check(header_value(dump, "Subsystem") == 2,
          "subsystem is not Windows GUI, so a console window would open")

    characteristics = header_value(dump, "Characteristics") or 0
    dll_characteristics = header_value(dump, "DllCharacteristics") or 0
    if want_pe32:
        check(characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE,
              "LARGEADDRESSAWARE is not set")
    check(dll_characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE,
          "ASLR (DYNAMIC_BASE) is not set")
    check(not characteristics & IMAGE_FILE_RELOCS_STRIPPED,
          "relocations are stripped, so ASLR cannot move the image")
    check(dll_characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT,
          "DEP (NX_COMPAT) is not set")

    imports = imports_by_dll(dump)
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

    with open(args.executable, "rb") as image_file:
        image = image_file.read()
    found = resources(image)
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
