#!/usr/bin/env python3
"""Runs every fuzz target of the fuzz build for a bounded time, side by side, and writes
the markdown section "## Fuzzing" with what each run did to REPORT.

Usage: run-fuzz.py BUILD_DIR SECONDS REPORT

Each target grows its corpus in BUILD_DIR/corpus/TARGET (kept from run to run) from
the seeds in fuzz/corpus/TARGET (and boards/ for the board reader). An input that
crashes, trips a sanitizer, raises a finding or runs past the time limit of one input
is written to BUILD_DIR/findings/TARGET/ and fails the run (exit status 1).
"""

import pathlib
import re
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent
TARGETS = {
    "board_file": "the board description reader (any text gives a board or a BoardError)",
    "device_responses": "whole boots under fuzz-chosen board fields, HOBs and device answers",
    "hob_walkers": "the module's HOB walkers over arbitrary lists in simulated RAM",
}
# One input that takes this long on the host has left the virtual-time bound behind:
# a wait that spends no virtual time.
INPUT_TIMEOUT_SECONDS = 30


def seeds(target):
    folders = [SOURCE / "fuzz" / "corpus" / target]
    if target == "board_file":
        folders.append(SOURCE / "boards")
    return folders


def start(build, target, seconds):
    corpus = build / "corpus" / target
    findings = build / "findings" / target
    corpus.mkdir(parents=True, exist_ok=True)
    findings.mkdir(parents=True, exist_ok=True)
    log = open(build / f"fuzz-{target}.log", "w")
    command = [
        str(build / "fuzz" / f"fuzz_{target}"),
        f"-max_total_time={seconds}",
        f"-timeout={INPUT_TIMEOUT_SECONDS}",
        "-print_final_stats=1",
        f"-artifact_prefix={findings}/",
        str(corpus),
        *map(str, seeds(target)),
    ]
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT), log


def figures(build, target, status):
    text = (build / f"fuzz-{target}.log").read_text(errors="replace")
    stat = dict(re.findall(r"^stat::(\w+):\s+(\d+)", text, re.M))
    progress = re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)/", text)
    cov, ft, corpus = progress[-1] if progress else ("?", "?", "?")
    seconds = re.findall(r"Done \d+ runs in (\d+) second", text)
    problems = re.findall(r"^SUMMARY: (.*)$|^==\d+== ERROR: libFuzzer: (.*)$", text, re.M)
    written = re.findall(r"Test unit written to (\S+)", text)
    findings = [" ".join(p for p in problem if p).strip() for problem in problems]
    if status != 0 and not findings:
        findings = [f"the fuzzer exited with status {status}"]
    return {
        "target": target,
        "seconds": seconds[-1] if seconds else "?",
        "executions": int(stat.get("number_of_executed_units", 0)),
        "rate": stat.get("average_exec_per_sec", "?"),
        "cov": cov,
        "ft": ft,
        "corpus": corpus,
        "findings": findings,
        "inputs": [pathlib.Path(path).relative_to(SOURCE) if SOURCE in pathlib.Path(path).parents else path
                   for path in written],
    }


def kept(target):
    folder = SOURCE / "fuzz" / "regressions" / target
    return len(list(folder.iterdir())) if folder.is_dir() else 0


def report(rows, seconds):
    lines = [
        "## Fuzzing",
        "",
        f"Each target ran for {seconds} s (`make fuzz FUZZ_SECONDS={seconds}`) in the `fuzz` build: clang 14,",
        "`-m32`, libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, continuing from the corpus",
        "earlier runs left in build/fuzz/corpus/. Coverage is libFuzzer's final count of covered edges (cov)",
        "and of features (ft); the corpus is the number of inputs kept. Inputs that once failed are kept in",
        "fuzz/regressions/ and replayed by the test suite (tests/fuzz/).",
        "",
        "| target | drives | time | executions | exec/s | cov | ft | corpus | kept regressions | findings |",
        "| --- | --- | --: | --: | --: | --: | --: | --: | --: | --- |",
    ]
    for row in rows:
        found = "none" if not row["findings"] else "; ".join(row["findings"])
        lines.append(
            f"| `{row['target']}` | {TARGETS[row['target']]} | {row['seconds']} s | {row['executions']:,} | "
            f"{row['rate']} | {row['cov']} | {row['ft']} | {row['corpus']} | {kept(row['target'])} | {found} |")
    inputs = [(row["target"], path) for row in rows for path in row["inputs"]]
    if inputs:
        lines += ["", "Inputs of this run's findings:", ""]
        lines += [f"- `{target}`: `{path}`" for target, path in inputs]
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, seconds, report_file = pathlib.Path(sys.argv[1]).resolve(), int(sys.argv[2]), pathlib.Path(sys.argv[3])
    print(f"fuzz: {len(TARGETS)} targets, {seconds} s each, side by side", file=sys.stderr)
    runs = {target: start(build, target, seconds) for target in TARGETS}
    rows = []
    for target, (process, log) in runs.items():
        status = process.wait()
        log.close()
        rows.append(figures(build, target, status))
        row = rows[-1]
        print(f"fuzz: {target}: {row['executions']:,} executions, cov {row['cov']}, "
              f"{len(row['findings'])} findings", file=sys.stderr)
    report_file.write_text(report(rows, seconds))
    print(f"fuzz: wrote {report_file}", file=sys.stderr)
    sys.exit(1 if any(row["findings"] for row in rows) else 0)


if __name__ == "__main__":
    main()
