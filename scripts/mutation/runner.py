"""The run: each worker owns a copy of the tree with its own sim build
(build/mutants/copy-N/), configured and built once and brought up to date before each run;
a copy takes the mutants of one file a run at a time, so a rebuild is one object, the
library and the test programs (a header's mutant rebuilds everything that includes it:
headers go last). The tests of the mutated file's folder of tests/ run first, then the
rest in parallel groups of about equal time; the first failure ends the run. A run that
exceeds the timeout (ten times the unmutated run: a hang) counts as caught. A mutant that
does not compile is counted apart."""

import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from .progress import ProgressLine
from .results import result_line, survivor_line
from .tree import ROOT

TEST_BINARY = Path("build/sim/tests/peiboard_tests")
BUILD_TARGETS = ["peiboard_tests", "peiboard"]
# The mutated tree of a worker is a copy of every file git knows (tracked or not ignored).
MIRRORED_TOP_LEVEL_EXCLUDED = {"build", ".git"}
# Mutants of one file a copy takes at a time.
CHUNK = 20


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


def first_error(output):
    """The first compiler error of a build's output (its last line when it has none)."""
    match = re.search(r"error: (.*)", output)
    return match.group(1).strip() if match else output.strip().splitlines()[-1] if output.strip() else ""


# ---------------------------------------------------------------------------------------
# Running the tests
# ---------------------------------------------------------------------------------------

TEST_DECLARATION = re.compile(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,", re.M)
TEST_PASSED = re.compile(r"^\[       OK \] (\S+) \((\d+) ms\)", re.M)


def suite_folders():
    """Suite name -> the folder of tests/ that declares it."""
    folders = {}
    for test_file in (ROOT / "tests").rglob("*.cpp"):
        for suite in TEST_DECLARATION.findall(test_file.read_text()):
            folders[suite] = test_file.parent.relative_to(ROOT / "tests").as_posix()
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
# The parallel run
# ---------------------------------------------------------------------------------------

def run_mutants(out, mutants, equivalents, files, args):
    """Runs every mutant the equivalent list does not name on args.jobs build copies side
    by side and sets its result; returns the seconds the run took."""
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
    survivors = [0]
    progress = ProgressLine("mutants")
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
                            survivors[0] += 1
                            with open(progress_survivors, "a") as listing:
                                listing.write(survivor_line(mutant))
                        if done[0] % 50 == 0:
                            progress.clear()
                            print(f"mutants: {done[0]}/{len(pending)} after {time.monotonic() - started:.0f} s",
                                  flush=True)
                        progress.update(done[0], len(pending), survivors[0])
            finally:
                source.write_text(original)

    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        list(pool.map(work, copies))
    progress.clear()
    return time.monotonic() - started
