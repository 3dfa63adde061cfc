"""The tree the mutants are made in (the worktree holding scripts/) and the files of the
module that are mutated."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent


def module_files(selection):
    """The files (.cpp, .h) of the files or folders selected, all of peim/ when none is,
    relative to the tree."""
    if selection:
        files = []
        for item in selection:
            path = (ROOT / item)
            if path.is_dir():
                files += sorted(p for p in path.rglob("*") if p.suffix in (".cpp", ".h"))
            elif path.is_file():
                files.append(path)
            else:
                sys.exit(f"mutants: no such file or folder: {item}")
    else:
        files = sorted(p for p in (ROOT / "peim").rglob("*") if p.suffix in (".cpp", ".h"))
    relative = [str(p.resolve().relative_to(ROOT)) for p in files]
    outside = [p for p in relative if not p.startswith("peim/")]
    if outside:
        sys.exit(f"mutants: only the module's code (peim/) is mutated, not {', '.join(outside)}")
    return relative
