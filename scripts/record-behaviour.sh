#!/usr/bin/env bash
# Records what the bench shows of every library board, so that a change meant to keep
# behaviour can be checked against the tree before it:
#   record-behaviour.sh PEIBOARD OUT_DIR   (then: diff -r BEFORE_DIR AFTER_DIR)
# For each board: the expanded trace, the text report, the JSON report, the boot with
# the shipped image; then the library sweep and the library differential (with its
# measured stack), and the image's SHA-256. Host times, which differ from run to run,
# and the image's path are masked; virtual times stay. Between two builds of the bench,
# the host build's addresses of module code and data (the relocated GDT in the trace,
# the function pointers of a PMIC_OPS_HOB) move with the bench's link layout; the
# image's boots do not.
set -euo pipefail
peiboard=$1
out=$2
image=${IMAGE:-$(dirname "$0")/../build/peim/platform/ia32/peiboard.efi}
jobs=${JOBS:-$(nproc)}
mkdir -p "$out"
boards=$("$peiboard" boards | awk '{print $1}')
record_board() {
  local name=$1
  "$peiboard" boot "$name" --trace "$out/$name.trace.jsonl" > "$out/$name.report.txt"
  "$peiboard" boot "$name" --json > "$out/$name.report.json"
  "$peiboard" boot "$name" --image "$image" --trace "$out/$name.image.trace.jsonl" > "$out/$name.image.report.txt"
}
export -f record_board
export peiboard out image
printf '%s\n' $boards | xargs -P "$jobs" -I{} bash -c 'record_board {}'
"$peiboard" sweep --library --json -j "$jobs" > "$out/sweep.json" || echo "exit $?" >> "$out/sweep.json"
"$peiboard" differential --image "$image" -j "$jobs" --stack "$out/differential.stack.txt" > "$out/differential.txt" \
  || echo "exit $?" >> "$out/differential.txt"
sha256sum < "$image" > "$out/image.sha256"
sed -i -E -e 's/^Host time: .*/Host time: (masked)/' -e 's/"host_time_ms": [0-9.e+-]+/"host_time_ms": 0/' \
  -e 's/host build +[0-9.]+ ms, image +[0-9.]+ ms/host build, image (times masked)/' \
  -e 's/^Image [^,]*, SHA-256/Image (path), SHA-256/' "$out"/*.txt "$out"/*.json
