#!/usr/bin/env python3
"""Packs the module image into a firmware file and a firmware volume holding it.

Usage: package.py IMAGE.efi OUT.ffs OUT.fv

The firmware file is a PEIM named MODULE_GUID with three sections: the dependency
expression (runs once BOARD_HOOK_PPI is installed), the PE32 image and the UI name.
Its data checksum is computed (FFS_ATTRIB_CHECKSUM set). The volume is an FFS2 file
system with erase polarity 1: one file after the header, the rest erased (0xFF).
"""
import struct
import sys
import uuid

MODULE_GUID = uuid.UUID("89C92E67-9C57-471A-A315-CCE1F938CD49")
BOARD_HOOK_PPI_GUID = uuid.UUID("544C6934-1616-4AE5-90D0-B1DC3844BA27")
FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
UI_NAME = "peiboard"

# Firmware file
FV_FILETYPE_PEIM = 0x06
FFS_ATTRIB_CHECKSUM = 0x40
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FFS_HEADER_SIZE = 24
FFS_MAX_SIZE = 1 << 24  # the header's Size field is 24 bits
FFS_ALIGNMENT = 8  # a file starts 8-byte aligned in the volume

# Sections
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_PEI_DEPEX = 0x1B
SECTION_HEADER_SIZE = 4
SECTION_ALIGNMENT = 4
DEPEX_PUSH = 0x02
DEPEX_END = 0x08

# Volume
FVH_SIGNATURE = b"_FVH"
FVH_REVISION = 2
FVB2_READ_DISABLED_CAP = 0x00000001
FVB2_READ_ENABLED_CAP = 0x00000002
FVB2_READ_STATUS = 0x00000004
FVB2_WRITE_DISABLED_CAP = 0x00000008
FVB2_WRITE_ENABLED_CAP = 0x00000010
FVB2_WRITE_STATUS = 0x00000020
FVB2_STICKY_WRITE = 0x00000200
FVB2_MEMORY_MAPPED = 0x00000400
FVB2_ERASE_POLARITY = 0x00000800
FV_ATTRIBUTES = (FVB2_READ_DISABLED_CAP | FVB2_READ_ENABLED_CAP | FVB2_READ_STATUS
                 | FVB2_WRITE_DISABLED_CAP | FVB2_WRITE_ENABLED_CAP | FVB2_WRITE_STATUS
                 | FVB2_STICKY_WRITE | FVB2_MEMORY_MAPPED | FVB2_ERASE_POLARITY)
FV_BLOCK_SIZE = 0x1000
ERASED_BYTE = b"\xff"  # erase polarity 1


def align(size, alignment):
    return (size + alignment - 1) // alignment * alignment


def checksum8(data):
    """The byte that makes the 8-bit sum of data plus itself zero."""
    return -sum(data) & 0xFF


def checksum16(data):
    """The word that makes the 16-bit sum of the little-endian words of data plus itself zero."""
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


def section(kind, body):
    return struct.pack("<I", (SECTION_HEADER_SIZE + len(body)) | kind << 24) + body


def ffs_file(image):
    depex = bytes([DEPEX_PUSH]) + BOARD_HOOK_PPI_GUID.bytes_le + bytes([DEPEX_END])
    ui = (UI_NAME + "\0").encode("utf-16-le")
    data = b""
    for kind, body in ((SECTION_PEI_DEPEX, depex), (SECTION_PE32, image),
                       (SECTION_USER_INTERFACE, ui)):
        data = data.ljust(align(len(data), SECTION_ALIGNMENT), b"\0") + section(kind, body)

    size = FFS_HEADER_SIZE + len(data)
    if size >= FFS_MAX_SIZE:
        sys.exit(f"package: firmware file of {size} bytes does not fit a 24-bit size")
    # The header checksum covers the header with State and the file checksum taken as 0.
    header = bytearray(MODULE_GUID.bytes_le + struct.pack(
        "<BBBB3sB", 0, 0, FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, size.to_bytes(3, "little"), 0))
    header[16] = checksum8(header)
    header[17] = checksum8(data)
    # Under erase polarity 1 a state bit is set by clearing it.
    header[23] = ~(FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID) & 0xFF
    return bytes(header) + data


def volume(ffs):
    # One block-map entry and the terminating zero entry.
    header_size = struct.calcsize("<16s16sQ4sIHHHBB") + 2 * struct.calcsize("<II")
    length = align(align(header_size, FFS_ALIGNMENT) + len(ffs), FV_BLOCK_SIZE)

    def header(checksum):
        return struct.pack("<16s16sQ4sIHHHBBIIII", bytes(16), FIRMWARE_FILE_SYSTEM2_GUID.bytes_le,
                           length, FVH_SIGNATURE, FV_ATTRIBUTES, header_size, checksum, 0, 0,
                           FVH_REVISION, length // FV_BLOCK_SIZE, FV_BLOCK_SIZE, 0, 0)

    body = header(checksum16(header(0))).ljust(align(header_size, FFS_ALIGNMENT), ERASED_BYTE)
    return (body + ffs).ljust(length, ERASED_BYTE)


def main():
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} IMAGE.efi OUT.ffs OUT.fv")
    image_path, ffs_path, fv_path = sys.argv[1:]
    with open(image_path, "rb") as f:
        ffs = ffs_file(f.read())
    with open(ffs_path, "wb") as f:
        f.write(ffs)
    with open(fv_path, "wb") as f:
        f.write(volume(ffs))


if __name__ == "__main__":
    main()
