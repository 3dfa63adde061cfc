#!/usr/bin/env python3
"""Writes docs/robustness.md from fresh runs: the fault sweep of the default board and
of the scenario library in the sanitizer build, the corrupted-input boots, and a run of
every fuzz target (scripts/run-fuzz.py, into build/fuzz/report.md).

Usage: robustness.py [--jobs N] [--fuzz-seconds S] [--fuzz-fresh] [--sweep-only | --fuzz-only]
(run by `make robustness`)

--sweep-only runs only the sweep and rewrites only its section of docs/robustness.md,
keeping the corrupted inputs and the fuzzing figures of the last full run; --fuzz-only
runs only the fuzz targets (S seconds each, 300 by default; from the seeds alone with
--fuzz-fresh) and rewrites only the fuzzing section.
"""

import argparse
import collections
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = ROOT / "build/sim-asan/tools/peiboard"
TESTS = ROOT / "build/sim-asan/tests/peiboard_tests"
FUZZ_BUILD = ROOT / "build/fuzz"
FUZZ_REPORT = FUZZ_BUILD / "report.md"
OUTPUT = ROOT / "docs/robustness.md"

# Defects that the sweep, the corrupted inputs and the fuzzers found, how each was
# fixed, and the test that now holds it.
DEFECTS = [
    ("A PMIC write just before a power-off, and the digest-failure pattern just before "
     "a reset, were still in the I2C controller's FIFO when the power went: the power "
     "event would be found again at the next boot, and the indicator never showed the "
     "failure.",
     "a review of the boots that end in a power-off or a reset",
     "`I2cWaitForIdle` waits (at most 10,000 polls of 10 us) for the bus to go idle "
     "before the power-off and the reset.",
     "`Library/Scenarios.BootToTheirOutcome/pmicpowerevent`, `.../corruptedimage`, "
     "`I2cController.WaitingForIdleReturnsOnceTheWriteIsOnTheWireAndGivesUpOnAHeldBus`"),
    ("`limits.virtual_seconds = 0` ended the bench with an uncaught exception: the "
     "bound ran out while the machine was still being built.",
     "the sweep's command tests",
     "the key takes 1 second at least.",
     "`BoardFile.BadInputIsRefusedWithFileLineAndKey`"),
    ("`mtrr.variable_count` removed every MSR from 0x200 to 0x3FE, the cache-as-RAM "
     "control 0x2E0, IA32_MTRR_DEF_TYPE and the fixed ranges with them, so the boot "
     "stopped on a #GP.",
     "the corrupted input \"a memory map that needs more than 32 MTRRs\"",
     "the key removes only the old variable pairs, and takes at most 40 pairs (they end "
     "below the fixed ranges at 0x250).",
     "`Cases/CorruptedInputs.EndInADefinedOutcome/MemoryMapNeedingMoreThan32Mtrrs`"),
    ("The bench's variable service handed memcpy a null pointer for a \"Setup\" of 0 "
     "bytes (undefined behaviour, reported by UBSan).",
     "the corrupted input \"Setup of 0 bytes\" in the sanitizer build, and the fuzzer "
     "(also for an empty SMBus block)",
     "the copy takes the variable's bytes as a range.",
     "`Cases/CorruptedInputs.EndInADefinedOutcome/SetupOfZeroBytes`"),
    ("Module: a PLATFORM_INFO_HOB too short for the record, left by another module, was "
     "taken for it and completed in place, writing 0xF1 bytes over the HOBs behind it (the "
     "hook table among them).",
     "the `device_responses` fuzzer",
     "`FindPlatformRecord` passes over such a HOB, for all four users of the record.",
     "`EarlyPlatform.PassesOverAHobOfTheRecordsNameTooShortForIt`, "
     "`fuzz/regressions/device_responses/platform-record-hob-too-short`"),
    ("Module: memory descriptors summing to nearly 2^64 made the MTRR plan double its "
     "base above 4 GiB until it wrapped to 0; from then every block had size 0 and "
     "PostMemoryInit looped for ever without a primitive.",
     "the `device_responses` fuzzer",
     "the blocks above 4 GiB end with the 36-bit physical address space.",
     "`MtrrPlanTest`, `fuzz/regressions/device_responses/high-memory-beyond-the-address-space`"),
    ("Module: a HOB length that is not a multiple of 8 led the walkers to misaligned reads.",
     "the `hob_walkers` fuzzer",
     "the walk ends at such a HOB.",
     "`fuzz/regressions/hob_walkers/hob-length-not-a-multiple-of-8`"),
    ("Bench: a non-ASCII character in a board file or a `--set` value reached a point the "
     "TOML parser declares unreachable; a float where an integer belongs was converted "
     "with undefined behaviour; `flash.file = \"/dev/zero\"` read without end.",
     "the `board_file` fuzzer",
     "a board description is ASCII text; a float is refused as not an integer; the flash "
     "file must be a regular file of 3 MiB.",
     "`BoardFile.BadInputIsRefusedWithFileLineAndKey`, `fuzz/regressions/board_file/`"),
    ("Bench: the trace's run folding matched again everything a failed match had walked "
     "inside a nested repeated run, so a wait that ended part way through an earlier, longer "
     "one cost time quadratic in its passes: a boot polling a dead I2C controller took 7 s "
     "instead of 0.13 s (5 min under ASan, host timeouts in this sweep), a boot fuzzer seed "
     "123 s instead of 1.5 s.",
     "`make fuzz-short` and this sweep, after the trace folding landed",
     "a match that ends inside repeated runs folds every pass it got through, cut into "
     "pieces, so nothing matched is looked at twice.",
     "`Trace.AWaitEndingPartWayThroughAnEarlierOneFoldsTheWholeWayAndExpandsWithItsTimes`, "
     "the dead-controller boots of `bench/boot`"),
    ("Module: the resource descriptor HOBs of BuildPlatformHobs carried an owner GUID "
     "nobody wrote: the bytes the HOB list's memory held before, handed to the next "
     "phase as the resource's owner.",
     "the bench's PEI Foundation, which no longer zero-fills new HOBs (their bodies "
     "read 0xCC, as pool and pages do)",
     "`AddResourceDescriptorHob` clears the owner GUID.",
     "`Hob/HobBuilders.AppendOneHobWithItsFieldsAndNothingElse/ResourceDescriptorAbove4GiB`"),
    ("Bench: a digest check that let the image pass when its buffer could not be "
     "allocated, or a hook returning another status on a failure path, still counted "
     "as defined: every outcome the board could reach was accepted and no status was "
     "looked at.",
     "a review of the sweep's rules",
     "each point states its outcomes, the hook that meets the fault and the status that "
     "hook returns; the failed digest allocation must reset inside PostMemoryInit. "
     "Every service call can now fail (`faults.fail_service`, kind `service`).",
     "`Sweep.EveryAllocationOfTheDefaultBoardFailsOnceAndEachEndsAsDefined`, "
     "`Sweep.EveryServiceCallOfTheDefaultBoardFailsOnceWithTheStatusItsHookDefines`"),
    ("`--set` and `--kind` took the board file after them as one more value.",
     "the sweep's command tests",
     "each takes one value per flag.",
     "`SweepCommand.JsonTablesAndExitStatus`"),
]


def run(command, **kwargs):
    print("robustness: " + " ".join(str(c) for c in command), file=sys.stderr)
    return subprocess.run(command, check=False, text=True, **kwargs)


def sweep(jobs):
    started = time.monotonic()
    result = run([TOOL, "sweep", "--library", "--json", "--jobs", str(jobs)], stdout=subprocess.PIPE)
    if result.returncode not in (0, 3):
        sys.exit(f"robustness: the sweep failed with status {result.returncode}")
    return json.loads(result.stdout), time.monotonic() - started


def corrupted_inputs():
    with tempfile.TemporaryDirectory() as folder:
        report = pathlib.Path(folder) / "corrupted.json"
        run([TESTS, "--gtest_filter=*CorruptedInputs*", f"--gtest_output=json:{report}"], stdout=subprocess.DEVNULL)
        data = json.loads(report.read_text())
    cases = []
    for suite in data["testsuites"]:
        for test in suite["testsuite"]:
            cases.append((test["name"].split("/")[-1], "failures" not in test))
    return cases


def machine():
    cpu = "unknown processor"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return f"{cpu}, {os.cpu_count()} logical processors, Linux {platform.release()}"


def sweep_tables(boards, seconds, jobs):
    kinds = collections.OrderedDict()
    for kind in ("allocation", "service", "i2c", "device", "ppi", "variable"):
        kinds[kind] = collections.Counter()
    outcomes = collections.defaultdict(collections.Counter)
    for board in boards:
        for point in board["points"]:
            counter = kinds.setdefault(point["kind"], collections.Counter())
            counter["points"] += 1
            counter["defined" if point["defined"] else "defects"] += 1
            outcomes[point["kind"]][point["outcome"]] += 1
    total = sum(c["points"] for c in kinds.values())
    defects = sum(c["defects"] for c in kinds.values())
    lines = [
        "## Fault sweep",
        "",
        f"`peiboard sweep --library` in the sanitizer build (AddressSanitizer and "
        f"UndefinedBehaviorSanitizer), {len(boards)} boards, {total} injection points, "
        f"{jobs} boots at a time: {seconds:.0f} s. **{defects} defects.**",
        "",
        "Each point boots in a process of its own and is judged by its rule, whose fields "
        "are the whole of what the row checks and of what its text says: the outcomes "
        "allowed (those the fault itself leads to, the board's own where the fault leaves "
        "what ended it, and a handoff only where the rule names how the fault takes the "
        "board's own power-off or reset away), the hook that meets the fault and the status "
        "it returns (as without the fault: the same status, or no return where the board's "
        "own boot ended inside it too), and the promises about the hardware, each checked on "
        "the point's trace from the fault to that hook's return: no hardware access, no "
        "write to the SMBus device, no HOB created, no PPI installed. A row is also a defect "
        "when the boot crashed, drew a sanitizer report, stopped the bench or hung. A board "
        "whose own boot hangs or stops the bench is refused before any point boots. The "
        "rules, per kind, are listed below the tables as they are checked (`--json` gives "
        "them per point, as data).",
        "",
        "| kind | points | defined | defects | outcomes |",
        "|---|---:|---:|---:|---|",
    ]
    for kind, counter in kinds.items():
        seen = ", ".join(f"{name} {count}" for name, count in sorted(outcomes[kind].items()))
        lines.append(f"| {kind} | {counter['points']} | {counter['defined']} | {counter['defects']} | {seen} |")
    lines += ["", "| board | own outcome | points | defects |", "|---|---|---:|---:|"]
    for board in boards:
        lines.append(f"| {board['board']} | {board['baseline']['outcome']} | {len(board['points'])} | "
                     f"{board['defects']} |")
    lines += ["", "### What each fault must give", "",
              "Every rule of the sweep, by kind, from the rule data of `sweep --json`: what the "
              "fault takes from the module, the outcomes it allows, the status of the hook that "
              "meets the fault, the promises checked from the fault to that hook's return, and "
              "how many points of the library it decided.", "",
              "| kind | cause | outcomes | hook status | promises | points |", "|---|---|---|---|---|---:|"]
    for kind, rules in rules_per_kind(boards).items():
        for (cause, outcomes, status, promises), count in rules.items():
            lines.append(f"| {kind} | {cause} | {outcomes} | {status} | {promises} | {count} |")
    bad = [(b["board"], p) for b in boards for p in b["points"] if not p["defined"]]
    if bad:
        lines += ["", "Defects left:", ""]
        for board, point in bad:
            lines.append(f"- {board}: {point['point']}: {point['reason']} ({point['detail']}); "
                         f"`{point['reproduction']}`")
    return lines


PROMISES = {
    "no_hardware_access": "no hardware access",
    "no_smbus_device_write": "no write to the SMBus device",
    "no_hob": "no HOB created",
    "no_ppi": "no PPI installed",
}


def outcomes_text(outcomes):
    """The outcomes a rule allows, as its data gives them."""
    allowed = list(outcomes["of_the_fault"]) + (["as the board's own"] if outcomes["as_the_board"] else [])
    text = " or ".join(allowed)
    if outcomes["taken_away"]:
        text += (f"; handoff where the board's own is {' or '.join(outcomes['taken_away'])}: "
                 f"{outcomes['taken_away_because']}")
    return text


def status_text(status):
    return {"as_without_fault": "as without the fault", "does_not_return": "does not return"}.get(
        status["kind"], status.get("status", ""))


def rules_per_kind(boards):
    """The distinct rules of each kind: {kind: {(cause, outcomes, status, promises): points}}."""
    found = collections.OrderedDict()
    for board in boards:
        for point in board["points"]:
            rule = point["rule_data"]
            key = (rule["cause"], outcomes_text(rule["outcomes"]), status_text(rule["hook_status"]),
                   ", ".join(PROMISES[p] for p in rule["promises"]) or "-")
            rules = found.setdefault(point["kind"], collections.OrderedDict())
            rules[key] = rules.get(key, 0) + 1
    return found


def rewrite_sweep_section(lines):
    """Puts a fresh sweep section in place of the old one, keeping the rest."""
    text = OUTPUT.read_text()
    start = text.index("## Fault sweep")
    end = text.index("## Corrupted inputs")
    OUTPUT.write_text(text[:start] + "\n".join(lines) + "\n\n" + text[end:])


def fuzz_section(seconds, fresh):
    """Runs every fuzz target for this many seconds; the section its report gives."""
    FUZZ_REPORT.unlink(missing_ok=True)
    run([ROOT / "scripts/run-fuzz.py", FUZZ_BUILD, str(seconds), FUZZ_REPORT, *(["--fresh"] if fresh else [])])
    if not FUZZ_REPORT.exists():
        sys.exit("robustness: the fuzzing run wrote no report")
    return FUZZ_REPORT.read_text().rstrip().splitlines()


def rewrite_fuzz_section(lines):
    """Puts a fresh fuzzing section in place of the old one, keeping the rest."""
    text = OUTPUT.read_text()
    start = text.index("## Fuzzing")
    end = text.index(MUTANTS_HEADING)
    OUTPUT.write_text(text[:start] + "\n".join(lines) + "\n\n" + text[end:])


# The section that `make mutants` writes (scripts/mutants.py), kept as it is: a run over
# all of peim/ takes most of an hour.
MUTANTS_HEADING = "## Mutants"


def kept_section(heading):
    """The section of the current document under this heading, up to the next one."""
    if not OUTPUT.exists():
        return []
    text = OUTPUT.read_text().splitlines()
    if heading not in text:
        return []
    start = text.index(heading)
    end = next((i for i in range(start + 1, len(text)) if text[i].startswith("## ")), len(text))
    section = text[start:end]
    while not section[-1].strip():
        section.pop()
    return [""] + section


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--fuzz-seconds", type=int, default=300, help="seconds each fuzz target runs")
    parser.add_argument("--fuzz-fresh", action="store_true", help="fuzz from the seeds alone")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--sweep-only", action="store_true",
                      help="rewrite only the sweep section of docs/robustness.md")
    only.add_argument("--fuzz-only", action="store_true",
                      help="rewrite only the fuzzing section of docs/robustness.md")
    options = parser.parse_args()
    if options.fuzz_only:
        rewrite_fuzz_section(fuzz_section(options.fuzz_seconds, options.fuzz_fresh))
        print(f"robustness: rewrote the fuzzing section of {OUTPUT.relative_to(ROOT)}", file=sys.stderr)
        return
    for needed in (TOOL, TESTS):
        if not needed.exists():
            sys.exit(f"robustness: {needed} is missing; run `make sim-asan` first")

    boards, seconds = sweep(options.jobs)
    if options.sweep_only:
        rewrite_sweep_section(sweep_tables(boards, seconds, options.jobs))
        print(f"robustness: rewrote the sweep section of {OUTPUT.relative_to(ROOT)}", file=sys.stderr)
        return
    cases = corrupted_inputs()
    lines = [
        "# Robustness",
        "",
        "How peiboard's module behaves when allocations fail, devices stop answering, "
        "services of other modules are missing and outside data is corrupt, with the "
        "figures of the last run. Regenerated by `make robustness` "
        f"({datetime.date.today().isoformat()}, {machine()}).",
        "",
        "`make test` keeps the short versions running: the sanitizer build's sweep of "
        "every allocation point of the default board, and a short run of each fuzz "
        "target.",
        "",
    ]
    lines += sweep_tables(boards, seconds, options.jobs)
    passed = sum(1 for _, ok in cases if ok)
    lines += [
        "",
        "## Corrupted inputs",
        "",
        f"Whole boots of the default board with one input corrupted "
        f"(`tests/sim/flow/CorruptedInputTest.cpp`, sanitizer build): {passed} of "
        f"{len(cases)} end in a defined outcome with the sound behaviour the test "
        "checks.",
        "",
        "| case | result |",
        "|---|---|",
    ]
    lines += [f"| {name} | {'sound' if ok else 'FAILED'} |" for name, ok in cases]
    lines += [""]
    lines += fuzz_section(options.fuzz_seconds, options.fuzz_fresh)
    lines += kept_section(MUTANTS_HEADING)
    lines += [
        "",
        "## Defects found and fixed",
        "",
        "| defect | found by | fix | held by |",
        "|---|---|---|---|",
    ]
    for defect, found, fix, test in DEFECTS:
        lines.append(f"| {defect} | {found} | {fix} | {test} |")
    OUTPUT.write_text("\n".join(lines) + "\n")
    print(f"robustness: wrote {OUTPUT.relative_to(ROOT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
