#!/usr/bin/env python3
"""Exits 0 when this machine's kernel runs 32-bit x86 programs.

Runs a minimal static i386 program that exits with 42. Kernels built
without IA-32 emulation, or booted with it disabled, refuse to start it;
32-bit Wine cannot work there.
"""

import os
import struct
import subprocess
import sys
import tempfile

LOAD_ADDRESS = 0x08048000
ELF_HEADER_SIZE = 52
PROGRAM_HEADER_SIZE = 32

# mov eax, 1 (exit); mov ebx, 42; int 0x80
CODE = bytes.fromhex("b801000000bb2a000000cd80")


def minimal_i386_program():
    entry = LOAD_ADDRESS + ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE
    size = ELF_HEADER_SIZE + PROGRAM_HEADER_SIZE + len(CODE)
    elf_header = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8) + struct.pack(
        "<HHIIIIIHHHHHH", 2, 3, 1, entry, ELF_HEADER_SIZE, 0, 0,
        ELF_HEADER_SIZE, PROGRAM_HEADER_SIZE, 1, 0, 0, 0)
    # One loadable segment, readable and executable, holding the file.
    program_header = struct.pack("<IIIIIIII", 1, 0, LOAD_ADDRESS,
                                 LOAD_ADDRESS, size, size, 5, 0x1000)
    return elf_header + program_header + CODE


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "exit42")
        with open(path, "wb") as program:
            program.write(minimal_i386_program())
        os.chmod(path, 0o755)
        try:
            result = subprocess.run([path], check=False)
        except OSError as error:
            print(f"32-bit programs do not run here: {error}", file=sys.stderr)
            return 1
    return 0 if result.returncode == 42 else 1


if __name__ == "__main__":
    sys.exit(main())
