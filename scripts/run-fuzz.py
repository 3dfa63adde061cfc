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


# A whole boot takes milliseconds where the other targets take microseconds: it fuzzes
# in independent worker processes on every processor the other targets leave, sharing
# one corpus folder (each takes up what the others add), preferring inputs that run
# fast. Not libFuzzer's fork mode: that one runs the whole corpus in one process before
# any worker starts and restarts its workers every few seconds, which took most of a
# 300-second run. Each worker stops at its first finding (a crash, a sanitizer report,
# a timeout, an out-of-memory) and writes its log to JOBS_DIR/fuzz-N.log.
BOOT_WORKERS = max(1, (os.cpu_count() or 2) - (len(TARGETS) - 1))
# What the boot target is to reach in a fresh 60-second run on 15 processors.
BOOT_GOAL_PER_SECOND = 880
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


def figures(build, target, status, seconds, cpu_seconds, before):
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
        "cpu_seconds": cpu_seconds,
        "cpu_ms": 1000 * cpu_seconds / executions if executions else 0,
        "cov": cov,
        "ft": ft,
        "corpus": corpus,
        "findings": findings,
        "inputs": [path.relative_to(SOURCE) if SOURCE in path.parents else path for path in written],
    }


def kept(target):
    folder = SOURCE / "fuzz" / "regressions" / target
    return len(list(folder.iterdir())) if folder.is_dir() else 0


# How a fuzzed boot is kept cheap without leaving out what the fuzzer finds; the run's
# own figures follow it (boot_speed).
BOOT_SPEED_MEANS = (
    "Speed of `device_responses`. Its trace keeps only the entries still open (nothing reads a fuzzed boot's "
    "trace); the module's SHA-256 feed over the image copy goes through a memo (fuzz/Sha256Memo.cpp) that "
    "gives a call whose context and bytes equal, byte for byte, those of the call remembered what that call "
    "gave, and runs the module's feed for any other, so an input that changes the copy is hashed by the "
    "module's code; the plumbing is left out of the instrumentation as above. Processor time per execution is "
    "the user and system time of the target's processes (the workers included) over its executions: unlike "
    "executions per second it depends little on what else the machine runs."
)


def boot_speed(row, load, fresh):
    """The boot target's figures of this run, against its goal."""
    rate, seconds, workers = row["rate"], row["seconds"], BOOT_WORKERS
    text = (f"This run: {row['executions']:,} executions in {seconds} s, {rate} per second with {workers} workers "
            f"({rate / workers:.0f} each), {row['cpu_ms']:.2f} ms of processor time per execution. ")
    if seconds and row["cpu_seconds"]:
        share = row["cpu_seconds"] / (workers * seconds)
        ceiling = workers * 1000 / row["cpu_ms"] if row["cpu_ms"] else 0
        text += (f"The workers had {share:.0%} of {workers} processors' time (load average {load[0]:.1f} when "
                 f"the run began, {load[1]:.1f} when it ended); with a processor each for the whole run they "
                 f"would make {ceiling:.0f} executions/s. ")
    goal = BOOT_GOAL_PER_SECOND
    kind = "a fresh" if fresh else "a continuing"
    text += (f"The goal, {goal} executions/s in a fresh 60-s run on 15 processors (this one: {kind} "
             f"{row['seconds']}-s run on {os.cpu_count()} processors): ")
    if rate >= goal:
        text += f"met ({rate / goal - 1:.0%} over)."
    else:
        text += f"missed by {goal - rate} executions/s ({1 - rate / goal:.0%})."
    return text


def report(rows, seconds, fresh, load):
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
        "| target | drives | time | executions | exec/s | processor time per execution | cov | ft | corpus | "
        "kept regressions | findings |",
        "| --- | --- | --: | --: | --: | --: | --: | --: | --: | --: | --- |",
    ]
    for row in rows:
        found = "none" if not row["findings"] else "; ".join(row["findings"])
        lines.append(
            f"| `{row['target']}` | {TARGETS[row['target']]} | {row['seconds']} s | {row['executions']:,} | "
            f"{row['rate']} | {row['cpu_ms']:.3g} ms | {row['cov']} | {row['ft']} | {row['corpus']} | {kept(row['target'])} | {found} |")
    boot = next((row for row in rows if row["target"] == "device_responses"), None)
    if boot:
        speed = f"{BOOT_SPEED_MEANS} {boot_speed(boot, load, fresh)}"
        lines += ["", *textwrap.wrap(speed, 100, break_on_hyphens=False)]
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
    load_began = os.getloadavg()[0]
    runs = {target: start(build, target, seconds, fresh) for target in TARGETS}
    # A target stops early at its first finding; its time is how long it ran. Its
    # processor time is that of its process and of the workers that process waited for.
    ended, cpu, status = {}, {}, {}
    while len(ended) < len(runs):
        for target, (process, log) in runs.items():
            if target in ended:
                continue
            pid, wait_status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid == process.pid:
                ended[target] = time.monotonic()
                cpu[target] = usage.ru_utime + usage.ru_stime
                status[target] = os.waitstatus_to_exitcode(wait_status)
                process.returncode = status[target]
                log.close()
        time.sleep(0.2)
    load = (load_began, os.getloadavg()[0])
    rows = []
    for target in runs:
        rows.append(figures(build, target, status[target], round(ended[target] - began), cpu[target], before[target]))
        row = rows[-1]
        print(f"fuzz: {target}: {row['executions']:,} executions in {row['seconds']} s, {row['rate']} exec/s, "
              f"{row['cpu_ms']:.3g} ms of processor time each, cov {row['cov']}, {len(row['findings'])} findings",
              file=sys.stderr)
    report_file.write_text(report(rows, seconds, fresh, load))
    print(f"fuzz: wrote {report_file}", file=sys.stderr)
    sys.exit(1 if any(row["findings"] for row in rows) else 0)


if __name__ == "__main__":
    main()
