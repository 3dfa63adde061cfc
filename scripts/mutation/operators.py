"""The mutants of one file: the faults, each a one-line change a tired engineer makes:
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
"""

import re
from dataclasses import dataclass

from .cpp import (ASSIGNED, CALLEE, code_mask, declared_name, is_call_statement, matching_paren, split_arguments,
                  statements)
from .tree import ROOT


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
