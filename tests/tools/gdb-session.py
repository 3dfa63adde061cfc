#!/usr/bin/env python3
"""The GDB server of the emulated run, driven by the real debugger (gdb-multiarch in
batch mode) and by hand over its socket.

Usage: gdb-session.py PEIBOARD IMAGE_DIR

Checks, each against the image's link map (no debug file needed):
- qOffsets: gdb places the image's .text where the loader put it;
- a software breakpoint on PreMemoryInit stops there;
- --stop-at on a port read and --stop-on name=PMC.FUNC_DISABLE on a register read stop
  before the access, `monitor next` names it, one stepi makes it (`monitor trace 1`) and
  lands on the next instruction;
- a watchpoint on a module global reports the write with its old and new value;
- continuing to the end, the boot's report is the one without the debugger, and its
  trace file too;
- over the socket: a bad checksum is refused with "-", an unknown packet gets the empty
  reply, malformed hex "E01", memory outside the guest's "E14"; a debugger that goes
  away ends the boot with a message; a port in use is exit status 2.
"""
import re
import socket
import subprocess
import sys
import tempfile
import time

TOOL, IMAGE_DIR = sys.argv[1], sys.argv[2]
IMAGE = f"{IMAGE_DIR}/peiboard.efi"
failures = []


def check(condition, what, output=""):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}\n{output}", file=sys.stderr)


def map_address(name):
    """The preferred address of a symbol of the link map, and of the .text section."""
    text = open(f"{IMAGE_DIR}/peiboard.map").read()
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] == name:
            return int(fields[2], 16)
    raise SystemExit(f"{name} is not in the link map")


def gdb(commands, boot_options=""):
    # The first boots, which find the stop and the accesses to come, take a few seconds.
    script = "set pagination off\nset confirm off\nset remotetimeout 60\n" + f"file {IMAGE}\n" + \
        f"target remote | {TOOL} boot --image {IMAGE} --gdb - {boot_options}\n" + commands
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as file:
        file.write(script)
        file.flush()
        run = subprocess.run(["gdb-multiarch", "-batch", "-x", file.name], capture_output=True, text=True,
                             timeout=120)
    return run.stdout + run.stderr


def plain_report(options=""):
    run = subprocess.run(f"{TOOL} boot --image {IMAGE} {options}", shell=True, capture_output=True, text=True)
    return run.stdout


def without_host_time(report):
    return "\n".join(line for line in report.splitlines() if not line.startswith("Host time"))


# Where the loader placed the image: gdb's .text against the link map's.
session = gdb("info files\nkill\n")
text_at = re.search(r"0x([0-9a-f]+) - 0x[0-9a-f]+ is \.text", session)
check(text_at is not None, "gdb shows where .text lies", session)
preferred_text = 0x10001000
delta = int(text_at.group(1), 16) - preferred_text if text_at else 0
check(delta == 0x17C01000 - preferred_text, "qOffsets moves .text to the load address", session)

# A software breakpoint on PreMemoryInit.
pre_memory_init = map_address("?PreMemoryInit@@YAIXZ") + delta
session = gdb(f"break *{pre_memory_init:#x}\ncontinue\ninfo registers eip\nkill\n")
check(re.search(rf"eip\s+{pre_memory_init:#x}", session) is not None, "the breakpoint stops on PreMemoryInit", session)

# The stop at an access, the access about to happen, and one step making it: on a port
# instruction and on a register (MMIO) read, the step lands right after the instruction.
stops = [
    ("power-button --stop-at 8292", "8,292", r"io\s+R\s+0400 2 0100  ACPI\.PM1_STS"),
    ("--stop-on name=PMC.FUNC_DISABLE", "1,345", r"mmio\s+R fed03034 4 00000000  PMC\.FUNC_DISABLE"),
]
for options, number, line in stops:
    session = gdb("continue\nmonitor next\nx/2i $pc\nstepi\ninfo registers eip\nmonitor trace 1\nkill\n", options)
    check(f"stopped before access {number}" in session, f"{options}: the stop names the access", session)
    check(re.search(rf"next: access {number}: .*{line}", session) is not None,
          f"{options}: monitor next shows the access", session)
    check(re.search(rf"\naccess {number}: .*{line}", session) is not None,
          f"{options}: after one step the access is the last of the trace", session)
    following = re.search(r"=> 0x[0-9a-f]+.*\n\s+(0x[0-9a-f]+)", session)
    check(following is not None and re.search(rf"eip\s+{following.group(1)}\s", session) is not None,
          f"{options}: one step lands on the instruction after it", session)

# A watchpoint on a module global: SpiBase, the first word of the module's globals.
spi_base = map_address("?SpiBase@@3IA") + delta
session = gdb(f"watch *(unsigned int*){spi_base:#x}\ncontinue\ndelete\ncontinue\n")
check(re.search(r"Old value = 0\s+New value = 4275048448", session) is not None,
      "the watchpoint reports SpiBase written with 0xFED01000", session)
check("exited normally" in session, "the boot runs on to its end", session)
check(without_host_time(plain_report()).strip() in without_host_time(session),
      "the report (on the debugger's stderr) is the one without the debugger", session)

# The trace under the debugger with nothing set is the one without it.
with tempfile.TemporaryDirectory() as folder:
    gdb("continue\n", f"--trace {folder}/debugged.jsonl")
    plain_report(f"--trace {folder}/plain.jsonl")
    check(open(f"{folder}/debugged.jsonl").read() == open(f"{folder}/plain.jsonl").read(),
          "the trace under the debugger is the one without it")


# The protocol by hand: answers to bad packets, a disconnect, a port in use.
def packet(data):
    return f"${data}#{sum(data.encode()) & 0xFF:02x}".encode()


def exchange(connection, raw):
    """Sends raw bytes; the acknowledgement, and the reply packet after a "+"."""
    connection.sendall(raw)
    reply = connection.recv(1)
    if reply != b"+":
        return reply
    while b"#" not in reply:
        reply += connection.recv(1)
    return reply + connection.recv(1) + connection.recv(1)


free = socket.socket()
free.bind(("127.0.0.1", 0))
port = free.getsockname()[1]
free.close()
boot = subprocess.Popen([TOOL, "boot", "--image", IMAGE, "--gdb", str(port)], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
for attempt in range(200):
    try:
        connection = socket.create_connection(("127.0.0.1", port))
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
connection.settimeout(30)
check(exchange(connection, b"$?#00") == b"-", "a bad checksum is refused with -")
check(exchange(connection, packet("qNoSuchThing")) == b"+" + packet(""), "an unknown packet gets the empty reply")
check(exchange(connection, packet("mzz,4")) == b"+" + packet("E01"), "malformed hex gets E01")
check(exchange(connection, packet("mfed03034,4")) == b"+" + packet("E14"), "a register read by gdb gets E14")
connection.close()
out, err = boot.communicate(timeout=60)
check(boot.returncode == 0 and "the debugger disconnected" in err, "a disconnect ends the boot with a message", err)

taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen(1)
in_use = subprocess.run([TOOL, "boot", "--image", IMAGE, "--gdb", str(taken.getsockname()[1])], capture_output=True,
                        text=True)
check(in_use.returncode == 2 and "in use" in in_use.stderr, "a port in use is exit status 2", in_use.stderr)
sys.exit(1 if failures else 0)
