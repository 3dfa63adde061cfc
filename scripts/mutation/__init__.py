"""Mutation testing of the module: plants one fault at a time in peim/, rebuilds the sim
tests and runs them. A mutant the tests fail on (or hang on) is caught; one they pass
on survives, unless scripts/mutants-equivalent.txt lists it with the reason it cannot
change what the module does.

The faults (relational, constant, delete, swap, status, rmw, guid: --operators picks some)
are described in operators.py, how a run builds and tests them on copies of the tree in
runner.py; cpp.py reads the code, tree.py picks the files, results.py writes what a run
found.

Usage: mutants.py [--files PATH...] [--jobs N] [--list]
       mutants.py --again   the last run's survivors only, after tests changed (and the
                            mutants whose entry left the equivalent list)
       mutants.py --docs    only the section of docs/robustness.md from the last run

A run over all of peim/ (and --again) also writes the section "## Mutants" of
docs/robustness.md: the figures, the equivalent mutants with their reasons, the survivors.

Writes build/mutants/survivors.txt (file:line: operator change | code, as they are found),
build/mutants/results.txt (every mutant, its result, its time and the test that caught it)
and build/mutants/summary.md (the figures per operator).
"""

import argparse
import sys

from .operators import mutants_of
from .results import last_results, read_equivalents, survivor_line, update_results, write_docs, write_results
from .runner import run_mutants
from .tree import ROOT, module_files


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
    equivalents = read_equivalents()
    if args.again:
        # A mutant once listed as equivalent runs again when its entry has gone.
        last = last_results(ROOT / args.out)
        mutants = [m for m in mutants
                   if last.get(m.key, "passed") == "passed"
                   or (last[m.key] == "equivalent" and m.key not in equivalents)]
    if args.operators:
        wanted = set(args.operators.split(","))
        mutants = [m for m in mutants if m.operator in wanted]
    if args.list:
        for mutant in mutants:
            print(survivor_line(mutant), end="")
        print(f"{len(mutants)} mutants", file=sys.stderr)
        return 0

    out = ROOT / args.out
    elapsed = run_mutants(out, mutants, equivalents, files, args)
    if args.again:
        update_results(out, mutants, elapsed)
    else:
        write_results(out, mutants, equivalents, files, elapsed, args)
    if not args.files and not args.operators:
        write_docs(out)
    return 0

