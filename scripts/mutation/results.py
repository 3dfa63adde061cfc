"""The results of a run: the equivalent list (scripts/mutants-equivalent.txt) read, the
files of build/mutants/ written (results.txt, survivors.txt, summary.md) or updated after
a run again, and the section "## Mutants" of docs/robustness.md."""

import collections
import sys
import textwrap

from .operators import mutants_of
from .tree import ROOT, module_files

EQUIVALENT_LIST = ROOT / "scripts" / "mutants-equivalent.txt"


def read_equivalents():
    """key -> reason. Each entry is 'key ## reason'; '#' lines are comments."""
    equivalents = {}
    if not EQUIVALENT_LIST.exists():
        return equivalents
    for number, line in enumerate(EQUIVALENT_LIST.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, separator, reason = line.partition(" ## ")
        if not separator or not reason.strip():
            sys.exit(f"{EQUIVALENT_LIST.relative_to(ROOT)}:{number}: an entry is 'key ## reason', with a reason")
        equivalents[key.strip()] = reason.strip()
    return equivalents


# ---------------------------------------------------------------------------------------
# The files of build/mutants/
# ---------------------------------------------------------------------------------------

def survivor_line(mutant):
    """The key with the line: 'file:line: operator change | code', and ' #n' when the
    same change of the same code comes more than once in the file."""
    return f"{mutant.path}:{mutant.line}:{mutant.key[len(mutant.path) + 1:]}\n"


def result_line(mutant):
    return f"{mutant.result}\t{mutant.seconds:.1f}\t{survivor_line(mutant).rstrip()}\t{mutant.detail}\n"


def write_results(out, mutants, equivalents, files, elapsed, args):
    """Writes results.txt, survivors.txt and summary.md of a run and prints the summary."""
    survivors = [m for m in mutants if m.result == "passed"]
    counts = {}
    for mutant in mutants:
        counts[mutant.result] = counts.get(mutant.result, 0) + 1
    (out / "results.txt").write_text("".join(result_line(m) for m in mutants))
    (out / "survivors.txt").write_text("".join(survivor_line(m) for m in survivors))
    keys = {m.key for m in mutants}
    stale = [key for key in equivalents if key.split(":")[0] in files and key not in keys]
    by_operator = {}
    for mutant in mutants:
        row = by_operator.setdefault(mutant.operator, {})
        row[mutant.result] = row.get(mutant.result, 0) + 1
    columns = ["caught", "timeout", "equivalent", "passed", "not-built"]
    lines = [
        "# Mutants",
        "",
        f"{len(files)} files of peim/, {len(mutants)} mutants in {elapsed / 60:.1f} min with {args.jobs} build copies.",
        "",
        "| operator | mutants | caught | hang | equivalent | survived | did not build |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for operator in sorted(by_operator):
        row = by_operator[operator]
        lines.append(f"| {operator} | {sum(row.values())} | " + " | ".join(str(row.get(c, 0)) for c in columns) + " |")
    lines.append("| all | " + str(len(mutants)) + " | " + " | ".join(str(counts.get(c, 0)) for c in columns) + " |")
    if stale:
        lines += ["", "Entries of the equivalent list that match no mutant any more:", ""]
        lines += [f"- `{key}`" for key in stale]
    (out / "summary.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"\nsurvivors: {out.relative_to(ROOT) / 'survivors.txt'} ({len(survivors)})")


def key_of(description):
    """The key of a mutant from its line in results.txt ('file:line: change | code'):
    lines moved by edits elsewhere in the file keep it."""
    path, _, rest = description.partition(":")
    return f"{path}:{rest.partition(':')[2]}"


def last_results(out):
    """key -> result of the last run."""
    if not (out / "results.txt").exists():
        sys.exit("mutants: no results; run `make mutants` first")
    results = {}
    for line in (out / "results.txt").read_text().splitlines():
        result, _, description = line.split("\t")[:3]
        results[key_of(description)] = result
    return results


def update_results(out, again, elapsed):
    """Puts the results of the mutants run again into results.txt and survivors.txt,
    and says so in summary.md."""
    by_key = {m.key: m for m in again if m.result}
    lines = []
    for line in (out / "results.txt").read_text().splitlines():
        key = key_of(line.split("\t")[2])
        lines.append(result_line(by_key.pop(key)).rstrip("\n") if key in by_key else line)
    lines += [result_line(m).rstrip("\n") for m in by_key.values()]
    (out / "results.txt").write_text("\n".join(lines) + "\n")
    survivors = [line.split("\t")[2] + "\n" for line in lines if line.startswith("passed\t")]
    (out / "survivors.txt").write_text("".join(survivors))
    caught = sum(1 for m in again if m.result in ("caught", "timeout"))
    summary = (out / "summary.md").read_text().splitlines()
    runs_again = sum(1 for line in summary if line.startswith("Run again"))
    summary.insert(3 + runs_again, f"Run again, the survivors after the tests changed and those not run before: {len(again)} "
                      f"in {elapsed / 60:.1f} min, {caught} caught.")
    (out / "summary.md").write_text("\n".join(summary) + "\n")
    print("\n".join(summary))


# ---------------------------------------------------------------------------------------
# The section of docs/robustness.md
# ---------------------------------------------------------------------------------------

DOCS = ROOT / "docs" / "robustness.md"
DOCS_HEADING = "## Mutants"
RESULT_NAMES = {"caught": "caught", "timeout": "hang", "equivalent": "equivalent", "passed": "survived",
                "not-built": "did not build"}


def write_docs(out):
    """The section "## Mutants" of docs/robustness.md from the last run over all of
    peim/ (build/mutants/results.txt and summary.md), with the equivalent list as it is
    now: a survivor listed since the run counts as equivalent. `make robustness` keeps
    the section as it is."""
    results, summary = out / "results.txt", out / "summary.md"
    if not results.exists() or not summary.exists():
        sys.exit("mutants: no results; run `make mutants` first")
    run_line = " ".join(line for line in summary.read_text().splitlines()
                        if line.strip() and not line.startswith(("#", "|")))
    equivalents = read_equivalents()
    current = {}
    rows = []
    gone = []
    for line in results.read_text().splitlines():
        result, _, description = line.split("\t")[:3]
        path = description.split(":")[0]
        if path not in current:
            current[path] = {m.key: m for m in mutants_of(path)}
        mutant = current[path].get(key_of(description))
        if mutant is None:
            # Its code changed, or the mutant is made no more: its result says nothing now.
            gone.append(description)
            continue
        if mutant.key in equivalents and result in ("passed", "equivalent"):
            result = "equivalent"
        rows.append((result, mutant))
    if gone:
        print(f"mutants: {len(gone)} results are of mutants the module no longer has, left out "
              f"(`make mutants AGAIN=1` runs what replaced them):", file=sys.stderr)
        for description in gone:
            print(f"  {description}", file=sys.stderr)
    ran = {m.key for _, m in rows}
    not_run = [m for path in module_files([]) for m in mutants_of(path) if m.key not in ran]
    counts = collections.Counter(result for result, _ in rows)
    by_operator = collections.defaultdict(collections.Counter)
    for result, mutant in rows:
        by_operator[mutant.operator][result] += 1
    columns = list(RESULT_NAMES)
    lines = [
        DOCS_HEADING,
        "",
        *textwrap.wrap(
            "`make mutants` (scripts/mutants.py) plants one fault at a time in the module's code and runs the sim "
            "tests against each: boundaries moved, constants changed, call statements deleted or swapped, statuses "
            "dropped, read-modify-writes made plain writes, GUID bytes changed. A mutant is caught when a test "
            "fails (or hangs); one that passes every test survives, unless scripts/mutants-equivalent.txt gives "
            "the reason it cannot change what the module does. Last run over all of peim/: " + run_line.strip()
            + " A mutant that does not compile counts apart.", 100),
        "",
        *(textwrap.wrap(f"Not run yet: {len(not_run)} mutants, in " + ", ".join(sorted({m.path for m in not_run}))
                        + " (`make mutants AGAIN=1` runs them).", 100) + [""] if not_run else []),
        "| operator | mutants | " + " | ".join(RESULT_NAMES[c] for c in columns) + " |",
        "|---|---:|" + "---:|" * len(columns),
    ]
    for operator in sorted(by_operator):
        row = by_operator[operator]
        lines.append(f"| {operator} | {sum(row.values())} | " + " | ".join(str(row[c]) for c in columns) + " |")
    lines.append(f"| all | {len(rows)} | " + " | ".join(str(counts[c]) for c in columns) + " |")
    equivalent = [m for result, m in rows if result == "equivalent"]
    survivors = [m for result, m in rows if result == "passed"]
    lines += ["", "### Equivalent mutants", "", "| file:line | mutant | code | why it changes nothing |",
              "|---|---|---|---|"]
    lines += [f"| {m.path}:{m.line} | {m.operator} {cell(m.change)} | `{cell(m.code)}` | {cell(equivalents[m.key])} |"
              for m in equivalent]
    lines += ["", "### Survivors", ""]
    if survivors:
        lines += [f"{len(survivors)} mutants pass every test and have no reason listed: each is a fault the tests "
                  "do not yet catch.", "", "| file:line | mutant | code |", "|---|---|---|"]
        lines += [f"| {m.path}:{m.line} | {m.operator} {cell(m.change)} | `{cell(m.code)}` |" for m in survivors]
    else:
        lines += ["None."]
    replace_docs_section(lines)
    print(f"mutants: wrote the section \"{DOCS_HEADING}\" of {DOCS.relative_to(ROOT)}", file=sys.stderr)


def cell(text):
    return text.replace("|", "\\|")


def replace_docs_section(lines):
    """Puts the section in place of the one there, or where `make robustness` keeps it:
    before the defects found and fixed."""
    text = DOCS.read_text() if DOCS.exists() else ""
    kept = text.splitlines()
    start = next((i for i, line in enumerate(kept) if line == DOCS_HEADING), None)
    if start is None:
        before = next((i for i, line in enumerate(kept) if line == "## Defects found and fixed"), len(kept))
        kept[before:before] = lines + [""]
    else:
        end = next((i for i in range(start + 1, len(kept)) if kept[i].startswith("## ")), len(kept))
        kept[start:end] = lines + ([""] if end < len(kept) else [])
    DOCS.write_text("\n".join(kept).rstrip() + "\n")
