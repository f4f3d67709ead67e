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
  # plots: PLplot and its cairo drivers (PDF, SVG, PNG without a display)
  libplplot-dev plplot-driver-cairo libpng-dev
  # diagram export without the drawing application: LibreOffice Draw makes
  # the PDF, pdftocairo the pictures of its pages
  libreoffice-draw-nogui poppler-utils
  # the desktop windows (Qt 6 Widgets); a virtual display for their
  # pictures, and Arial-compatible fonts
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth fonts-liberation fonts-dejavu-core
  # batches on a Slurm cluster: the client commands, and the daemons the
  # tests start as a one-node cluster of their own
  slurmctld slurmd slurm-client munge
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
# The Slurm and munge packages start their daemons when installed; a machine
# without an init system cannot, so a policy that says "do not start" is
# put in place for the install when the machine has none.
own_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee /usr/sbin/policy-rc.d > /dev/null
  "${SUDO[@]}" chmod 755 /usr/sbin/policy-rc.d
  own_policy=1
fi
remove_policy() { [ -z "$own_policy" ] || "${SUDO[@]}" rm -f /usr/sbin/policy-rc.d; }
trap remove_policy EXIT
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"
