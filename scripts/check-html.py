#!/usr/bin/env python3
"""The HTML pages of `peiboard boot --html` and `peiboard diff --html` in headless Chromium.

  check-html.py PEIBOARD OUT_DIR

For each library board: the page loads with no console message at all (the page logs
nothing; an error, an uncaught exception or a request its policy blocked each print
one), its policy allows no request, and the memory-map ranges it draws (data-lane,
data-start, data-end) are the JSON report's: the MTRRs' memory types, and the ranges
of the resource, memory-allocation and firmware-volume HOBs. The outcome and the steps
it draws are the report's too. A board whose name and description are markup loads
with no console message and shows them as text. A diff page marks the first
difference `peiboard diff --json` gives, on both sides; an identical pair marks none.
Numbers of the JSON report are read as numbers or hex strings alike.
"""
import concurrent.futures
import html.parser
import json
import os
import pathlib
import subprocess
import sys

CHROMIUM = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0"]
POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'"
# A board file name and description that would run if the page let them be markup.
HOSTILE_NAME = "<img src=x onerror=console.error(1)>"
HOSTILE_DESCRIPTION = "</script><script>console.error(2)</script><b onclick=x>bold</b>"


def number(value):
    return int(value, 0) if isinstance(value, str) else int(value)


class Dom(html.parser.HTMLParser):
    """The elements of a dumped DOM, each as (tag, attributes), the text of each h1 and
    of each element of class "why"."""

    def __init__(self, text):
        super().__init__()
        self.elements = []
        self.headings = []
        self.whys = []
        self._in_heading = False
        self._why_depth = 0  # elements open inside the why element being read
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.elements.append((tag, attributes))
        if tag == "h1":
            self._in_heading = True
            self.headings.append("")
        if self._why_depth:
            self._why_depth += 1
        elif "why" in attributes.get("class", "").split():
            self._why_depth = 1
            self.whys.append("")

    def handle_endtag(self, tag):
        if tag == "h1":
            self._in_heading = False
        if self._why_depth:
            self._why_depth -= 1

    def handle_data(self, data):
        if self._in_heading:
            self.headings[-1] += data
        if self._why_depth:
            self.whys[-1] += data

    def having(self, attribute, value=None):
        return [a for _, a in self.elements if attribute in a and (value is None or a[attribute] == value)]

    def with_class(self, name):
        return [a for _, a in self.elements if name in a.get("class", "").split()]


def load(page):
    """The page's DOM once its script has run, and the console messages it printed."""
    run = subprocess.run(CHROMIUM + ["--dump-dom", page.resolve().as_uri()], capture_output=True, text=True,
                         timeout=120)
    if run.returncode != 0:
        raise AssertionError(f"{page}: chromium exited {run.returncode}: {run.stderr[-2000:]}")
    console = [line for line in run.stderr.splitlines() if ":CONSOLE" in line]
    return Dom(run.stdout), console


def peiboard(tool, *arguments):
    return subprocess.run([tool, *arguments], capture_output=True, text=True, check=False)


def hob_ranges(report):
    ranges = []
    for hob in report["hobs"]:
        start = hob.get("start", hob.get("base"))
        if start is not None:
            ranges.append((number(start), number(start) + number(hob["length"])))
    return ranges


def drawn_ranges(dom, lane):
    return [(int(a["data-start"], 0), int(a["data-end"], 0)) for a in dom.having("data-lane", lane)]


def check_common(dom, console, what):
    problems = [f"{what}: console: {line}" for line in console]
    if not dom.having("content", POLICY):
        problems.append(f"{what}: the page's policy is not the one that allows no request")
    return problems


def check_board(tool, name, out):
    page = out / f"{name}.html"
    boot = peiboard(tool, "boot", name, "--json", "--html", str(page))
    if boot.returncode != 0:
        return [f"{name}: boot exited {boot.returncode}: {boot.stderr}"]
    report = json.loads(boot.stdout)
    dom, console = load(page)
    problems = check_common(dom, console, name)
    expected = {
        # The memory types in address order, as the report gives them.
        "mtrr": [(number(r["start"]), number(r["end"])) for r in report["memory_map"]],
        "hobs": hob_ranges(report),
    }
    for lane, ranges in expected.items():
        if drawn_ranges(dom, lane) != ranges:
            problems.append(f"{name}: {lane} ranges drawn {drawn_ranges(dom, lane)}, the report's {ranges}")
    outcomes = [a["data-outcome"] for a in dom.having("data-outcome")]
    if outcomes != [report["outcome"]]:
        problems.append(f"{name}: outcome drawn {outcomes}, the report's {report['outcome']}")
    why = [f"Why: {report['why']['text']}"] if report["why"] else []
    if dom.whys != why:
        problems.append(f"{name}: why drawn {dom.whys}, the report's {why}")
    drawn_steps = sorted((float(a["data-start-ns"]), float(a["data-end-ns"])) for a in dom.having("data-start-ns"))
    steps = sorted((h["start_us"] * 1000, h["end_us"] * 1000) for h in report["hooks"])
    if len(drawn_steps) != len(steps) or any(abs(a - b) > 1 for d, s in zip(drawn_steps, steps) for a, b in zip(d, s)):
        problems.append(f"{name}: steps drawn {drawn_steps}, the report's {steps}")
    return problems


def check_hostile(tool, out):
    folder = out / "hostile"
    folder.mkdir(exist_ok=True)
    board = folder / f"{HOSTILE_NAME}.toml"
    board.write_text(f'[board]\ndescription = "{HOSTILE_DESCRIPTION}"\n')
    page = folder / "hostile.html"
    boot = peiboard(tool, "boot", str(board), "--html", str(page))
    if boot.returncode != 0:
        return [f"hostile board: boot exited {boot.returncode}: {boot.stderr}"]
    dom, console = load(page)
    problems = check_common(dom, console, "hostile board")
    markup = [tag for tag, attributes in dom.elements if tag in ("img", "b") or "onclick" in attributes]
    scripts = [tag for tag, _ in dom.elements if tag == "script"]
    if markup or len(scripts) != 2:
        problems.append(f"hostile board: its name or description became markup: {markup}, {len(scripts)} scripts")
    if dom.headings != [HOSTILE_NAME]:
        problems.append(f"hostile board: heading {dom.headings}, not the name as text")
    return problems


def check_diff(tool, out, a, b):
    page = out / f"diff-{a}-{b}.html"
    compared = peiboard(tool, "diff", a, b, "--json")
    shown = peiboard(tool, "diff", a, b, "--html", str(page))
    if shown.returncode != compared.returncode or compared.returncode not in (0, 1):
        return [f"diff {a} {b}: exited {shown.returncode} with --html, {compared.returncode} with --json"]
    first = json.loads(compared.stdout)["first_difference"]
    dom, console = load(page)
    problems = check_common(dom, console, f"diff {a} {b}")
    marked = [m["data-access"] for m in dom.with_class("first-difference")]
    if marked != ([str(first["access"])] if first else []):
        problems.append(f"diff {a} {b}: first difference marked at {marked}, the comparison's {first}")
    sides = [side for side in ("a", "b") if first and first[side]]
    if len(dom.with_class("parting-mark")) != len(sides):
        problems.append(f"diff {a} {b}: {len(dom.with_class('parting-mark'))} marks on the steps, not {len(sides)}")
    if first and not dom.with_class("parting-step"):
        problems.append(f"diff {a} {b}: the step {first['step']} is not marked")
    return problems


def main():
    tool, out = sys.argv[1], pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    boards = [line.split()[0] for line in peiboard(tool, "boards").stdout.splitlines() if line.strip()]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        checks = [pool.submit(check_board, tool, name, out) for name in boards]
        checks.append(pool.submit(check_hostile, tool, out))
        checks += [pool.submit(check_diff, tool, out, a, b) for a, b in (("default", "s3-resume"), ("default", "default"))]
        problems = [p for check in checks for p in check.result()]
    for problem in problems:
        print(problem)
    print(f"{len(boards)} board pages and 2 diff pages: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
