"""Reads what the project checks in Windows PE images, from the file's bytes:
the headers, the imports, the exports and the resources.

One reader for the scripts (the import library made from libcef.dll's
exports) and the tests (the image checks of the executable), so that both
find an RVA's bytes the same way.
"""

import pathlib
import struct

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
EXPORT_DIRECTORY = 0
IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2


class PeImage:
    def __init__(self, path):
        self.path = str(path)
        self.data = pathlib.Path(path).read_bytes()
        data = self.data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("%s is not a PE image" % path)
        (self.machine, section_count, self.time_stamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from(
            "<HH", data, optional + 68)
        self.checksum_offset = optional + 64
        self.checksum = struct.unpack_from("<I", data, optional + 64)[0]
        directories = optional + (96 if self.magic == PE32_MAGIC else 112)
        count = struct.unpack_from(
            "<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(count)]
        # (name, rva, size in memory, size in the file, file offset)
        self.sections = []
        table = optional + optional_size
        for index in range(section_count):
            name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, table + 40 * index)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"),
                                  rva, virtual_size, raw_size, raw_offset))


    def computed_checksum(self):
        """The PE checksum of the file as Windows computes it: its 16-bit
        words, the checksum field left out, added with end-around carry,
        plus the file's length."""
        data = self.data + b"\0" * (len(self.data) % 2)
        words = struct.unpack("<%dH" % (len(data) // 2), data)
        skipped = self.checksum_offset // 2
        total = sum(words) - words[skipped] - words[skipped + 1]
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF
    def offset_of(self, rva):
        """The file offset of the byte at |rva|."""
        for _, start, virtual_size, raw_size, raw_offset in self.sections:
            # A section's size in memory, where the linker left it out its
            # size in the file; only bytes the file holds have an offset.
            if start <= rva < start + (virtual_size or raw_size) and \
                    rva - start < raw_size:
                return raw_offset + rva - start
        raise ValueError("RVA %#x of %s is in no section" % (rva, self.path))

    def string_at(self, rva):
        start = self.offset_of(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) \
            else (0, 0)

    def exports(self):
        """The names in the export table."""
        rva, size = self.directory(EXPORT_DIRECTORY)
        if not size:
            return []
        count, _, names_rva = struct.unpack_from(
            "<III", self.data, self.offset_of(rva) + 24)
        return [self.string_at(struct.unpack_from(
                    "<I", self.data, self.offset_of(names_rva) + 4 * i)[0])
                for i in range(count)]

    def imports(self):
        """{DLL name in lower case: set of function names (or "#ordinal")}."""
        rva, size = self.directory(IMPORT_DIRECTORY)
        found = {}
        if not size:
            return found
        pe32_plus = self.magic == PE32_PLUS_MAGIC
        entry_size = 8 if pe32_plus else 4
        ordinal_flag = 1 << (63 if pe32_plus else 31)
        descriptor = self.offset_of(rva)
        while True:
            lookup, _, _, name_rva, thunk = struct.unpack_from(
                "<IIIII", self.data, descriptor)
            if not name_rva:
                return found
            names = found.setdefault(self.string_at(name_rva).lower(), set())
            table = self.offset_of(lookup or thunk)
            while True:
                entry = struct.unpack_from("<Q" if pe32_plus else "<I",
                                           self.data, table)[0]
                if not entry:
                    break
                if entry & ordinal_flag:
                    names.add("#%d" % (entry & 0xFFFF))
                else:
                    # A hint of two bytes, then the name.
                    names.add(self.string_at((entry & 0x7FFFFFFF) + 2))
                table += entry_size
            descriptor += 20

    def resources(self):
        """[(type, name, language, bytes)] of the resource directory."""
        rva, size = self.directory(RESOURCE_DIRECTORY)
        if not size:
            return []
        base = self.offset_of(rva)

        def entries(directory_offset):
            named, numbered = struct.unpack_from(
                "<HH", self.data, base + directory_offset + 12)
            for i in range(named + numbered):
                yield struct.unpack_from(
                    "<II", self.data, base + directory_offset + 16 + 8 * i)

        found = []
        for type_id, type_target in entries(0):
            for name_id, name_target in entries(type_target & 0x7FFFFFFF):
                for language, data_entry in entries(name_target & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from(
                        "<II", self.data, base + data_entry)
                    start = self.offset_of(data_rva)
                    found.append((type_id, name_id, language,
                                  self.data[start:start + data_size]))
        return found
