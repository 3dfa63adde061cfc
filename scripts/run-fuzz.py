#!/usr/bin/env python3
"""Runs every fuzz target of the fuzz build for a bounded time, side by side, and writes
the markdown section "## Fuzzing" with what each run did to REPORT.

Usage: run-fuzz.py BUILD_DIR SECONDS REPORT [--fresh]

Each target grows its corpus in BUILD_DIR/corpus/TARGET (kept from run to run) from
the seeds in fuzz/corpus/TARGET (and boards/ for the board reader); with --fresh it
starts from the seeds alone, in BUILD_DIR/corpus-fresh/TARGET, so that a short run
spends its time fuzzing rather than replaying what earlier runs found. An input that
crashes, trips a sanitizer, raises a finding or runs past the time limit of one input
is written to BUILD_DIR/findings/TARGET/ and fails the run (exit status 1).
"""

import os
import pathlib
import re
import shutil
import textwrap
import time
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


# A whole boot takes tens of milliseconds where the other targets take microseconds: it
# fuzzes in independent worker processes on half the processors, sharing one corpus
# folder (each takes up what the others add), preferring inputs that run fast. Not
# libFuzzer's fork mode: that one runs the whole corpus in one process before any
# worker starts and restarts its workers every few seconds, which took most of a
# 300-second run. Each worker stops at its first finding (a crash, a sanitizer report,
# a timeout, an out-of-memory) and writes its log to JOBS_DIR/fuzz-N.log.
BOOT_WORKERS = max(1, (os.cpu_count() or 2) // 2)
JOBS_DIR = "jobs"


# libFuzzer's leak check runs an input a second time whenever it allocated more than
# it freed, which a boot often does (the trace keeps each new text it records for the
# whole process): a quarter of the fuzzing time went to those reruns. LeakSanitizer
# still checks every test process of the sim-asan build, the fuzz regressions'
# replays among them.
def options(target):
    if target != "device_responses":
        return []
    return [f"-jobs={BOOT_WORKERS}", f"-workers={BOOT_WORKERS}", "-entropic_scale_per_exec_time=1",
            "-detect_leaks=0"]


def seeds(target):
    folders = [SOURCE / "fuzz" / "corpus" / target]
    if target == "board_file":
        folders.append(SOURCE / "boards")
    return folders


def start(build, target, seconds, fresh):
    corpus = build / ("corpus-fresh" if fresh else "corpus") / target
    findings = build / "findings" / target
    if fresh:
        shutil.rmtree(corpus, ignore_errors=True)
    corpus.mkdir(parents=True, exist_ok=True)
    findings.mkdir(parents=True, exist_ok=True)
    log = open(build / f"fuzz-{target}.log", "w")
    # The workers' logs land in the folder the fuzzer runs in.
    workdir = build / JOBS_DIR / target
    shutil.rmtree(workdir, ignore_errors=True)
    workdir.mkdir(parents=True)
    command = [
        str(build / "fuzz" / f"fuzz_{target}"),
        f"-max_total_time={seconds}",
        f"-timeout={INPUT_TIMEOUT_SECONDS}",
        "-print_final_stats=1",
        f"-artifact_prefix={findings}/",
        *options(target),
        str(corpus),
        *map(str, seeds(target)),
    ]
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, cwd=workdir), log


def figures(build, target, status, seconds, before):
    text = (build / f"fuzz-{target}.log").read_text(errors="replace")
    workers = sorted((build / JOBS_DIR / target).glob("fuzz-*.log"))
    if workers:
        # Independent workers: their executions add up; the coverage and the corpus are
        # those of the worker that reached the most.
        texts = [path.read_text(errors="replace") for path in workers]
        executions = sum(int(dict(re.findall(r"^stat::(\w+):\s+(\d+)", t, re.M)).get("number_of_executed_units", 0))
                         for t in texts)
        finals = [re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)/", t)[-1:] for t in texts]
        finals = [tuple(map(int, final[0])) for final in finals if final]
        cov, ft, corpus = max(finals) if finals else ("?", "?", "?")
        text = "\n".join([text, *texts])
    else:
        stat = dict(re.findall(r"^stat::(\w+):\s+(\d+)", text, re.M))
        executions = int(stat.get("number_of_executed_units", 0))
        progress = re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)/", text)
        cov, ft, corpus = progress[-1] if progress else ("?", "?", "?")
    problems = re.findall(r"^SUMMARY: (.*)$|^==\d+== ERROR: libFuzzer: (.*)$", text, re.M)
    findings = [" ".join(p for p in problem if p).strip() for problem in problems]
    written = sorted(set((build / "findings" / target).iterdir()) - before)
    if (status != 0 or written) and not findings:
        findings = [f"the fuzzer exited with status {status}"]
    return {
        "target": target,
        "seconds": seconds,
        "executions": executions,
        "rate": executions // seconds if seconds else 0,
        "cov": cov,
        "ft": ft,
        "corpus": corpus,
        "findings": findings,
        "inputs": [path.relative_to(SOURCE) if SOURCE in path.parents else path for path in written],
    }


def kept(target):
    folder = SOURCE / "fuzz" / "regressions" / target
    return len(list(folder.iterdir())) if folder.is_dir() else 0


# What the boot target's speed was before and after the changes above, measured one after
# the other (the same machine and seeds) on 2026-12-25.
BOOT_SPEED = (
    "Speed of `device_responses`. The run of 2026-12-22 made 44 executions/s with 7 workers, in fork mode, "
    "everything instrumented and libFuzzer's leak reruns on. A first change (2026-12-25) left the bench's "
    "plumbing, the image copy and its SHA-256 and the delay's calibration out of the instrumentation, ran "
    "independent workers and dropped the leak reruns; a second one (the same day) keeps only the trace entries "
    "still open during a fuzzed boot, where every access used to be stored though nothing read it, and runs the "
    "plumbing's inline functions and the standard library's inline code without the sanitizers (the library's own "
    "assertions check indexes and empty containers there), so that the primitives no longer call each clock read, "
    "trace call and container access out of line. Measured one after the other on 2026-12-25, 120 s each from the "
    "seeds with 7 workers, on 15 processors shared with other engineers' builds: the build of 2026-12-22, run as "
    "then, made 2,331 executions (load average 27 to 33); the first change's build 8,485 and then 10,647, this "
    "one 17,151 and then 29,498 (load average 18 to 33), 7.4 and 12.7 times the first build, 2.0 and 2.8 times "
    "the second; an earlier pair at load average 35 to 39 gave 6,119 and 22,824. One process replaying the same "
    "329 inputs took 34.8 s, 19.6 s and 5.9 s of processor time, without leak reruns (this build 5.9 times as "
    "fast as the first, 3.3 times as the second). The aim of 10 times is reached in the second of those runs, not "
    "in the first nor in the replay. What a boot still spends: the module hashing the 2.2 MB image, a third of it "
    "(uninstrumented already); the module's microsecond delays, two fifths (its TSC spins, and a HOB-list walk "
    "per delay, instrumented on purpose); building the machine a twentieth; libFuzzer's bookkeeping a sixteenth "
    "of the process."
)


def report(rows, seconds, fresh):
    corpus = ("from the seeds in fuzz/corpus/" if fresh
              else "continuing from the corpus earlier runs left in build/fuzz/corpus/")
    text = (
        f"Each target ran for {seconds} s in the `fuzz` build (clang 14, `-m32`, libFuzzer with AddressSanitizer "
        f"and UndefinedBehaviorSanitizer), {corpus}; a target (each worker of the boot target) stops at its first "
        "finding. Coverage is libFuzzer's "
        "final count of covered edges (cov) and of features (ft); the corpus is the number of inputs kept. "
        f"`device_responses` ran in {BOOT_WORKERS} independent worker processes sharing one corpus, with their "
        "executions added up and the coverage of the worker that reached the most. The code that runs the same "
        "way in every boot is left out of coverage (the bench's plumbing, the image copy and its SHA-256, the "
        "delay's calibration, the sorting of device reads by source) and, but for the delay and the sorting, out "
        "of the sanitizers, with the plumbing's inline functions and the standard library's (fuzz/*-ignorelist.txt); the "
        "sim-asan tests run all of it under both sanitizers. Inputs that once failed are kept in fuzz/regressions/ and replayed by the test suite "
        "(tests/fuzz/)."
    )
    lines = [
        "## Fuzzing",
        "",
        *textwrap.wrap(text, 100, break_on_hyphens=False),
        "",
        "| target | drives | time | executions | exec/s | cov | ft | corpus | kept regressions | findings |",
        "| --- | --- | --: | --: | --: | --: | --: | --: | --: | --- |",
    ]
    for row in rows:
        found = "none" if not row["findings"] else "; ".join(row["findings"])
        lines.append(
            f"| `{row['target']}` | {TARGETS[row['target']]} | {row['seconds']} s | {row['executions']:,} | "
            f"{row['rate']} | {row['cov']} | {row['ft']} | {row['corpus']} | {kept(row['target'])} | {found} |")
    lines += ["", *textwrap.wrap(BOOT_SPEED, 100, break_on_hyphens=False)]
    inputs = [(row["target"], path) for row in rows for path in row["inputs"]]
    if inputs:
        lines += ["", "Inputs of this run's findings:", ""]
        lines += [f"- `{target}`: `{path}`" for target, path in inputs]
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[4:] not in ([], ["--fresh"]):
        sys.exit(__doc__)
    build, seconds, report_file = pathlib.Path(sys.argv[1]).resolve(), int(sys.argv[2]), pathlib.Path(sys.argv[3])
    fresh = sys.argv[4:] == ["--fresh"]
    print(f"fuzz: {len(TARGETS)} targets, {seconds} s each, side by side", file=sys.stderr)
    before = {target: set((build / "findings" / target).glob("*")) for target in TARGETS}
    began = time.monotonic()
    runs = {target: start(build, target, seconds, fresh) for target in TARGETS}
    # A target stops early at its first finding; its time is how long it ran.
    ended = {}
    while len(ended) < len(runs):
        for target, (process, log) in runs.items():
            if target not in ended and process.poll() is not None:
                ended[target] = time.monotonic()
                log.close()
        time.sleep(0.2)
    rows = []
    for target, (process, _) in runs.items():
        rows.append(figures(build, target, process.returncode, round(ended[target] - began), before[target]))
        row = rows[-1]
        print(f"fuzz: {target}: {row['executions']:,} executions, cov {row['cov']}, "
              f"{len(row['findings'])} findings", file=sys.stderr)
    report_file.write_text(report(rows, seconds, fresh))
    print(f"fuzz: wrote {report_file}", file=sys.stderr)
    sys.exit(1 if any(row["findings"] for row in rows) else 0)


if __name__ == "__main__":
    main()
