#!/usr/bin/env bash
# Checks the module image against what a firmware volume and the PEI loader expect:
# an IA-32 PE32 boot-service driver, entered at _ModuleEntryPoint, relocatable, with
# no imports and nothing linked in from a C or C++ runtime; and the debug image linked
# beside it holds the same code and data at the same addresses.
# Usage: check-image.sh IMAGE MAPFILE [DEBUG_IMAGE]
# DEBUG_IMAGE defaults to peiboard.debug.efi beside IMAGE.
set -euo pipefail

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
  echo "usage: $0 IMAGE MAPFILE [DEBUG_IMAGE]" >&2
  exit 2
fi
image=$1
map=$2
debug_image=${3:-$(dirname "$image")/peiboard.debug.efi}

fail() {
  echo "check-image: $image: $*" >&2
  exit 1
}

readobj=$(command -v llvm-readobj || command -v llvm-readobj-14) || fail "llvm-readobj not found"
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14) || fail "llvm-objdump not found"
[ -r "$map" ] || fail "map file $map not readable"
headers=$("$readobj" --file-headers --coff-imports --coff-basereloc "$image" 2>&1) ||
  fail "not a readable PE image: $headers"

# Value of a "Key: value" line of the readobj output (first match).
field() { awk -v key="$1:" '$1 == key { print $2; exit }' <<<"$headers"; }

machine=$(awk '$1 == "Machine:" { print $NF; exit }' <<<"$headers")
[ "$machine" = "(0x14C)" ] || fail "machine is $machine, not IMAGE_FILE_MACHINE_I386 (0x14C)"

subsystem=$(awk '$1 == "Subsystem:" { print $NF; exit }' <<<"$headers")
[ "$subsystem" = "(0xB)" ] || fail "subsystem is $subsystem, not EFI boot service driver (0xB)"

# Symbol lines of the map: "SSSS:OOOOOOOO  NAME  RVA+BASE  [flags]  OBJECT".
symbols=$(grep -E '^ +[0-9a-f]{4}:[0-9a-f]{8} +[^ ]+ +[0-9a-f]{8,16} ' "$map" || true)
base=$(awk '/Preferred load address is/ { print $NF; exit }' "$map")
[ -n "$base" ] || fail "map file $map has no preferred load address"
entry_va=$(awk '$2 == "__ModuleEntryPoint" { print $3; exit }' <<<"$symbols")
[ -n "$entry_va" ] || fail "map file $map has no symbol __ModuleEntryPoint"
entry_rva=$((16#$entry_va - 16#$base))
header_entry=$(field AddressOfEntryPoint)
[ $((header_entry)) -eq "$entry_rva" ] ||
  fail "AddressOfEntryPoint is $header_entry, __ModuleEntryPoint is at RVA $(printf '0x%X' "$entry_rva")"

# ABSOLUTE entries only pad a relocation block; they relocate nothing.
[ $(($(field BaseRelocationTableSize))) -ne 0 ] || fail "no base relocation table"
relocations=$(grep -c 'Type: ' <<<"$headers" || true)
absolute=$(grep -c 'Type: ABSOLUTE' <<<"$headers" || true)
[ $((relocations - absolute)) -gt 0 ] || fail "base relocation table has no entries"

[ $(($(field ImportTableRVA))) -eq 0 ] && [ $(($(field ImportTableSize))) -eq 0 ] ||
  fail "image has an import table"
if grep -q '^Import {' <<<"$headers"; then
  fail "image imports: $(awk '$1 == "Name:" { printf "%s ", $2 }' <<<"$headers")"
fi

# Names a C or C++ runtime or the compiler's helper library would bring: stack probes,
# 64-bit arithmetic helpers, stack-cookie and floating-point markers, exception and
# RTTI support, operator new/delete, imported functions, string and memory functions.
runtime='__chkstk|_alloca_probe|_a(u)?ll(div|rem|mul|shl|shr|dvrm)|__(u)?(div|mod)di3|__(u)?divmoddi4'
runtime+='|__(muldi3|ashldi3|ashrdi3|lshrdi3)|__security_|__GSHandlerCheck|_fltused|__cxa_|__std|__Cxx'
runtime+='|__RTC_|_purecall|\?\?[23]@|type_info|__imp_|CRTStartup|atexit|^_(mem|str|wcs)[a-z]*$'
own='^_mem(cpy|move|set)$'
found=$(awk '{ print $2 }' <<<"$symbols" | grep -E "$runtime" | grep -Ev "$own" || true)
[ -z "$found" ] || fail "runtime symbols in $map: $(tr '\n' ' ' <<<"$found")"
stray=$(awk -v own="$own" '$2 ~ own && $NF != "CompilerSupport.cpp.obj" { printf "%s from %s ", $2, $NF }' <<<"$symbols")
[ -z "$stray" ] || fail "memory functions not from CompilerSupport.cpp.obj: $stray"

# The emulated processor tells the PAUSE of HaltForever from any other by the function
# it lies in: identical-code folding must never give CpuPause and CpuHaltPause one
# address.
pause_va=$(awk '$2 == "?CpuPause@@YAXXZ" { print $3; exit }' <<<"$symbols")
halt_pause_va=$(awk '$2 == "?CpuHaltPause@@YAXXZ" { print $3; exit }' <<<"$symbols")
[ -n "$pause_va" ] && [ -n "$halt_pause_va" ] || fail "map file $map lacks CpuPause or CpuHaltPause"
[ "$pause_va" != "$halt_pause_va" ] || fail "CpuPause and CpuHaltPause were folded into one function at $pause_va"

# A debugger and the line coverage read the debug image's DWARF against the shipped
# image's code: its sections must be the shipped ones, byte for byte at the same
# addresses. The header of a section without the file offsets (the debug image's
# header is longer), then its contents with their addresses.
[ -r "$debug_image" ] || fail "debug image $debug_image not readable"
section() {
  "$readobj" --file-headers --sections "$1" |
    awk -v name="$2" '$1 == "ImageBase:" { print }
      $1 == "Name:" { inside = ($2 == name) }
      inside && $1 ~ /^(VirtualSize|VirtualAddress|RawDataSize|Characteristics):$/ { print }'
  "$objdump" --full-contents --section="$2" "$1" | tail -n +4
}
for name in .text .rdata .data; do
  shipped=$(section "$image" "$name")
  debug=$(section "$debug_image" "$name")
  [ -n "$shipped" ] || fail "no section $name"
  [ "$shipped" = "$debug" ] ||
    fail "section $name of $debug_image differs from the shipped one:" \
      "$(diff <(echo "$shipped") <(echo "$debug") | grep -m 2 '^[<>]' | tr '\n' ' ')"
done

echo "check-image: $image OK: i386, EFI boot service driver, entry __ModuleEntryPoint at RVA $header_entry," \
  "$((relocations - absolute)) base relocations, no imports, no runtime symbols;" \
  "$(basename "$debug_image") has the same .text, .rdata and .data"
