#!/usr/bin/env python3
"""Every function of the image runs somewhere, or a reviewed list says why it cannot.

Usage: check-coverage.py UNREACHED_LIST COVERAGE.json [COVERAGE.json ...]

Each COVERAGE.json is what `peiboard differential --coverage FILE.json` wrote (library
boards, fault points of a kind, direct calls: whatever runs made it), all of one image.
A function is reached when a boot of any of the files executed an instruction of it.
Fails, naming each, on a function no file reached that the list does not name, on a
listed function that a file reached (its line is to go), on a listed name that is no
function of the image, and on a listed name without a reason.
"""

import json
import sys


def read_list(path):
    """{name: reason} of the list's lines; '#' starts a comment."""
    listed = {}
    problems = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, reason = line.partition(" ")
            if not reason.strip():
                problems.append(f"{path}:{number}: {name} has no reason")
            if name in listed:
                problems.append(f"{path}:{number}: {name} is listed twice")
            listed[name] = reason.strip()
    return listed, problems


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[2])
    list_path, coverage_paths = sys.argv[1], sys.argv[2:]
    listed, problems = read_list(list_path)

    images = set()
    boots = 0
    functions = {}  # rva -> {"names", "boots", "first_boots"}
    for path in coverage_paths:
        with open(path, encoding="utf-8") as file:
            coverage = json.load(file)
        images.add(coverage["sha256"])
        boots += coverage["boots"]
        for function in coverage["functions"]:
            merged = functions.setdefault(function["rva"], {"names": function["names"], "boots": 0, "first_boots": []})
            merged["boots"] += function["boots"]
            merged["first_boots"] += function["first_boots"]
    if len(images) != 1:
        sys.exit(f"check-coverage: the coverage files are of {len(images)} different images: {sorted(images)}")

    names = {name: function for function in functions.values() for name in function["names"]}
    for name in listed:
        if name not in names:
            problems.append(f"{name} is listed in {list_path} but is no function of the image")
    for function in sorted(functions.values(), key=lambda f: f["names"][0]):
        named = [name for name in function["names"] if name in listed]
        label = " = ".join(function["names"])
        if function["boots"] == 0 and not named:
            problems.append(f"{label} runs on no board, fault point or call of these runs: reach it, or list it "
                            f"in {list_path} with the reason it cannot run")
        elif function["boots"] > 0 and named:
            problems.append(f"{label} is listed in {list_path} ({listed[named[0]]}) but ran in {function['boots']} "
                            f"boots ({', '.join(function['first_boots'][:3])}): remove its line")

    reached = sum(1 for function in functions.values() if function["boots"] > 0)
    pending = sum(1 for reason in listed.values() if reason.startswith("not yet reached"))
    print(f"check-coverage: {reached} of {len(functions)} functions reached over {boots} boots "
          f"({len(coverage_paths)} coverage files); {len(listed)} listed as unreached, {pending} of them not yet "
          f"reached")
    for problem in problems:
        print(f"check-coverage: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
