#!/usr/bin/env python3
"""Checks the size and stack budgets of the module image.

Size: the virtual sizes of .text, .rdata and .data of peiboard.efi.
Stack: the worst-case depth of each hook, callback and PPI operation, from the
compiler's per-function stack usage (the .su files of -fstack-usage) and the call
graph read from the disassembly of each object. The depth counts the return address
of every call, the callee-saved registers and locals (.su), the arguments pushed
before each call (which .su leaves out) and the padding of a realigned frame.
Calls through the PEI services table and other modules' PPIs leave the module and
count as leaves. An indirect call in a function that handles a PMIC_OPS table (its
name or a symbol it references names the PMIC_OPS type) reaches every function the
module's own tables hold in the slot it loads, or in every slot when the load is not
recognised; a call through the PEI services table in such a function counts as that
slot as well, which can only overestimate.
Code: the SHA-256 compression function, the heaviest work of the boot, built for
speed: its bytes and those of every module function it calls, each function from its
object up to the next function or the end of its section.

The README's figures are this script's output: --markdown prints them as the table
the README holds, --readme FILE fails when the table in FILE is not that output
(--readme FILE --write puts it there).

Measured: with --measured FILE (lines "FUNCTION DEPTH", as `peiboard differential
--stack FILE` writes the deepest stack use of each function on the emulated processor,
over every board), each measured depth is shown beside the computed one and must not
exceed it.

Usage: check-budgets.py BUILD_DIR [--markdown | --readme FILE [--write] | --measured FILE]
"""
import argparse
import difflib
import pathlib
import re
import shutil
import subprocess
import sys

# Built for size (-Oz), Sha256.cpp for speed (-O2); the goal is to stay under 24 KiB.
SIZE_BUDGET = 23 * 1024 + 512
SIZE_SECTIONS = (".text", ".rdata", ".data")
COMPRESSION_FUNCTION = "Compress"  # in Sha256.cpp, eight rounds per pass
COMPRESSION_BUDGET = 4 * 1024
PRE_MEMORY_BUDGET = 2 * 1024
POST_MEMORY_BUDGET = 4 * 1024
RETURN_ADDRESS = 4
ENTRY_ALIGNMENT = 4  # the stack alignment a function is entered with
PMIC_OPS_TYPE = "UPMIC_OPS@@"  # the PMIC_OPS type in a mangled name
HOOKS = [
    ("_ModuleEntryPoint", PRE_MEMORY_BUDGET),
    ("EnableFlashWrite", PRE_MEMORY_BUDGET),
    ("GetSleepType", PRE_MEMORY_BUDGET),
    ("PreMemoryInit", PRE_MEMORY_BUDGET),
    ("EarlyPlatformInit", PRE_MEMORY_BUDGET),
    ("OnSmbusReady", PRE_MEMORY_BUDGET),
    ("OnEndOfPei", PRE_MEMORY_BUDGET),
    ("StoreInstanceGuidCallback", PRE_MEMORY_BUDGET),
    ("GetUmaSize", PRE_MEMORY_BUDGET),
    ("SendUmaInitDone", PRE_MEMORY_BUDGET),
    ("PerformEngineAction", PRE_MEMORY_BUDGET),
    ("PostMemoryInit", POST_MEMORY_BUDGET),
    ("BuildPlatformHobs", POST_MEMORY_BUDGET),
]

SECTION_SIZE = re.compile(r"Number: (\d+)\n.*\n.*\n.*\n\s+RawDataSize: (\d+)")
FUNCTION_SYMBOL = re.compile(r"Name: (\S+)\n\s+Value: (\d+)\n\s+Section: \S+ \((\d+)\)\n.*\n\s+ComplexType: Function")
SU_LINE = re.compile(r"(.+?:\d+):(\S+)\t(\d+)\t(\S+)")  # FILE:LINE:NAME SIZE KIND
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^ *([0-9a-f]+):\s+(\S+)\s*(.*)$")
RELOCATION = re.compile(r"^\s+[0-9a-f]+:\s+IMAGE_REL_I386_\w+\s+(\S+)$")
TARGET = re.compile(r"^0x([0-9a-f]+) <(.+?)(\+0x[0-9a-f]+)?>$")
ESP_CHANGE = re.compile(r"^\$(-?\d+), %esp$")
FRAME_POINTER_RESTORE = re.compile(r"^(-?\d+)\(%ebp\), %esp$")
SLOT_OPERAND = re.compile(r"^\*(-?\d*)\(%\w+\)$")
READ_ONLY = ("test", "cmp")  # instructions that name a register last without writing it


def fail(message):
    sys.exit(f"check-budgets: {message}")


def tool(name):
    path = shutil.which(name) or shutil.which(f"{name}-14")
    if path is None:
        fail(f"{name} not found")
    return path


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def short(name):
    """OnSmbusReady for ?OnSmbusReady@@YAI...; C names lose the leading underscore."""
    return name[1:].split("@")[0] if name.startswith("?") else name.removeprefix("_")


def image_size(image):
    sections = run(tool("llvm-readobj"), "--sections", str(image))
    sizes = re.findall(r"Name: (\S+) .*\n\s+VirtualSize: (0x[0-9A-F]+)", sections)
    return sum(int(size, 16) for name, size in sizes if name in SIZE_SECTIONS)


def function_sizes(obj):
    """{name: bytes} of each function an object defines, up to the next one in its section."""
    dump = run(tool("llvm-readobj"), "--sections", "--symbols", str(obj))
    section_ends = {int(number): int(size) for number, size in SECTION_SIZE.findall(dump)}
    starts = sorted((int(section), int(value), name) for name, value, section in FUNCTION_SYMBOL.findall(dump))
    ends = [(section, value) for section, value, _ in starts[1:]] + [(None, None)]
    return {name: (end if next_section == section else section_ends[section]) - value
            for (section, value, name), (next_section, end) in zip(starts, ends)}


def compression_code(functions, sizes):
    """Bytes of the SHA-256 compression function and of the functions it calls directly,
    from the disassembly and the function sizes of the objects that hold them."""
    names = [name for name in functions if short(name) == COMPRESSION_FUNCTION]
    if len(names) != 1:
        fail(f"{len(names)} functions named {COMPRESSION_FUNCTION} in the objects")
    found, pending = set(), names
    while pending:
        name = pending.pop()
        if name not in found:
            found.add(name)
            for _, mnemonic, operands, symbol in functions[name]:
                target = TARGET.match(operands)
                callee = symbol or (target[2] if target else None)
                if (mnemonic.startswith("j") or mnemonic == "calll") and callee not in (None, name):
                    pending.append(callee)
    return sum(sizes[name] for name in found)


def read_stack_usage(su_files):
    """Frame size and source file of each function, keyed by its .su name."""
    usage = {}
    for su in su_files:
        for line in su.read_text().splitlines():
            location, name, size, kind = SU_LINE.fullmatch(line).groups()
            if kind != "static":
                fail(f"{name} ({location}) has a {kind} frame")
            # An inline function may be emitted by several objects.
            usage[name] = (max(int(size), usage.get(name, (0, ""))[0]), pathlib.Path(location).name)
    return usage


def disassemble(obj):
    """Each function's instructions as [address, mnemonic, operands, relocated symbol]."""
    functions, current = {}, None
    for line in run(tool("llvm-objdump"), "-dr", "--no-show-raw-insn", str(obj)).splitlines():
        if match := FUNCTION.match(line):
            current = functions.setdefault(match[1], [])
        elif match := RELOCATION.match(line):
            current[-1][3] = match[1]
        elif current is not None and (match := INSTRUCTION.match(line)):
            operands = match[3].split("#")[0].strip()  # without a "# imm = 0x220" comment
            current.append([int(match[1], 16), match[2], operands, None])
    return functions


def table_slots(obj):
    """{slot offset: functions} of the PMIC_OPS tables an object defines."""
    dump = run(tool("llvm-readobj"), "--symbols", "--relocations", str(obj))
    symbols = re.findall(r"Name: (\S+)\n\s+Value: (\d+)\n\s+Section: \S+ \((\d+)\)", dump)
    # (section, offset) of each PMIC_OPS variable: "@@3" marks a variable in a mangled name.
    tables = [(int(section), int(value)) for name, value, section in symbols
              if "@@3" + PMIC_OPS_TYPE in name]
    slots = {}
    for section, body in re.findall(r"Section \((\d+)\) \S+ \{\n(.*?)\n\s*\}", dump, re.S):
        for offset, symbol in re.findall(r"(0x[0-9A-F]+) IMAGE_REL_I386_DIR32 (\S+)", body):
            offset = int(offset, 16)
            starts = [start for where, start in tables if where == int(section) and start <= offset]
            if starts and "@@Y" in symbol:  # a function, not a table in the selection list
                slots.setdefault(offset - max(starts), set()).add(symbol)
    return slots


def slot_of(instructions, index):
    """The PMIC_OPS offset an indirect call at index loads its target from, or None."""
    operand = instructions[index][2]
    if match := SLOT_OPERAND.match(operand):
        return int(match[1] or 0)
    for _, mnemonic, operands, _ in reversed(instructions[:index]):
        if operands.endswith(", " + operand[1:]) and not mnemonic.startswith(READ_ONLY):
            load = re.fullmatch(r"(-?\d*)\(%\w+\), %\w+", operands)
            return int(load[1] or 0) if mnemonic == "movl" and load else None
    return None


def indirect_callees(instructions, index, handles_pmic, pmic_slots):
    """The module's functions an indirect call may reach; none for a call out of the module."""
    if not handles_pmic:
        return set()
    slot = slot_of(instructions, index)
    return set().union(*pmic_slots.values()) if slot is None else pmic_slots.get(slot, set())


def frame_calls(name, instructions, frame, pmic_slots):
    """The function's own peak and its calls as (stack in use, callees, is tail call).

    The stack in use is followed from the entry in address order: a jump carries it to
    its target, and a block that only a jump table or a later jump reaches starts with
    the frame of .su plus any realignment padding. Two paths that disagree fail.
    """
    handles_pmic = PMIC_OPS_TYPE in name or any(s and PMIC_OPS_TYPE in s for *_, s in instructions)
    at, carried = {}, {}  # the depth at each instruction, and the depth jumps carry to a target
    depth, padding, frame_pointer, peak, calls, falls_through = 0, 0, 0, frame, [], True

    def arrive(address, incoming):
        known = at.get(address, carried.setdefault(address, incoming))
        if known != incoming:
            fail(f"{short(name)} reaches {address:#x} with {known} bytes and with {incoming}")

    for index, (address, mnemonic, operands, symbol) in enumerate(instructions):
        if not falls_through:
            depth = carried.get(address, frame + padding)
        arrive(address, depth)
        at[address] = depth
        change = ESP_CHANGE.match(operands)
        restore = FRAME_POINTER_RESTORE.match(operands)
        if mnemonic.startswith("push"):
            depth += RETURN_ADDRESS
        elif mnemonic.startswith("pop"):
            depth -= RETURN_ADDRESS
        elif change and mnemonic in ("subl", "addl"):
            depth += int(change[1]) * (1 if mnemonic == "subl" else -1)
        elif change and mnemonic == "andl":
            padding = -int(change[1]) - ENTRY_ALIGNMENT
            depth += padding
        elif mnemonic == "movl" and operands == "%esp, %ebp":
            frame_pointer = depth
        elif mnemonic == "leal" and restore:
            depth = frame_pointer - int(restore[1])
        peak = max(peak, depth)
        jump = mnemonic.startswith("j")
        falls_through = mnemonic not in ("jmp", "jmpl") and not mnemonic.startswith("ret")
        target = TARGET.match(operands)
        if operands.startswith("*") and "(," in operands:
            continue  # a jump through a table of the function's own blocks
        if operands.startswith("*") and (jump or mnemonic == "calll"):
            callees = indirect_callees(instructions, index, handles_pmic, pmic_slots)
            calls.append((depth, callees, jump))
        elif (jump or mnemonic == "calll") and (symbol or target[2] != name):
            calls.append((depth, {symbol or target[2]}, jump))
        elif jump:
            arrive(int(target[1], 16), depth)
    return peak, calls


def read_measured(path):
    measured = {}
    try:
        lines = path.read_text().splitlines()
    except OSError as error:
        fail(f"cannot read the measured stack depths: {error}")
    for line in lines:
        fields = line.split()
        if len(fields) != 2 or not fields[1].isdigit():
            fail(f"{path}: not a line FUNCTION DEPTH: {line!r}")
        measured[fields[0]] = int(fields[1])
    return measured


def measure(build):
    """[(figure, bytes, budget, chain of calls for a stack depth)] of the build."""
    su_files = sorted(build.rglob("*.su"))
    if not su_files:
        fail(f"no .su files under {build} (is -fstack-usage in the compile flags?)")
    usage = read_stack_usage(su_files)
    objects = [su.with_suffix(".obj") for su in su_files]
    pmic_slots = {}
    for obj in objects:
        for slot, functions in table_slots(obj).items():
            pmic_slots.setdefault(slot, set()).update(functions)

    functions = {name: instructions for obj in objects for name, instructions in disassemble(obj).items()}
    graph = {}
    for name, instructions in functions.items():
        su_name = name if name.startswith("?") else name[1:]
        if su_name not in usage:
            fail(f"no stack usage for {name}")
        graph[name] = frame_calls(name, instructions, usage[su_name][0], pmic_slots)

    def label(name):
        return f"{short(name)} ({usage[name if name.startswith('?') else name[1:]][1]})"

    worst = {}  # name: (depth below the caller's stack pointer, chain)

    def deepest(name, path):
        if name in path:
            fail("recursion: " + " -> ".join(label(n) for n in path[path.index(name):] + [name]))
        if name not in worst:
            if name not in graph:
                fail(f"{label(path[-1])} calls {name}, which is not in the module")
            peak, calls = graph[name]
            best = (peak, [])
            for used, callees, tail in calls:
                for callee in sorted(callees):  # sorted: the same chain on every run
                    below, chain = deepest(callee, path + [name])
                    # A tail call reuses the return address already counted.
                    below -= RETURN_ADDRESS if tail else 0
                    best = max(best, (used + below, chain), key=lambda b: b[0])
                if not callees:  # a leaf outside the module: only the return address is ours
                    best = max(best, (used + RETURN_ADDRESS, []), key=lambda b: b[0])
            worst[name] = (RETURN_ADDRESS + best[0], [name] + best[1])
        return worst[name]

    figures = []
    for hook, budget in HOOKS:
        names = [name for name in graph if short(name) == hook]
        if len(names) != 1:
            fail(f"{len(names)} functions named {hook} in the objects")
        used, chain = deepest(names[0], [])
        figures.append((f"`{hook}` stack", used, budget, " -> ".join(label(n) for n in chain)))

    sizes = {name: size for obj in objects for name, size in function_sizes(obj).items()}
    figures.append(("SHA-256 compression code", compression_code(functions, sizes), COMPRESSION_BUDGET, None))
    image = build / "platform/ia32/peiboard.efi"
    figures.append(("image size (" + " + ".join(f"`{s}`" for s in SIZE_SECTIONS) + ")", image_size(image),
                    SIZE_BUDGET, None))
    return figures


def markdown(figures):
    lines = ["| Figure | Bytes | Budget |", "|---|---:|---:|"]
    lines += [f"| {figure} | {used:,} | {budget:,} |" for figure, used, budget, _ in figures]
    return "\n".join(lines) + "\n"


README_BEGIN = "<!-- from scripts/check-budgets.py --markdown: begin -->\n"
README_END = "<!-- from scripts/check-budgets.py --markdown: end -->\n"


def check_readme(path, table, write):
    """The README's table between its two markers is the table of this build."""
    text = path.read_text()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        fail(f"{path}: no table between {README_BEGIN.strip()} and {README_END.strip()}")
    held = text[begin + len(README_BEGIN):end]
    if held == table:
        return
    if write:
        path.write_text(text[:begin + len(README_BEGIN)] + table + text[end:])
        print(f"check-budgets: {path}: the figures of this build written")
        return
    changes = "".join(difflib.unified_diff(held.splitlines(True), table.splitlines(True), f"{path}", "this build"))
    fail(f"{path}: the figures differ from the build's (make readme-figures writes them):\n{changes}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--markdown", action="store_true", help="print the figures as the README's table")
    parser.add_argument("--readme", type=pathlib.Path, help="check that this file holds the figures of the build")
    parser.add_argument("--write", action="store_true", help="with --readme: write the figures there instead")
    parser.add_argument("--measured", type=pathlib.Path,
                        help="stack depths measured on the emulated processor, to show beside the computed ones")
    options = parser.parse_args()
    figures = measure(options.build)
    if options.markdown:
        sys.stdout.write(markdown(figures))
        return
    if options.readme:
        check_readme(options.readme, markdown(figures), options.write)
        return

    measured = read_measured(options.measured) if options.measured else None
    overruns = []
    print(f"{'figure':<40}{'bytes':>7}{'budget':>8}" + (f"{'measured':>10}" if measured is not None else ""))
    for figure, used, budget, chain in figures:
        hook = figure[1:-len("` stack")] if figure.endswith("` stack") else None
        seen = measured.pop(hook, None) if measured is not None and hook else None
        shown = "" if measured is None else f"{'-' if seen is None else seen:>10}"
        print(f"{figure.replace('`', ''):<40}{used:>7}{budget:>8}{shown}")
        if used > budget:
            overruns.append(f"{figure.replace('`', '')} is {used} bytes, budget {budget}" +
                            (f": {chain}" if chain else ""))
        if seen is not None and seen > used:
            overruns.append(f"{hook} used {seen} bytes of stack on the emulated processor, more than the {used} computed")
    if measured:
        overruns.append("measured functions the computation does not know: " + ", ".join(sorted(measured)))
    if overruns:
        fail("\n  ".join(["over budget:"] + overruns))
    print("check-budgets: OK")


if __name__ == "__main__":
    main()
