#!/usr/bin/env python3
"""Mutation testing of the module: plants one fault at a time in peim/, rebuilds the sim
tests and runs them. A mutant the tests fail on (or hang on) is caught; one they pass
on survives, unless scripts/mutants-equivalent.txt lists it with the reason it cannot
change what the module does.

The faults, each a one-line change a tired engineer makes:
  relational   a boundary moved: < and <=, > and >= swapped
  constant     an integer constant changed: a hex constant (register, mask, table entry)
               with its lowest set bit flipped (0 becomes 1); a decimal one (a count, a
               bound, a delay, a bit number) one more and one less
  delete       a call statement deleted: a hardware access, a service or PPI call, a helper
  swap         two adjacent call statements (or declarations initialised by one) swapped
  status       a status assignment dropped: the call stays, its status is not kept
  rmw          a read-modify-write (...Or..., ...And..., ...AndThenOr...) made a plain write
               of its OR (or AND) value
  guid         the last byte of a GUID literal changed

Each worker owns a copy of the tree with its own sim build (build/mutants/copy-N/),
configured and built once and brought up to date before each run; a copy takes the
mutants of one file a run at a time, so a rebuild is one object, the library and the test
programs (a header's mutant rebuilds everything that includes it: headers go last). The
tests of the mutated file's folder of tests/ run first, then the rest in parallel groups
of about equal time; the first failure ends the run. A run that exceeds the timeout (ten
times the unmutated run: a hang) counts as caught. A mutant that does not compile is
counted apart.

Usage: mutants.py [--files PATH...] [--jobs N] [--list]
       mutants.py --again   the last run's survivors only, after tests changed
       mutants.py --docs    only the section of docs/robustness.md from the last run

A run over all of peim/ (and --again) also writes the section "## Mutants" of
docs/robustness.md: the figures, the equivalent mutants with their reasons, the survivors.

Writes build/mutants/survivors.txt (file:line: operator change | code, as they are found),
build/mutants/results.txt (every mutant, its result, its time and the test that caught it)
and build/mutants/summary.md (the figures per operator).
"""

import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EQUIVALENT_LIST = ROOT / "scripts" / "mutants-equivalent.txt"
TEST_BINARY = Path("build/sim/tests/peiboard_tests")
BUILD_TARGETS = ["peiboard_tests", "peiboard"]
# The mutated tree of a worker is a copy of every file git knows (tracked or not ignored).
MIRRORED_TOP_LEVEL_EXCLUDED = {"build", ".git"}
# Mutants of one file a copy takes at a time.
CHUNK = 20


# ---------------------------------------------------------------------------------------
# Reading C++ well enough to mutate it
# ---------------------------------------------------------------------------------------

def code_mask(text):
    """The text with comments, string and character literals and preprocessor lines
    blanked out (newlines kept), so that positions match the original."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if c in " \t":
            i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for j in range(i, end):
                if text[j] != "\n":
                    out[j] = " "
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i, min(j + 1, n)):
                out[k] = " "
            i = j + 1
            continue
        i += 1
    return "".join(out)


def matching_paren(masked, open_index):
    depth = 0
    for i in range(open_index, len(masked)):
        if masked[i] == "(":
            depth += 1
        elif masked[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def split_arguments(masked, open_index, close_index):
    """(start, end) of each top-level argument between the parentheses."""
    spans, depth, start = [], 0, open_index + 1
    for i in range(open_index + 1, close_index):
        c = masked[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            spans.append((start, i))
            start = i + 1
    spans.append((start, close_index))
    return spans


@dataclass
class Statement:
    start: int  # first character
    end: int    # one past the ';'
    text: str   # masked text without the ';', whitespace collapsed


def statements(masked):
    """Every ';'-terminated piece at parenthesis depth 0, split at ';', '{' and '}'."""
    result, depth, start = [], 0, 0
    for i, c in enumerate(masked):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif depth == 0 and c in ";{}":
            if c == ";":
                body = masked[start:i]
                stripped = body.lstrip()
                first = start + len(body) - len(stripped)
                if stripped.strip():
                    result.append(Statement(first, i + 1, " ".join(stripped.split())))
            start = i + 1
    return result


KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "static_assert", "do", "else", "case",
            "alignof", "decltype", "using", "typedef", "namespace", "template", "throw", "goto"}
CALLEE = r"(?:\(\*\w+\)->|\w+(?:\.|->))*(\w+)"
CALL_STATEMENT = re.compile(r"^" + CALLEE + r"\s*\((.*)\)$", re.S)
DECLARED_BY_CALL = re.compile(r"^(?:const\s+)?[A-Za-z_][\w:]*(?:\s*\*)*\s+\**(\w+)\s*=\s*(" + CALLEE + r"\s*\(.*\))$", re.S)
ASSIGNED = re.compile(r"^(\w+)\s*=\s*(.*)$", re.S)


def is_call_statement(statement):
    match = CALL_STATEMENT.match(statement.text)
    return match is not None and is_function_name(match.group(1)) and balanced(statement.text)


def is_function_name(name):
    """Not a keyword, nor a type in capitals (a member such as 'EFI_STATUS(EFIAPI* Op)(...)')."""
    return name not in KEYWORDS and not re.fullmatch(r"[A-Z][A-Z0-9_]*|void|u?int\d+_t|bool|char", name)


def balanced(text):
    depth = 0
    for c in text:
        depth += c == "("
        depth -= c == ")"
        if depth < 0:
            return False
    return depth == 0 and "{" not in text and "}" not in text


def declared_name(statement):
    match = DECLARED_BY_CALL.match(statement.text)
    if match and is_function_name(match.group(3)) and balanced(match.group(2)):
        return match.group(1)
    return None


# ---------------------------------------------------------------------------------------
# The mutants of one file
# ---------------------------------------------------------------------------------------

@dataclass
class Mutant:
    path: str        # relative to the tree, e.g. peim/pmic/PmicType5.cpp
    line: int
    operator: str
    change: str      # what was changed, e.g. "0x04 -> 0x00"
    code: str        # the original code of the line (or statement), collapsed
    edits: list      # (start, end, replacement) on the original text, not overlapping
    key: str = ""
    result: str = ""
    detail: str = ""
    seconds: float = 0.0

    def apply(self, text):
        for start, end, replacement in sorted(self.edits, reverse=True):
            text = text[:start] + replacement + text[end:]
        return text


def line_of(text, index):
    return text.count("\n", 0, index) + 1


def line_text(text, index):
    start = text.rfind("\n", 0, index) + 1
    end = text.find("\n", index)
    return " ".join(text[start:end if end >= 0 else len(text)].split())


GUID_LITERAL = re.compile(
    r"\{\s*0x[0-9A-Fa-f]{1,8}\s*,\s*0x[0-9A-Fa-f]{1,4}\s*,\s*0x[0-9A-Fa-f]{1,4}\s*,\s*\{(?:\s*0x[0-9A-Fa-f]{1,2}\s*,){7}\s*(0x[0-9A-Fa-f]{1,2})\s*\}\s*\}")
INTEGER = re.compile(r"(?<![\w.])(0[xX][0-9A-Fa-f]+|\d+)([uUlL]*)(?![\w.])")
RELATIONAL = re.compile(r"(?<=\s)(<=|>=|<|>)(?=\s)")
RMW = re.compile(r"\b(Mmio|Io|Pci|LegacyPci|Sideband)(AndThenOr|Or|And)(8|16|32)\s*\(")
# Lines whose constants are not behaviour: layout checks.
SKIPPED_LINE = re.compile(r"^\s*static_assert\b")
# The dimensions of an initialised array ("kTable[][2] = {"): one more element is a zero
# nobody reads, one fewer does not compile; unless the code takes the array's size
# (sizeof, a range-for), where the dimension is a count and mutated as one.
INITIALISED_ARRAY = re.compile(r"\b[A-Za-z_]\w*[\s*&]+([A-Za-z_]\w*)\s*((?:\[[^\]\n]*\])+)\s*(?=[={])")


def array_dimension_spans(masked):
    spans = []
    for match in INITIALISED_ARRAY.finditer(masked):
        name = match.group(1)
        if not re.search(rf"sizeof\s*\(\s*{name}\s*\)|:\s*{name}\s*\)", masked):
            spans.append(match.span(2))
    return spans


def relational_mutants(path, text, masked):
    swapped = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
    for match in RELATIONAL.finditer(masked):
        operator = match.group(1)
        # "a < b" and "a > b" only; a template argument list has no spaces around its brackets.
        yield Mutant(path, line_of(text, match.start()), "relational", f"{operator} -> {swapped[operator]}",
                     line_text(text, match.start()), [(match.start(), match.end(), swapped[operator])])


def flipped_lowest_bit(value):
    return value ^ (value & -value) if value else 1


def compared_literal(masked, start, end):
    """Whether the literal is an operand of a comparison (a loop or wait bound)."""
    before = masked[max(0, start - 4):start].rstrip()
    after = masked[end:end + 4].lstrip()
    # A shift (<<, >>) is no comparison.
    return (re.search(r"(<=|>=|(?<![<>])[<>]|==|!=)$", before) is not None
            or re.match(r"(<=|>=|[<>](?![<>=])|==|!=)\s", after) is not None)


def constant_mutants(path, text, masked, guid_spans):
    dimensions = array_dimension_spans(masked)
    for match in INTEGER.finditer(masked):
        start = match.start()
        if any(s <= start < e for s, e in guid_spans) or any(s <= start < e for s, e in dimensions):
            continue
        if SKIPPED_LINE.match(masked[masked.rfind("\n", 0, start) + 1:]):
            continue
        literal, suffix = match.group(1), match.group(2)
        hexadecimal = literal.lower().startswith("0x")
        value = int(literal, 16) if hexadecimal else int(literal)
        if compared_literal(masked, start, match.end()):
            values = [value + 1] if value == 0 else [value - 1, value + 1]
        elif hexadecimal:
            values = [flipped_lowest_bit(value)]  # a mask or a register: one bit
        else:
            values = [value + 1]  # a count, a size or a shift: one more
        for new_value in values:
            replacement = f"0x{new_value:0{len(literal) - 2}X}" if hexadecimal else str(new_value)
            yield Mutant(path, line_of(text, start), "constant", f"{literal}{suffix} -> {replacement}{suffix}",
                         line_text(text, start), [(start, match.end(1), replacement)])


def guid_mutants(path, text, masked):
    spans = []
    mutants = []
    for match in GUID_LITERAL.finditer(masked):
        spans.append((match.start(), match.end()))
        byte_start, byte_end = match.span(1)
        value = int(text[byte_start:byte_end], 16)
        replacement = f"0x{value ^ 0x01:02X}"
        name_line = line_text(text, match.start())
        code = " ".join(text[match.start():match.end()].split())
        if "=" in name_line:
            code = f"{name_line.split('=')[0].strip()} = {code}"
        mutants.append(Mutant(path, line_of(text, byte_start), "guid",
                              f"last byte {text[byte_start:byte_end]} -> {replacement}", code,
                              [(byte_start, byte_end, replacement)]))
    return spans, mutants


def statement_mutants(path, text, masked):
    all_statements = statements(masked)
    status_variables = set(re.findall(r"\bEFI_STATUS\s+(\w+)", masked))
    for statement in all_statements:
        code = " ".join(text[statement.start:statement.end].split())
        line = line_of(text, statement.start)
        if is_call_statement(statement):
            yield Mutant(path, line, "delete", "statement deleted", code, [(statement.start, statement.end, "")])
            continue
        assigned = ASSIGNED.match(statement.text)
        if assigned and assigned.group(1) in status_variables:
            value_start = statement.start + masked[statement.start:statement.end].index("=") + 1
            value = text[value_start:statement.end - 1].strip()
            replacement = f"{value};" if re.match(CALLEE + r"\s*\(", value) else ""
            yield Mutant(path, line, "status", "status assignment dropped", code,
                         [(statement.start, statement.end, replacement)])
            continue
        name = declared_name(statement)
        if name and statement.text.startswith("EFI_STATUS "):
            equals = statement.start + masked[statement.start:statement.end].index("=")
            value = text[equals + 1:statement.end - 1].strip()
            yield Mutant(path, line, "status", "status assignment dropped", code,
                         [(equals, statement.end, f"= EFI_SUCCESS;\n{value};")])

    # Adjacent statements of one block, both a call or a declaration initialised by one.
    for first, second in zip(all_statements, all_statements[1:]):
        if masked[first.end:second.start].strip():
            continue
        movable = [s for s in (first, second) if is_call_statement(s) or declared_name(s)]
        if len(movable) < 2:
            continue
        first_name = declared_name(first)
        second_name = declared_name(second)
        if first_name and re.search(rf"\b{first_name}\b", second.text):
            continue
        if second_name and re.search(rf"\b{second_name}\b", first.text):
            continue
        first_text = text[first.start:first.end]
        second_text = text[second.start:second.end]
        code = " ".join(first_text.split()) + " " + " ".join(second_text.split())
        yield Mutant(path, line_of(text, first.start), "swap", "adjacent statements swapped", code,
                     [(first.start, first.end, second_text), (second.start, second.end, first_text)])


def rmw_mutants(path, text, masked):
    for match in RMW.finditer(masked):
        prefix, kind, width = match.groups()
        open_index = match.end() - 1
        close_index = matching_paren(masked, open_index)
        if close_index < 0:
            continue
        # A declaration of the primitive itself is no use of it.
        before = masked[masked.rfind("\n", 0, match.start()) + 1:match.start()]
        if re.search(r"\b(uint\d+_t|void|inline)\b", before):
            continue
        arguments = [text[s:e].strip() for s, e in split_arguments(masked, open_index, close_index)]
        if prefix == "Sideband":
            read_opcode, write_opcode, port, register, enables, and_data, or_data = arguments
            new_arguments = [write_opcode, port, register, enables, or_data]
        elif kind == "AndThenOr":
            new_arguments = [arguments[0], arguments[2]]
        else:
            new_arguments = arguments
        plain = f"{prefix}Write{width}"
        yield Mutant(path, line_of(text, match.start()), "rmw", f"{prefix}{kind}{width} -> {plain}",
                     line_text(text, match.start()),
                     [(match.start(), close_index + 1, f"{plain}({', '.join(new_arguments)})")])


def mutants_of(path):
    text = (ROOT / path).read_text()
    masked = code_mask(text)
    guid_spans, guids = guid_mutants(path, text, masked)
    found = list(relational_mutants(path, text, masked))
    found += list(constant_mutants(path, text, masked, guid_spans))
    found += list(statement_mutants(path, text, masked))
    found += list(rmw_mutants(path, text, masked))
    found += guids
    found.sort(key=lambda m: (m.line, m.operator))
    # The key: file, change and code, numbered when the same change of the same code
    # occurs more than once in the file; no line number, so edits elsewhere keep it.
    seen = {}
    for mutant in found:
        base = f"{mutant.path}: {mutant.operator} {mutant.change} | {mutant.code}"
        seen[base] = seen.get(base, 0) + 1
        mutant.key = base if seen[base] == 1 else f"{base} #{seen[base]}"
    return found


def module_files(selection):
    if selection:
        files = []
        for item in selection:
            path = (ROOT / item)
            if path.is_dir():
                files += sorted(p for p in path.rglob("*") if p.suffix in (".cpp", ".h"))
            elif path.is_file():
                files.append(path)
            else:
                sys.exit(f"mutants: no such file or folder: {item}")
    else:
        files = sorted(p for p in (ROOT / "peim").rglob("*") if p.suffix in (".cpp", ".h"))
    relative = [str(p.resolve().relative_to(ROOT)) for p in files]
    outside = [p for p in relative if not p.startswith("peim/")]
    if outside:
        sys.exit(f"mutants: only the module's code (peim/) is mutated, not {', '.join(outside)}")
    return relative


# ---------------------------------------------------------------------------------------
# The equivalent list
# ---------------------------------------------------------------------------------------

def read_equivalents():
    """key -> reason. Each entry is 'key ## reason'; '#' lines are comments."""
    equivalents = {}
    if not EQUIVALENT_LIST.exists():
        return equivalents
    for number, line in enumerate(EQUIVALENT_LIST.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, separator, reason = line.partition(" ## ")
        if not separator or not reason.strip():
            sys.exit(f"{EQUIVALENT_LIST.relative_to(ROOT)}:{number}: an entry is 'key ## reason', with a reason")
        equivalents[key.strip()] = reason.strip()
    return equivalents


# ---------------------------------------------------------------------------------------
# Build copies
# ---------------------------------------------------------------------------------------

def tree_files():
    listing = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                             capture_output=True).stdout.decode().split("\0")
    return [f for f in listing if f and f.split("/")[0] not in MIRRORED_TOP_LEVEL_EXCLUDED and (ROOT / f).is_file()]


def sync_copy(copy):
    """Brings the copy's tree to the worktree's content, touching only what differs."""
    wanted = set(tree_files())
    for relative in wanted:
        source, target = ROOT / relative, copy / relative
        data = source.read_bytes()
        if target.exists() and target.read_bytes() == data:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        shutil.copymode(source, target)
    for path in copy.rglob("*"):
        relative = str(path.relative_to(copy))
        if relative.split("/")[0] in MIRRORED_TOP_LEVEL_EXCLUDED or not path.is_file():
            continue
        if relative not in wanted:
            path.unlink()


def build(copy, jobs, timeout):
    if not (copy / "build/sim/build.ninja").exists():
        run(["cmake", "--preset", "sim"], copy, timeout)
    return run(["cmake", "--build", "build/sim", "-j", str(jobs), "--target"] + BUILD_TARGETS, copy, timeout)


def run(command, cwd, timeout, env=None):
    """(returncode, output); returncode None on a timeout."""
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output.decode(errors="replace")


# ---------------------------------------------------------------------------------------
# Running the tests
# ---------------------------------------------------------------------------------------

TEST_DECLARATION = re.compile(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,", re.M)
TEST_PASSED = re.compile(r"^\[       OK \] (\S+) \((\d+) ms\)", re.M)


def suite_folders():
    """Suite name -> the folder of tests/ that declares it."""
    folders = {}
    for test_file in (ROOT / "tests").glob("*/*.cpp"):
        for suite in TEST_DECLARATION.findall(test_file.read_text()):
            folders[suite] = test_file.parent.name
    return folders


def base_suite(test_name):
    """'Cases/PmBlockBit4.Sets/0' -> 'PmBlockBit4'."""
    return test_name.split(".")[0].split("/")[-1]


class TestRunner:
    """Runs the sim tests of one copy: first those of the mutated file's folder, then the
    rest in parallel groups of about equal time (from the unmutated run); the first
    failure ends the run."""

    def __init__(self, durations, shards, timeout):
        self.durations = durations  # test name -> ms
        self.shards = shards
        self.timeout = timeout
        self.folders = suite_folders()
        self.plans = {}

    def plan(self, folder):
        if folder not in self.plans:
            first = [t for t in self.durations if folder and self.folders.get(base_suite(t)) == folder]
            rest = sorted((t for t in self.durations if t not in set(first)), key=lambda t: -self.durations[t])
            groups = [[] for _ in range(self.shards)]
            loads = [0] * self.shards
            for test in rest:
                lightest = loads.index(min(loads))
                groups[lightest].append(test)
                loads[lightest] += self.durations[test] + 1
            phases = [[first]] if first else []
            phases.append([g for g in groups if g])
            self.plans[folder] = phases
        return self.plans[folder]

    def run(self, copy, folder):
        """('passed' | 'failed' | 'timeout', the failing test)."""
        binary = copy / TEST_BINARY
        deadline = time.monotonic() + self.timeout
        for phase in self.plan(folder):
            outcome = run_tests(binary, [":".join(group) for group in phase], deadline)
            if outcome[0] != "passed":
                return outcome
        return "passed", ""


def run_tests(binary, filters, deadline):
    """Runs the test binary once per filter, side by side; stops all at the first failure."""
    processes = [subprocess.Popen([str(binary), f"--gtest_filter={f}", "--gtest_fail_fast"], cwd=binary.parent,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
                 for f in filters]
    readers = []
    outputs = [b""] * len(processes)

    def reader(index):
        outputs[index] = processes[index].stdout.read()

    for index in range(len(processes)):
        thread = threading.Thread(target=reader, args=(index,), daemon=True)
        thread.start()
        readers.append(thread)
    try:
        while True:
            running = False
            for index, process in enumerate(processes):
                if process.poll() is None:
                    running = True
                elif process.returncode != 0:
                    readers[index].join()
                    return "failed", failing_test(outputs[index].decode(errors="replace"), process.returncode)
            if not running:
                for thread in readers:
                    thread.join()
                return "passed", b"".join(outputs).decode(errors="replace")
            if time.monotonic() > deadline:
                return "timeout", ""
            time.sleep(0.01)
    finally:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def listed_tests(listing):
    """Full test names from --gtest_list_tests."""
    names, suite = [], ""
    for line in listing.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        name = line.split("#")[0].strip()
        if not line.startswith(" "):
            suite = name
        else:
            names.append(suite + name)
    return names


def failing_test(output, returncode):
    match = re.search(r"^\[  FAILED  \] (\S+)", output, re.M)
    if match:
        return match.group(1)
    return f"exit status {returncode}"


# ---------------------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", nargs="*", default=[], help="files or folders of peim/ (default: all of it)")
    parser.add_argument("--jobs", type=int, default=4, help="build copies working in parallel (default 4)")
    parser.add_argument("--shards", type=int, default=2, help="test processes per copy (default 2)")
    parser.add_argument("--out", default="build/mutants", help="where the copies and results go")
    parser.add_argument("--list", action="store_true", help="list the mutants without running them")
    parser.add_argument("--operators", default="", help="only these operators, comma-separated")
    parser.add_argument("--again", action="store_true",
                        help="run the last run's survivors again (after tests changed), and the mutants it did not "
                             "get to (an interrupted run), and update its results")
    parser.add_argument("--docs", action="store_true",
                        help="only write the section of docs/robustness.md from the last run over all of peim/")
    args = parser.parse_args()
    if args.docs:
        write_docs(ROOT / args.out)
        return 0

    files = module_files(args.files)
    mutants = [m for path in files for m in mutants_of(path)]
    if args.again:
        last = last_results(ROOT / args.out)
        mutants = [m for m in mutants if last.get(m.key, "passed") == "passed"]
    if args.operators:
        wanted = set(args.operators.split(","))
        mutants = [m for m in mutants if m.operator in wanted]
    if args.list:
        for mutant in mutants:
            print(survivor_line(mutant), end="")
        print(f"{len(mutants)} mutants", file=sys.stderr)
        return 0

    equivalents = read_equivalents()
    out = ROOT / args.out
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    pending = [m for m in mutants if m.key not in equivalents]
    for mutant in mutants:
        if mutant.key in equivalents:
            mutant.result, mutant.detail = "equivalent", equivalents[mutant.key]
    print(f"mutants: {len(mutants)} in {len(files)} files, {len(mutants) - len(pending)} listed as equivalent; "
          f"{args.jobs} build copies", flush=True)

    copies = [out / f"copy-{index}" for index in range(args.jobs)]
    # The copies share the processors between them; a header's mutant rebuilds most of
    # the tree, so each copy gets its part of them.
    build_jobs = max(1, (os.cpu_count() or 8) // args.jobs)

    def prepare(copy):
        copy.mkdir(parents=True, exist_ok=True)
        sync_copy(copy)
        return build(copy, build_jobs, 3600)

    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        for copy, (status, output) in zip(copies, pool.map(prepare, copies)):
            if status != 0:
                sys.exit(f"mutants: the unmutated tree does not build in {copy}:\n{output[-3000:]}")

    baseline_start = time.monotonic()
    listing = run([str(copies[0] / TEST_BINARY), "--gtest_list_tests"], copies[0] / TEST_BINARY.parent, 120)[1]
    names = listed_tests(listing)
    everything = TestRunner({name: 1 for name in names}, 4, 600)
    status, output = everything.run(copies[0], "")
    baseline_seconds = time.monotonic() - baseline_start
    if status != "passed":
        sys.exit(f"mutants: the unmutated tree fails its tests ({status} {output})")
    durations = {name: int(ms) for name, ms in TEST_PASSED.findall(output)}
    durations.update({name: 1 for name in names if name not in durations})  # skipped tests
    runner = TestRunner(durations, args.shards, max(60.0, 10 * baseline_seconds))
    print(f"mutants: copies ready in {baseline_start - started:.0f} s; the tests take {baseline_seconds:.1f} s; "
          f"a run past {runner.timeout:.0f} s is a hang", flush=True)

    # A free copy takes the next run of up to CHUNK mutants of one file: the sources
    # first, the headers (whose mutants rebuild everything that includes them) last.
    by_file = {}
    for mutant in pending:
        by_file.setdefault(mutant.path, []).append(mutant)
    queue = []
    for path, file_mutants in sorted(by_file.items(), key=lambda item: (item[0].endswith(".h"), item[0])):
        # A file with few mutants still spreads over every copy.
        size = max(1, min(CHUNK, -(-len(file_mutants) // len(copies))))
        queue += [(path, file_mutants[i:i + size]) for i in range(0, len(file_mutants), size)]
    lock = threading.Lock()
    done = [0]
    # Written as the run goes, so that survivors can be worked on before it ends (a run
    # again keeps the last results until it ends).
    progress_results = out / ("again-results.txt" if args.again else "results.txt")
    progress_survivors = out / ("again-survivors.txt" if args.again else "survivors.txt")
    progress_results.write_text("")
    progress_survivors.write_text("")

    def work(copy):
        while True:
            with lock:
                if not queue:
                    return
                path, file_mutants = queue.pop(0)
            source = copy / path
            original = source.read_text()
            folder = path.split("/")[1] if path.count("/") >= 2 and not path.startswith("peim/include/") else ""
            try:
                for mutant in file_mutants:
                    began = time.monotonic()
                    source.write_text(mutant.apply(original))
                    status, output = build(copy, build_jobs, 1800)
                    if status != 0:
                        mutant.result, mutant.detail = "not-built", first_error(output)
                    else:
                        mutant.result, mutant.detail = runner.run(copy, folder)
                        if mutant.result == "failed":
                            mutant.result = "caught"
                    mutant.seconds = time.monotonic() - began
                    with lock:
                        done[0] += 1
                        with open(progress_results, "a") as results:
                            results.write(result_line(mutant))
                        if mutant.result == "passed":
                            with open(progress_survivors, "a") as listing:
                                listing.write(survivor_line(mutant))
                        if done[0] % 50 == 0:
                            print(f"mutants: {done[0]}/{len(pending)} after {time.monotonic() - started:.0f} s",
                                  flush=True)
            finally:
                source.write_text(original)

    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        list(pool.map(work, copies))
    elapsed = time.monotonic() - started
    if args.again:
        update_results(out, mutants, elapsed)
    else:
        write_results(out, mutants, equivalents, files, elapsed, args)
    if not args.files and not args.operators:
        write_docs(out)
    return 0


def key_of(description):
    """The key of a mutant from its line in results.txt ('file:line: change | code'):
    lines moved by edits elsewhere in the file keep it."""
    path, _, rest = description.partition(":")
    return f"{path}:{rest.partition(':')[2]}"


def last_results(out):
    """key -> result of the last run."""
    if not (out / "results.txt").exists():
        sys.exit("mutants: no results; run `make mutants` first")
    results = {}
    for line in (out / "results.txt").read_text().splitlines():
        result, _, description = line.split("\t")[:3]
        results[key_of(description)] = result
    return results


def update_results(out, again, elapsed):
    """Puts the results of the mutants run again into results.txt and survivors.txt,
    and says so in summary.md."""
    by_key = {m.key: m for m in again if m.result}
    lines = []
    for line in (out / "results.txt").read_text().splitlines():
        key = key_of(line.split("\t")[2])
        lines.append(result_line(by_key.pop(key)).rstrip("\n") if key in by_key else line)
    lines += [result_line(m).rstrip("\n") for m in by_key.values()]
    (out / "results.txt").write_text("\n".join(lines) + "\n")
    survivors = [line.split("\t")[2] + "\n" for line in lines if line.startswith("passed\t")]
    (out / "survivors.txt").write_text("".join(survivors))
    caught = sum(1 for m in again if m.result in ("caught", "timeout"))
    summary = (out / "summary.md").read_text().splitlines()
    runs_again = sum(1 for line in summary if line.startswith("Run again"))
    summary.insert(3 + runs_again, f"Run again, the survivors after the tests changed and those not run before: {len(again)} "
                      f"in {elapsed / 60:.1f} min, {caught} caught.")
    (out / "summary.md").write_text("\n".join(summary) + "\n")
    print("\n".join(summary))


def first_error(output):
    match = re.search(r"error: (.*)", output)
    return match.group(1).strip() if match else output.strip().splitlines()[-1] if output.strip() else ""


def survivor_line(mutant):
    """The key with the line: 'file:line: operator change | code', and ' #n' when the
    same change of the same code comes more than once in the file."""
    return f"{mutant.path}:{mutant.line}:{mutant.key[len(mutant.path) + 1:]}\n"


def result_line(mutant):
    return f"{mutant.result}\t{mutant.seconds:.1f}\t{survivor_line(mutant).rstrip()}\t{mutant.detail}\n"


# ---------------------------------------------------------------------------------------
# The section of docs/robustness.md
# ---------------------------------------------------------------------------------------

DOCS = ROOT / "docs" / "robustness.md"
DOCS_HEADING = "## Mutants"
RESULT_NAMES = {"caught": "caught", "timeout": "hang", "equivalent": "equivalent", "passed": "survived",
                "not-built": "did not build"}


def write_docs(out):
    """The section "## Mutants" of docs/robustness.md from the last run over all of
    peim/ (build/mutants/results.txt and summary.md), with the equivalent list as it is
    now: a survivor listed since the run counts as equivalent. `make robustness` keeps
    the section as it is."""
    results, summary = out / "results.txt", out / "summary.md"
    if not results.exists() or not summary.exists():
        sys.exit("mutants: no results; run `make mutants` first")
    run_line = " ".join(line for line in summary.read_text().splitlines()
                        if line.strip() and not line.startswith(("#", "|")))
    equivalents = read_equivalents()
    current = {}
    rows = []
    gone = []
    for line in results.read_text().splitlines():
        result, _, description = line.split("\t")[:3]
        path = description.split(":")[0]
        if path not in current:
            current[path] = {m.key: m for m in mutants_of(path)}
        mutant = current[path].get(key_of(description))
        if mutant is None:
            # Its code changed, or the mutant is made no more: its result says nothing now.
            gone.append(description)
            continue
        if mutant.key in equivalents and result in ("passed", "equivalent"):
            result = "equivalent"
        rows.append((result, mutant))
    if gone:
        print(f"mutants: {len(gone)} results are of mutants the module no longer has, left out "
              f"(`make mutants AGAIN=1` runs what replaced them):", file=sys.stderr)
        for description in gone:
            print(f"  {description}", file=sys.stderr)
    ran = {m.key for _, m in rows}
    not_run = [m for path in module_files([]) for m in mutants_of(path) if m.key not in ran]
    counts = collections.Counter(result for result, _ in rows)
    by_operator = collections.defaultdict(collections.Counter)
    for result, mutant in rows:
        by_operator[mutant.operator][result] += 1
    columns = list(RESULT_NAMES)
    lines = [
        DOCS_HEADING,
        "",
        *textwrap.wrap(
            "`make mutants` (scripts/mutants.py) plants one fault at a time in the module's code and runs the sim "
            "tests against each: boundaries moved, constants changed, call statements deleted or swapped, statuses "
            "dropped, read-modify-writes made plain writes, GUID bytes changed. A mutant is caught when a test "
            "fails (or hangs); one that passes every test survives, unless scripts/mutants-equivalent.txt gives "
            "the reason it cannot change what the module does. Last run over all of peim/: " + run_line.strip()
            + " A mutant that does not compile counts apart.", 100),
        "",
        *(textwrap.wrap(f"Not run yet: {len(not_run)} mutants, in " + ", ".join(sorted({m.path for m in not_run}))
                        + " (`make mutants AGAIN=1` runs them).", 100) + [""] if not_run else []),
        "| operator | mutants | " + " | ".join(RESULT_NAMES[c] for c in columns) + " |",
        "|---|---:|" + "---:|" * len(columns),
    ]
    for operator in sorted(by_operator):
        row = by_operator[operator]
        lines.append(f"| {operator} | {sum(row.values())} | " + " | ".join(str(row[c]) for c in columns) + " |")
    lines.append(f"| all | {len(rows)} | " + " | ".join(str(counts[c]) for c in columns) + " |")
    equivalent = [m for result, m in rows if result == "equivalent"]
    survivors = [m for result, m in rows if result == "passed"]
    lines += ["", "### Equivalent mutants", "", "| file:line | mutant | code | why it changes nothing |",
              "|---|---|---|---|"]
    lines += [f"| {m.path}:{m.line} | {m.operator} {cell(m.change)} | `{cell(m.code)}` | {cell(equivalents[m.key])} |"
              for m in equivalent]
    lines += ["", "### Survivors", ""]
    if survivors:
        lines += [f"{len(survivors)} mutants pass every test and have no reason listed: each is a fault the tests "
                  "do not yet catch.", "", "| file:line | mutant | code |", "|---|---|---|"]
        lines += [f"| {m.path}:{m.line} | {m.operator} {cell(m.change)} | `{cell(m.code)}` |" for m in survivors]
    else:
        lines += ["None."]
    replace_docs_section(lines)
    print(f"mutants: wrote the section \"{DOCS_HEADING}\" of {DOCS.relative_to(ROOT)}", file=sys.stderr)


def cell(text):
    return text.replace("|", "\\|")


def replace_docs_section(lines):
    """Puts the section in place of the one there, or where `make robustness` keeps it:
    before the defects found and fixed."""
    text = DOCS.read_text() if DOCS.exists() else ""
    kept = text.splitlines()
    start = next((i for i, line in enumerate(kept) if line == DOCS_HEADING), None)
    if start is None:
        before = next((i for i, line in enumerate(kept) if line == "## Defects found and fixed"), len(kept))
        kept[before:before] = lines + [""]
    else:
        end = next((i for i in range(start + 1, len(kept)) if kept[i].startswith("## ")), len(kept))
        kept[start:end] = lines + ([""] if end < len(kept) else [])
    DOCS.write_text("\n".join(kept).rstrip() + "\n")


def write_results(out, mutants, equivalents, files, elapsed, args):
    survivors = [m for m in mutants if m.result == "passed"]
    counts = {}
    for mutant in mutants:
        counts[mutant.result] = counts.get(mutant.result, 0) + 1
    (out / "results.txt").write_text("".join(result_line(m) for m in mutants))
    (out / "survivors.txt").write_text("".join(survivor_line(m) for m in survivors))
    keys = {m.key for m in mutants}
    stale = [key for key in equivalents if key.split(":")[0] in files and key not in keys]
    by_operator = {}
    for mutant in mutants:
        row = by_operator.setdefault(mutant.operator, {})
        row[mutant.result] = row.get(mutant.result, 0) + 1
    columns = ["caught", "timeout", "equivalent", "passed", "not-built"]
    lines = [
        "# Mutants",
        "",
        f"{len(files)} files of peim/, {len(mutants)} mutants in {elapsed / 60:.1f} min with {args.jobs} build copies.",
        "",
        "| operator | mutants | caught | hang | equivalent | survived | did not build |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for operator in sorted(by_operator):
        row = by_operator[operator]
        lines.append(f"| {operator} | {sum(row.values())} | " + " | ".join(str(row.get(c, 0)) for c in columns) + " |")
    lines.append("| all | " + str(len(mutants)) + " | " + " | ".join(str(counts.get(c, 0)) for c in columns) + " |")
    if stale:
        lines += ["", "Entries of the equivalent list that match no mutant any more:", ""]
        lines += [f"- `{key}`" for key in stale]
    (out / "summary.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"\nsurvivors: {out.relative_to(ROOT) / 'survivors.txt'} ({len(survivors)})")


if __name__ == "__main__":
    sys.exit(main())
