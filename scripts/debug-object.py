#!/usr/bin/env python3
"""Compiles one source of the module for the debug image: the code of the image's
object, with DWARF.

Usage (the compiler launcher of the debug objects): debug-object.py COMPILER ARGS...
ARGS are those of the image's object with -gdwarf-4 added.

clang 14's notes of where a variable lives change the code at -Oz: a note right after a
call keeps the caller's stack cleanup from becoming pops. So the source is compiled to
optimised IR, the notes that follow a call in their basic block are dropped, and the IR
is compiled on without optimising it again. The other notes, the line tables, the
functions, types and global variables stay; scripts/check-image.sh checks that the code
is the image's. The DWARF names things as the source does, without the MSVC-mangled
linkage names that gdb cannot read.
"""
import re
import subprocess
import sys

CALL = re.compile(r"\s+(%\S+ = )?((tail|musttail|notail) )?call ")
VARIABLE_NOTE = re.compile(r"\s+call void @llvm\.dbg\.(value|declare)\(")
# The flags that decide the code; the others only find and check the source.
CODE_FLAG = re.compile(r"--target=|-[fmO]")
LINKAGE_NAME = re.compile(r', linkageName: "[^"]*"')


def run(command):
    status = subprocess.run(command).returncode
    if status != 0:
        sys.exit(status)


def debug_ir(lines):
    """The IR without the variable notes that follow a call in the same basic block, and
    without linkage names."""
    after_call = False
    for line in lines:
        line = LINKAGE_NAME.sub("", line)
        if not line[:1].isspace():  # a block label, a function's start or end
            after_call = False
        if VARIABLE_NOTE.match(line):
            if after_call:
                continue
        elif CALL.match(line):
            after_call = True
        yield line


def main():
    compiler, args = sys.argv[1], sys.argv[2:]
    output = args.index("-o") + 1
    ir = args[output] + ".ll"
    run([compiler, *args[:output], ir, *args[output + 1 :], "-emit-llvm", "-S"])
    with open(ir) as f:
        lines = f.readlines()
    with open(ir, "w") as f:
        f.writelines(debug_ir(lines))
    code_flags = [arg for arg in args if CODE_FLAG.match(arg)]
    run([compiler, *code_flags, "-Xclang", "-disable-llvm-passes", "-c", ir, "-o", args[output]])


if __name__ == "__main__":
    main()
