#!/usr/bin/env python3
"""Turns the image's COFF object of Sha256.cpp into an ELF object for the bench program.

GNU objcopy converts the sections, symbols and relocations but keeps the code bytes,
and the two formats disagree on a PC-relative relocation: COFF (REL32) computes
S + A - (P + 4), ELF (R_386_PC32) S + A - P, both with the addend A stored in the
code. Each such addend is lowered by 4 here, which makes every call and jump to a
symbol land where the image's linker would put it.

The image's public functions are renamed Image*, so that the program links them
beside the host build's; the image's calls to the byte helpers go to the host
build's (they only handle partial blocks).

Usage: coff-to-elf.py COFF_OBJECT ELF_OBJECT
"""
import struct
import subprocess
import sys

RENAMES = {
    "?Sha256Begin@@YA_NPAUSHA256_CONTEXT@@@Z": "ImageSha256Begin",
    "?Sha256Feed@@YA_NPAUSHA256_CONTEXT@@PBXI@Z": "ImageSha256Feed",
    "?Sha256End@@YA_NPAUSHA256_CONTEXT@@PAE@Z": "ImageSha256End",
    "?CopyBytes@@YAPAXPAXPBXI@Z": "_Z9CopyBytesPvPKvj",
    "?ZeroBytes@@YAPAXPAXI@Z": "_Z9ZeroBytesPvj",
}
SHT_REL = 9
R_386_PC32 = 2


def lower_pc_relative_addends(elf):
    """Subtracts 4 from the addend of every R_386_PC32 relocation of an ELF32 object."""
    section_offset, = struct.unpack_from("<I", elf, 0x20)
    entry_size, count = struct.unpack_from("<HH", elf, 0x2E)
    sections = [struct.unpack_from("<10I", elf, section_offset + i * entry_size) for i in range(count)]
    for _, kind, _, _, offset, size, _, target, _, rel_size in sections:
        if kind != SHT_REL:
            continue
        code = sections[target][4]  # the file offset of the section the relocations patch
        for rel in range(offset, offset + size, rel_size):
            where, info = struct.unpack_from("<II", elf, rel)
            if info & 0xFF == R_386_PC32:
                addend, = struct.unpack_from("<i", elf, code + where)
                struct.pack_into("<i", elf, code + where, addend - 4)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    coff, elf_path = sys.argv[1:]
    renames = [arg for old, new in RENAMES.items() for arg in ("--redefine-sym", f"{old}={new}")]
    subprocess.run(["objcopy", "-I", "pe-i386", "-O", "elf32-i386",
                    "--remove-section=.drectve", "--remove-section=.llvm_addrsig",
                    "--add-section", ".note.GNU-stack=/dev/null", *renames, coff, elf_path], check=True)
    with open(elf_path, "r+b") as file:
        elf = bytearray(file.read())
        lower_pc_relative_addends(elf)
        file.seek(0)
        file.write(elf)


if __name__ == "__main__":
    main()
