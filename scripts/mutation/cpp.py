"""Reading C++ well enough to mutate it: the code without its comments, literals and
preprocessor lines, its parentheses and arguments, its statements and which of them are
calls or declarations initialised by a call."""

import re
from dataclasses import dataclass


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
