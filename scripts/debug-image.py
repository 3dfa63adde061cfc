#!/usr/bin/env python3
"""Makes the debug image: the module's objects linked with their DWARF.

Usage: debug-image.py SHIPPED.efi LINKED.efi OUT.efi

LINKED is the link of the same objects as SHIPPED with /debug:dwarf: the same code and
data at the same addresses, except that /debug adds a CodeView record and a second
entry to the debug directory, which lld-link places last in .rdata. OUT is LINKED with
the shipped image's debug directory instead, so that its .rdata is the shipped one too
and a debugger reads the DWARF against exactly the bytes that run;
scripts/check-image.sh checks that .text, .rdata and .data are the shipped ones.
"""
import struct
import sys

PE_SIGNATURE = b"PE\0\0"
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
PE32_MAGIC = 0x10B
DEBUG_DIRECTORY_INDEX = 6
DATA_DIRECTORY_OFFSET = 96  # in the PE32 optional header


class Image:
    """The headers of a PE32 image that this script reads and writes."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe : pe + 4] != PE_SIGNATURE:
            sys.exit(f"debug-image: {path}: not a PE image")
        section_count, = struct.unpack_from("<H", self.data, pe + 6)
        optional_size, = struct.unpack_from("<H", self.data, pe + 20)
        self.optional = pe + 4 + COFF_HEADER_SIZE
        if struct.unpack_from("<H", self.data, self.optional)[0] != PE32_MAGIC:
            sys.exit(f"debug-image: {path}: not a PE32 image")
        self.sections = {}
        for index in range(section_count):
            header = self.optional + optional_size + index * SECTION_HEADER_SIZE
            name = bytes(self.data[header : header + 8]).rstrip(b"\0")
            self.sections[name] = header

    def debug_directory(self):
        """Offset of the debug directory's entry in the data directories, and the entry."""
        offset = self.optional + DATA_DIRECTORY_OFFSET + DEBUG_DIRECTORY_INDEX * 8
        return offset, struct.unpack_from("<II", self.data, offset)

    def rdata(self):
        """Offset of .rdata's header, its RVA, virtual size and file offset."""
        header = self.sections[b".rdata"]
        size, rva, _, offset = struct.unpack_from("<IIII", self.data, header + 8)
        return header, rva, size, offset


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    shipped, linked = Image(sys.argv[1]), Image(sys.argv[2])
    _, (directory_rva, directory_size) = shipped.debug_directory()
    _, rdata_rva, rdata_size, rdata_offset = shipped.rdata()
    entry, (linked_directory_rva, _) = linked.debug_directory()
    header, linked_rdata_rva, linked_rdata_size, linked_rdata_offset = linked.rdata()
    directory_is_last = directory_rva + directory_size == rdata_rva + rdata_size
    if not directory_is_last or (linked_directory_rva, linked_rdata_rva) != (directory_rva, rdata_rva):
        sys.exit("debug-image: the debug directory is not last in .rdata at the same address in both images")
    # The shipped directory where the linked one starts, zeros over the rest.
    start = directory_rva - rdata_rva
    directory = shipped.data[rdata_offset + start : rdata_offset + rdata_size]
    padding = bytes(linked_rdata_size - rdata_size)
    linked.data[linked_rdata_offset + start : linked_rdata_offset + linked_rdata_size] = directory + padding
    struct.pack_into("<I", linked.data, header + 8, rdata_size)
    struct.pack_into("<II", linked.data, entry, directory_rva, directory_size)
    with open(sys.argv[3], "wb") as f:
        f.write(linked.data)


if __name__ == "__main__":
    main()
