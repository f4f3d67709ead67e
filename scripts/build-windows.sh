#!/usr/bin/env bash
# Cross-builds Kelvane for 64-bit Windows with MinGW-w64: first its outside
# libraries, as static libraries in one prefix, then kelvane.exe and the test
# programs, whose tests then run under Wine.
#
#   scripts/build-windows.sh [build folder]      (default: build-windows)
#
# Layout of the build folder:
#   apt/       a deb-src copy of this machine's apt sources and its lists
#   sources/   the Debian source packages, unpacked with their patches
#   deps/      one build folder per library, and logs/ with their output
#   prefix/    the installed libraries; prefix/.stamps/NAME marks one built
#   wine/      the Wine prefix that runs configure probes and tests
#   smoke/     the small program that links every library and runs under Wine
#   kv/        Kelvane: kv/src/run/kelvane.exe and the test programs
#
# Every library comes from Debian 12: zlib and the compilers as binary
# packages, the others built from their Debian source packages. A library
# whose stamp is present is not built again, so a second run takes seconds;
# delete prefix/.stamps/NAME (or the whole prefix) to rebuild it.
#
# Works as root or through sudo. Builds run niced, on KV_JOBS cores (2).
# KV_WINDOWS_TESTS=0 builds without running the tests.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-windows}")
jobs=${KV_JOBS:-2}
toolchain=$repo/cmake/toolchain-mingw64.cmake
helpers=$repo/scripts/windows
sources=$build/sources
work=$build/deps
logs=$work/logs
prefix=$build/prefix
stamps=$prefix/.stamps

step_name=
step() {
  step_name=$1
  echo "==> $step_name"
}
on_error() {
  echo >&2
  echo "build-windows: FAILED at step: ${step_name:-start}" >&2
}
trap on_error ERR

started=$SECONDS
mkdir -p "$sources" "$logs" "$stamps"

# --------------------------------------------------------------------------
step "install the cross compilers, Wine and build tools"
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine64 libz-mingw-w64-dev
  cmake ninja-build dpkg-dev
)
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "build-windows: run as root or install sudo" >&2
  false
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "    installing: ${missing[*]}"
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
else
  echo "    all present"
fi

# --------------------------------------------------------------------------
# apt-get source needs deb-src entries. They are made from this machine's own
# apt sources (deb822 files), kept in the build folder together with their
# package lists, so the machine's apt setup is never touched.
aptdir=$build/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/deb-src.sources"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
  -o "APT::Sandbox::User=root"
)
apt_ready=
apt_src_update() {
  [ -n "$apt_ready" ] && return 0
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  local f found=
  : > "$aptdir/deb-src.sources.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    found=1
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >> "$aptdir/deb-src.sources.new"
    echo >> "$aptdir/deb-src.sources.new"
  done
  if [ -z "$found" ]; then
    echo "build-windows: no deb822 apt sources in /etc/apt/sources.list.d" >&2
    false
  fi
  mv "$aptdir/deb-src.sources.new" "$aptdir/deb-src.sources"
  apt-get "${apt_opts[@]}" update
  apt_ready=1
}

# Prints the unpacked folder of a Debian source package, fetching it first
# when it is not in sources/ yet. The newest version is asked for; when the
# archive no longer serves it (a security update whose files have moved),
# the one of the release itself is taken.
source_dir() {
  local pkg=$1 dir
  dir=$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort -V | tail -n 1)
  if [ -z "$dir" ]; then
    apt_src_update >&2
    local release
    release=$(. /etc/os-release && echo "$VERSION_CODENAME")
    (cd "$sources" && {
      apt-get "${apt_opts[@]}" source "$pkg" ||
        apt-get "${apt_opts[@]}" source "$pkg/$release"
    }) >&2
    dir=$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort -V | tail -n 1)
  fi
  if [ -z "$dir" ] || [ ! -d "$dir/debian" ]; then
    echo "build-windows: could not unpack the source package $pkg" >&2
    return 1
  fi
  echo "$dir"
}

# --------------------------------------------------------------------------
step "prepare the Wine prefix"
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  wineboot --init > "$logs/wineboot.log" 2>&1
  wineserver --wait || true
fi
# A program that crashes must end with a failure status. Wine's default is
# to start its debugger, print a report and end the program with status 0,
# which would let a crashed test pass; with no debugger to start the
# program ends with the exception's status.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d "kv-no-debugger.exe %ld %ld" /f > "$logs/wine-aedebug.log" 2>&1
echo "    $WINEPREFIX"

# --------------------------------------------------------------------------
# Builds one library with CMake and installs it into the prefix.
#   cmake_dep NAME SOURCE_FOLDER [CMAKE ARGS...]
# The stamp holds the name of the source folder it was built from; a new
# source version is built again.
cmake_dep() {
  local name=$1 src=$2
  shift 2
  local stamp=$stamps/$name bdir=$work/$name log=$logs/$name.log
  local id
  id=${src#"$sources"/}
  if [ -e "$stamp" ] && [ "$(cat "$stamp")" = "$id" ]; then
    echo "    already built ($id)"
    return 0
  fi
  rm -rf "$bdir"
  mkdir -p "$bdir"
  echo "    building $id (log: $log)"
  local t0=$SECONDS
  # Configure from inside the build folder: probes run under Wine write
  # their results relative to the current folder.
  if ! (
    cd "$bdir" &&
      nice -n 10 cmake -G Ninja -S "$src" -B . \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DKV_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS=OFF \
        -DZLIB_LIBRARY="/usr/x86_64-w64-mingw32/lib/libz.a" \
        -DZLIB_INCLUDE_DIR="/usr/x86_64-w64-mingw32/include" \
        "$@" &&
      nice -n 10 cmake --build . -j "$jobs" &&
      cmake --install .
  ) > "$log" 2>&1; then
    echo "---- last lines of $log ----" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "$id" > "$stamp"
  echo "    done in $((SECONDS - t0)) s"
}

# --------------------------------------------------------------------------
step "lz4"
src=$(source_dir lz4)
cmake_dep lz4 "$src/build/cmake" \
  -DBUILD_STATIC_LIBS=ON -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF

step "zstd"
src=$(source_dir libzstd)
cmake_dep zstd "$src/build/cmake" \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
  -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF

step "c-blosc (with lz4, zstd and zlib)"
src=$(source_dir c-blosc)
cmake_dep c-blosc "$src" -C "$helpers/c-blosc.cmake"

step "pcre2 (8-bit, with JIT)"
src=$(source_dir pcre2)
cmake_dep pcre2 "$src" \
  -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_SUPPORT_JIT=ON \
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
  -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
  -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF

step "libzip (deflate only)"
src=$(source_dir libzip)
cmake_dep libzip "$src" \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF

step "pugixml"
src=$(source_dir pugixml)
cmake_dep pugixml "$src" -DPUGIXML_BUILD_TESTS=OFF

step "libpng"
src=$(source_dir libpng1.6)
cmake_dep libpng "$src" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF

step "nlohmann-json"
src=$(source_dir nlohmann-json3)
cmake_dep nlohmann-json "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON

step "googletest"
src=$(source_dir googletest)
cmake_dep googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Only the tests use it: they build workbooks with a writer other than ours.
step "libxlsxwriter (for the tests)"
src=$(source_dir libxlsxwriter)
cmake_dep libxlsxwriter "$src" \
  -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DUSE_SYSTEM_MINIZIP=OFF

step "hdf5 (C library, zlib filter)"
src=$(source_dir hdf5)
# H5private.h includes <sys/wait.h> wherever <unistd.h> exists; MinGW has
# the latter but not the former. An empty one is enough: nothing from it is
# used on Windows.
mkdir -p "$work/hdf5-compat/sys"
: > "$work/hdf5-compat/sys/wait.h"
cmake_dep hdf5 "$src" \
  -DCMAKE_C_FLAGS="-I$work/hdf5-compat" \
  -DBUILD_STATIC_LIBS=ON -DONLY_SHARED_LIBS=OFF \
  -DBUILD_TESTING=OFF -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_TOOLS=OFF \
  -DHDF5_BUILD_UTILS=OFF -DHDF5_BUILD_HL_LIB=ON -DHDF5_BUILD_CPP_LIB=OFF \
  -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_JAVA=OFF \
  -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=OFF \
  -DHDF5_ENABLE_THREADSAFE=OFF -DHDF5_NO_PACKAGES=ON \
  -DHDF5_INSTALL_CMAKE_DIR=lib/cmake/hdf5

# toml++ is header-only; Debian's binary package is unpacked into the prefix.
step "toml++ (headers)"
if [ -e "$stamps/tomlplusplus" ]; then
  echo "    already unpacked ($(cat "$stamps/tomlplusplus"))"
else
  mkdir -p "$work/tomlplusplus"
  rm -f "$work"/tomlplusplus/*.deb
  # Uses the machine's own package lists; refreshed once if they are stale.
  (cd "$work/tomlplusplus" && {
    apt-get -o APT::Sandbox::User=root download libtomlplusplus-dev ||
      { "${SUDO[@]}" apt-get update && apt-get -o APT::Sandbox::User=root download libtomlplusplus-dev; }
  })
  deb=$(ls "$work"/tomlplusplus/libtomlplusplus-dev_*.deb)
  rm -rf "$work/tomlplusplus/root"
  dpkg-deb -x "$deb" "$work/tomlplusplus/root"
  mkdir -p "$prefix/include"
  cp -a "$work/tomlplusplus/root/usr/include/." "$prefix/include/"
  # Debian's own .pc and CMake files describe its compiled, shared flavour
  # (-ltomlplusplus). Here the same headers are used header-only, so a .pc
  # of that kind is written instead.
  version=$(dpkg-deb -f "$deb" Version)
  version=${version%%[+-]*}
  mkdir -p "$prefix/share/pkgconfig"
  cat > "$prefix/share/pkgconfig/tomlplusplus.pc" <<EOF_PC
prefix=$prefix
includedir=\${prefix}/include

Name: tomlplusplus
Description: TOML parser and serializer for C++ (header-only)
Version: $version
Cflags: -I\${includedir} -DTOML_HEADER_ONLY=1
EOF_PC
  basename "$deb" > "$stamps/tomlplusplus"
fi

# --------------------------------------------------------------------------
# A small program that links every library and exercises it; it must run
# under Wine and print only OK lines.
step "smoke test: build"
smoke=$build/smoke
(
  cd "$build" &&
    nice -n 10 cmake -G Ninja -S "$helpers/smoke" -B "$smoke" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DKV_WINDOWS_PREFIX="$prefix" \
      -DCMAKE_BUILD_TYPE=Release &&
    nice -n 10 cmake --build "$smoke" -j "$jobs"
) > "$logs/smoke.log" 2>&1 || {
  echo "---- last lines of $logs/smoke.log ----" >&2
  tail -n 40 "$logs/smoke.log" >&2
  false
}

step "smoke test: run under Wine"
(cd "$smoke" && wine ./kv_windows_smoke.exe)

step "smoke test: GoogleTest under Wine"
(cd "$smoke" && wine ./kv_windows_gtest_smoke.exe --gtest_brief=1)

# --------------------------------------------------------------------------
# Kelvane: kelvane.exe and the test programs, in kv/, and the tests under
# Wine. The example's products are compared with the Linux program's when a
# Linux build is there (KV_LINUX_BUILD, by default the repository's build/:
# the README's test command makes it first).
step "Kelvane: configure"
kv=$build/kv
linux_build=${KV_LINUX_BUILD:-$repo/build}
linux_kelvane=
if [ -x "$linux_build/src/run/kelvane" ]; then
  linux_kelvane=$(realpath "$linux_build/src/run/kelvane")
  echo "    the example is compared with $linux_kelvane"
else
  echo "    no Linux build in $linux_build: the example's products are not compared"
fi
launcher=()
if command -v ccache > /dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
nice -n 10 cmake -G Ninja -S "$repo" -B "$kv" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKV_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_LINUX_KELVANE="$linux_kelvane" \
  "${launcher[@]}" > "$logs/kelvane-configure.log" 2>&1 || {
  tail -n 40 "$logs/kelvane-configure.log" >&2
  false
}

step "Kelvane: build"
t0=$SECONDS
nice -n 10 cmake --build "$kv" -j "$jobs" > "$logs/kelvane-build.log" 2>&1 || {
  grep -E "error|Error" "$logs/kelvane-build.log" | head -n 40 >&2
  tail -n 20 "$logs/kelvane-build.log" >&2
  false
}
echo "    $kv/src/run/kelvane.exe built in $((SECONDS - t0)) s"

if [ "${KV_WINDOWS_TESTS:-1}" = 1 ]; then
  step "Kelvane: tests under Wine"
  t0=$SECONDS
  ctest --test-dir "$kv" --output-on-failure -j "$jobs"
  echo "    tests passed in $((SECONDS - t0)) s"
fi

echo "build-windows: done in $((SECONDS - started)) s"
