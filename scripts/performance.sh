#!/usr/bin/env bash
# Writes docs/performance.md: the machine, the commands, then the section each benchmark
# prints (bench/NAME/run BUILD_DIR, in name order). `make bench` runs it after building;
# the document is replaced only when every benchmark succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/sim}
out=docs/performance.md
runs=(bench/*/run)

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo "# Performance"
  echo
  echo "Written by \`make bench\` on $(date -u '+%Y-%m-%d %H:%M UTC'); every figure below comes from"
  echo "that one command. These machines are shared and noisy: absolute times are not comparable"
  echo "from run to run, so each figure that matters is a ratio of two things measured side by side"
  echo "in one process, or an instruction count under callgrind."
  echo
  echo "## The machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| processor | $(lscpu | sed -n 's/^Model name: *//p' | head -1) |"
  echo "| cores | $(nproc) |"
  echo "| kernel | $(uname -sr) |"
  echo "| host compiler | $(g++ --version | head -1) (\`-m32\`, the \`sim\` preset: RelWithDebInfo, \`-O2 -g\`) |"
  echo "| image compiler | $(clang++ --version | head -1) |"
  echo "| valgrind | $(valgrind --version) |"
  echo
  echo "## Commands"
  echo
  echo "    make bench            # builds the sim (and image) presets, then:"
  for run in "${runs[@]}"; do
    echo "    $run $build"
  done
  echo
  for run in "${runs[@]}"; do
    echo "performance: $run" >&2
    "$run" "$build"
    echo
  done
} > "$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "performance: wrote $out" >&2
