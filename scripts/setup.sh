#!/usr/bin/env bash
# Installs what the builds need on Debian 12, only when something is missing.
# Runs as root, or through sudo otherwise.
set -euo pipefail

packages=(
  cmake ninja-build make
  g++ g++-multilib
  clang lld llvm libclang-rt-14-dev
  libgtest-dev libgtest-dev:i386
  libssl-dev:i386
  libtomlplusplus-dev:i386 nlohmann-json3-dev libcli11-dev
  libunicorn-dev:i386 libcapstone-dev:i386
  uefitool-cli python3
  clang-format clang-tidy
  valgrind
  gdb-multiarch lcov
  chromium help2man
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

echo "setup: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
