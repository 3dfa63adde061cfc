#!/usr/bin/env python3
"""Checks that no layer of the bench calls into a layer above it.

Usage: check-layers.py STAMP LAYER=ARCHIVE=LINKED,LINKED... ...

Each argument names a layer, its static library and the layers it links. A symbol the
library uses but does not define must be defined by a layer it links (directly or
through them) or by no layer at all (the standard library, the module, other
libraries); one that only a layer above defines is a call that climbs. The include
path of each layer already stops an include that climbs; this stops a declaration
placed low with its definition high. STAMP is touched when the check passes.
"""

import pathlib
import subprocess
import sys


def symbols(archive, which):
    out = subprocess.run(["nm", "-g", "--format=posix", which, archive], check=True, capture_output=True, text=True)
    names = set()
    for line in out.stdout.splitlines():
        fields = line.split()
        # Member headers ("lib.a[obj.o]:") have no type field.
        if len(fields) >= 2 and not fields[0].endswith(":"):
            names.add(fields[0])
    return names


def main():
    stamp = pathlib.Path(sys.argv[1])
    layers = {}
    for argument in sys.argv[2:]:
        name, archive, links = argument.split("=", 2)
        layers[name] = (archive, [link for link in links.split(",") if link])
    defined = {name: symbols(archive, "--defined-only") for name, (archive, _) in layers.items()}

    def below(name, seen=None):
        seen = set() if seen is None else seen
        for link in layers[name][1]:
            if link in layers and link not in seen:
                seen.add(link)
                below(link, seen)
        return seen

    problems = []
    for name, (archive, _) in layers.items():
        reachable = {name} | below(name)
        for symbol in sorted(symbols(archive, "--undefined-only") - defined[name]):
            if any(symbol in defined[r] for r in reachable):
                continue
            owners = [other for other in layers if symbol in defined[other]]
            if owners:
                demangled = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()
                problems.append(f"layer {name} calls {demangled}, defined only above it in {', '.join(owners)}")
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    if problems:
        return 1
    stamp.touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
