#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and a recent enough CPU emulator
# library (tools/unicorn_prefix.sh); does nothing when all are there.
set -euo pipefail
packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev libsdl2-dev
  picocom socat dosfstools mtools clang clang-format libclang-rt-14-dev
  libunicorn-dev libcapstone-dev libmimalloc-dev qemu-system-arm gdb-multiarch sigrok-cli gtkwave
  libx11-dev xvfb
  lcov libdw-dev
  python3-pytest python3-pytest-xdist python3-pytest-timeout python3-junitparser
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi
# The CPU emulator at 2.1 or later, in build/prefix when the system's is older.
"$(dirname "$0")/unicorn_prefix.sh"
