#!/usr/bin/env bash
# Installs every Debian 12 package Kelvane needs to build, test and benchmark.
# Safe to run again: apt-get skips what is already there. Works as root or
# through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libpcre2-dev
  libxlsxwriter-dev
  libhdf5-dev hdf5-filter-plugin-blosc-serial libblosc-dev
  libzip-dev libpugixml-dev
  libtomlplusplus-dev nlohmann-json3-dev
  zlib1g-dev
  # diagram export without the drawing application: LibreOffice Draw makes
  # the PDF, pdftocairo the pictures of its pages
  libreoffice-draw-nogui poppler-utils
  # the desktop windows (Qt 6 Widgets); a virtual display for their
  # pictures, and Arial-compatible fonts
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth fonts-liberation fonts-dejavu-core
  # independent readers used by interop tests (Debian's own python3)
  python3 python3-h5py python3-openpyxl python3-pandas
)

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: run as root or install sudo" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"
