#!/usr/bin/env bash
# Checks the firmware volume written by package.py with UEFIExtract, which parses it on
# its own: the volume holds exactly the peiboard PEIM (dependency, PE32 and UI sections),
# every checksum is valid, the file is in the valid state, the dependency is on
# BOARD_HOOK_PPI and the PE32 section holds IMAGE. Then checks that UEFIExtract does
# complain about a copy whose file header checksum is broken.
# UEFIExtract always exits 0 and prints the problems it finds as "parse...:" lines;
# its outputs go to a temporary directory.
# Usage: check-volume.sh VOLUME IMAGE
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 VOLUME IMAGE" >&2
  exit 2
fi
volume=$1
image=$2

MODULE_GUID=89C92E67-9C57-471A-A315-CCE1F938CD49 # as in package.py
BOARD_HOOK_PPI_GUID=544C6934-1616-4AE5-90D0-B1DC3844BA27
FFS2_GUID=8C8CE578-8A3D-4F1C-9935-896185C32DD3
# State of a valid file (header construction, header valid, data valid) under erase polarity 1.
VALID_FILE_STATE=F8h
FVH_HEADER_LENGTH_OFFSET=0x30
FFS_HEADER_CHECKSUM_OFFSET=16
# A volume on its own has no volume top file; UEFIExtract always says so.
ALWAYS_WARNED='^parse: not a single Volume Top File is found'

fail() {
  echo "check-volume: $volume: $*" >&2
  exit 1
}

command -v UEFIExtract >/dev/null || fail "UEFIExtract not found (package uefitool-cli)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The "parse...:" lines of UEFIExtract on FILE in MODE, but the one always there.
problems() {
  UEFIExtract "$1" "$2" | grep '^parse' | grep -Ev "$ALWAYS_WARNED" || true
}

cp "$volume" "$work/peiboard.fv"
found=$(problems "$work/peiboard.fv" all)
[ -z "$found" ] || fail "UEFIExtract reports: $found"

# The report's tree as "Type|Subtype|Name", without offsets, sizes and CRCs.
tree=$(tail -n +2 "$work/peiboard.fv.report.txt" | sed -E 's/ *\| */|/g; s/^ +//; s/ +$//' |
  cut -d'|' -f1,2,6-)
expected="Image|UEFI|UEFI image
Volume|FFSv2|- $FFS2_GUID
File|PEI module|-- $MODULE_GUID|peiboard
Section|PEI dependency|--- PEI dependency section
Section|PE32 image|--- PE32 image section
Section|UI|--- UI section
Free space||-- Volume free space"
[ "$tree" = "$expected" ] || fail "UEFIExtract finds this tree instead of the peiboard PEIM:
$tree"

# The dump: one folder per item, numbered in order, each with an info.txt.
vol="$work/peiboard.fv.dump/0 $FFS2_GUID"
file="$vol/0 peiboard"
# has ITEM LINE fails unless the info.txt of ITEM has the line LINE; has_match takes a regex.
has() { grep -qxF "$2" "$1/info.txt" || fail "no \"$2\" in the UEFIExtract info of ${1#"$work/"}"; }
has_match() { grep -qxE "$2" "$1/info.txt" || fail "no line like \"$2\" in the UEFIExtract info of ${1#"$work/"}"; }
has_match "$vol" 'Checksum: [0-9A-F]+h, valid'
has_match "$file" 'Header checksum: [0-9A-F]+h, valid'
has_match "$file" 'Data checksum: [0-9A-F]+h, valid'
has "$file" "State: $VALID_FILE_STATE"
has "$file/0 PEI dependency section" "PUSH $BOARD_HOOK_PPI_GUID"
has "$file/0 PEI dependency section" "END"
has "$file/2 UI section" "Text: peiboard"
cmp -s "$file/1 PE32 image section/body.bin" "$image" || fail "the PE32 section does not hold $image"

# Negative check: flip the lowest bit of the file's header checksum.
header_length=$(od -An -tu2 -j $((FVH_HEADER_LENGTH_OFFSET)) -N2 "$volume" | tr -d ' ')
offset=$((header_length + FFS_HEADER_CHECKSUM_OFFSET))
byte=$(od -An -tu1 -j "$offset" -N1 "$volume" | tr -d ' ')
cp "$volume" "$work/corrupted.fv"
printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$work/corrupted.fv" bs=1 seek="$offset" conv=notrunc status=none
found=$(problems "$work/corrupted.fv" report)
grep -q '^parseFileHeader: invalid header checksum' <<<"$found" ||
  fail "UEFIExtract does not notice a broken file header checksum (it reports: ${found:-nothing})"

echo "check-volume: $volume OK: FFSv2 volume with PEIM $MODULE_GUID \"peiboard\" (depex on" \
  "BOARD_HOOK_PPI, PE32 = $image, UI), checksums valid; a broken header checksum is reported"
