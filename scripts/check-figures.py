#!/usr/bin/env python3
"""Checks the figures README.md and docs/report.md quote against the build.

Each figure is a region of its document, <!-- generated: NAME --> ... <!-- end -->,
whose text this script writes from:
- boots of the build's peiboard, for what does not depend on the machine: trace
  entries, accesses, virtual times, wait counts; these are checked exactly;
- docs/performance.md, for what is measured on the host (milliseconds per virtual
  second, MiB, ratios): `make bench` writes that file on a quiet machine, and a figure
  measured again here on a shared, loaded one would differ from run to run. The
  README then quotes the benchmark that was run, exactly.

Usage: check-figures.py PEIBOARD [--write]
Fails, printing what differs, when a region does not hold its text; with --write puts
it there (`make readme-figures`).
"""
import argparse
import difflib
import json
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
REPORT_DOC = ROOT / "docs/report.md"
PERFORMANCE_DOC = ROOT / "docs/performance.md"
REGION = re.compile(r"<!-- generated: ([a-z-]+) -->(.*?)<!-- end -->", re.S)
# The 10-minute wait of the performance figures (bench/boot/run): the charging board
# 600 mV below its 3300 mV threshold, charging at 1 mV/s.
CHARGING_BOARD = ROOT / "boards/low-battery-charging.toml"
TEN_MINUTE_WAIT = ["battery.mv=2700", "battery.charge_mv_per_s=1", "limits.virtual_seconds=1200"]
# The step of the default board whose waits docs/report.md shows.
WAITING_STEP = "EarlyPlatformInit"
# The library board whose headline docs/report.md shows: a hand-off with a failed step.
FAILED_STEP_BOARD = "engine-absent"


def fail(message):
    sys.exit(f"check-figures: {message}")


def boot(peiboard, *arguments):
    result = subprocess.run([str(peiboard), "boot", *map(str, arguments)], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"peiboard boot {' '.join(map(str, arguments))}: exit {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def measured(pattern, what):
    """The groups of the first match of PATTERN in docs/performance.md."""
    found = re.search(pattern, PERFORMANCE_DOC.read_text(), re.M)
    if found is None:
        fail(f"{PERFORMANCE_DOC.relative_to(ROOT)}: no {what} (make bench writes it)")
    return found.groups()


def performance_summary(peiboard):
    """The README's paragraph on performance."""
    settings = [part for setting in TEN_MINUTE_WAIT for part in ("--set", setting)]
    counters = json.loads(boot(peiboard, CHARGING_BOARD, "--json", *settings))["counters"]
    (ratio,) = measured(r"^\| \*\*boot / hash\*\* \| \*\*([\d.]+)\*\*", "boot / hash ratio")
    (ms_per_second,) = measured(r"^\| 10 min \| [\d.]+ s \| [\d.]+ s \| ([\d.]+) \|", "10-minute wait")
    (peak,) = measured(r"any single boot: \*\*\w+\*\* \(([\d.]+) MiB at most\)", "peak memory")
    throughput, per_byte = measured(r"^\| image \(clang\) \| [\d.]+ \| \d+ \| ([\d.]+) .*\| ([\d.]+) \|$",
                                    "SHA-256 throughput of the image")
    return (f"A default boot costs the host {ratio} times what the\n"
            "module's own SHA-256 of the image costs alone (the goal is at most 2); a boot that waits\n"
            f"for the battery costs {ms_per_second} ms of host time per virtual second, on a straight line up to\n"
            f"10 virtual minutes, and no boot needs more than {peak} MiB; the SHA-256 reaches {throughput} of\n"
            f"OpenSSL's integer-only throughput at {per_byte} instructions per byte. The trace folds what the\n"
            f"module repeats (`docs/report.md`): a 10-minute wait stores {counters['trace_entries']:,} entries for "
            f"{counters['operations']:,}\naccesses and calls.")


def step_waits(peiboard):
    """The line under the default board's waiting step in the text report."""
    found = re.search(rf"\n  {WAITING_STEP} .*\n +(waited .*)\n", boot(peiboard))
    if found is None:
        fail(f"the default board's report shows no waits under {WAITING_STEP}")
    return found[1]


def failed_step_headline(peiboard):
    """The first line of the text report of a board that hands off with a failed step."""
    return boot(peiboard, FAILED_STEP_BOARD).split("\n", 1)[0]


GENERATORS = {
    README: {"performance-summary": performance_summary},
    REPORT_DOC: {"failed-step-headline": failed_step_headline, "step-waits": step_waits},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("peiboard", type=pathlib.Path, help="the build's peiboard command")
    parser.add_argument("--write", action="store_true", help="write the figures of the build into the documents")
    options = parser.parse_args()
    drifted = []
    for document, generators in GENERATORS.items():
        text = document.read_text()
        names = [found[1] for found in REGION.finditer(text)]
        if sorted(names) != sorted(generators):
            fail(f"{document.relative_to(ROOT)}: generated regions {names}, not {sorted(generators)}")

        def generated(found):
            return f"<!-- generated: {found[1]} -->{generators[found[1]](options.peiboard)}<!-- end -->"

        figures = REGION.sub(generated, text)
        if figures == text:
            continue
        if options.write:
            document.write_text(figures)
            print(f"check-figures: {document.relative_to(ROOT)}: the figures of this build written")
        else:
            drifted += difflib.unified_diff(text.splitlines(True), figures.splitlines(True),
                                            str(document.relative_to(ROOT)), "this build")
    if drifted:
        fail("the figures differ from the build's (make readme-figures writes them):\n" + "".join(drifted))


if __name__ == "__main__":
    main()
