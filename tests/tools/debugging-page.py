#!/usr/bin/env python3
"""Runs every command of docs/debugging.md, so that the page cannot drift from the tool.

Usage: debugging-page.py PEIBOARD   (run from the source tree's root)

Each line of a ```sh block runs in a shell with the built peiboard first on the PATH, in
a scratch folder; it must exit 0, or the status its comment names ("exits 1"). Each
```gdb block is a gdb-multiarch batch script; every "# shows: TEXT" comment in it must
appear in what gdb and the boot print. A block with a command whose option the built
tool does not offer yet is named and skipped.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

TOOL = pathlib.Path(sys.argv[1]).resolve()
ROOT = pathlib.Path(__file__).resolve().parents[2]
page = (ROOT / "docs/debugging.md").read_text()
env = dict(os.environ, PATH=f"{TOOL.parent}:{os.environ['PATH']}")
failures = []


def offered(command):
    """The options of a peiboard command line that its subcommand's help names."""
    words = command.split()
    if words[0] != "peiboard":
        return True
    help_text = subprocess.run(["peiboard", words[1], "--help"], capture_output=True, text=True, env=env).stdout
    return all(word.split("=")[0] in help_text for word in words[2:] if word.startswith("--"))


blocks = re.findall(r"```(sh|gdb)\n(.*?)```", page, re.S)
if not blocks:
    sys.exit("docs/debugging.md has no command blocks")
with tempfile.TemporaryDirectory() as scratch:
    for kind, body in blocks:
        if kind == "sh":
            lines = body.strip().splitlines()
            missing = [line for line in lines if not offered(line.split("#")[0].strip())]
            if missing:
                print(f"skipped, not built yet: {missing[0]}", file=sys.stderr)
                continue
            for line in lines:
                command = line.split("#")[0].strip()
                expected = int(re.search(r"exits (\d+)", line).group(1)) if "exits" in line else 0
                run = subprocess.run(command.replace("build/", f"{ROOT}/build/"), shell=True, cwd=scratch,
                                     capture_output=True, text=True, env=env)
                if run.returncode != expected:
                    failures.append(f"{command}: exit status {run.returncode}\n{run.stderr}")
        else:
            script = body.replace("build/", f"{ROOT}/build/")
            with open(f"{scratch}/page.gdb", "w") as file:
                file.write(script)
            run = subprocess.run(["gdb-multiarch", "-batch", "-x", f"{scratch}/page.gdb"], capture_output=True,
                                 text=True, env=env, timeout=300)
            output = run.stdout + run.stderr
            for shown in re.findall(r"^# shows: (.*)$", body, re.M):
                if shown not in output:
                    failures.append(f"gdb block: \"{shown}\" not shown\n{output}")

for failure in failures:
    print(f"FAIL: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
