# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 GCC.
#
# The posix thread model is used (the *-posix compilers): only that one gives
# std::thread, std::mutex and friends. Programs are linked with a static
# runtime so that they run on a bare Windows (or under Wine) without the
# MinGW DLLs beside them.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DKV_WINDOWS_PREFIX=/path/to/prefix ...
#
# KV_WINDOWS_PREFIX is the folder holding the cross-built libraries
# (scripts/build-windows.sh makes it); the KV_WINDOWS_PREFIX environment
# variable is taken when the cache variable is not given.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${KV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

if(NOT KV_WINDOWS_PREFIX AND DEFINED ENV{KV_WINDOWS_PREFIX})
  set(KV_WINDOWS_PREFIX "$ENV{KV_WINDOWS_PREFIX}")
endif()
set(KV_WINDOWS_PREFIX "${KV_WINDOWS_PREFIX}" CACHE PATH
    "Folder of the cross-built Windows libraries")
# try_compile() projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WINDOWS_PREFIX)

# Libraries, headers and CMake packages come from the prefix and from the
# MinGW sysroot (zlib lives there); programs run during the build are the
# machine's own.
set(CMAKE_FIND_ROOT_PATH "${KV_WINDOWS_PREFIX}" /usr/${KV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks in the prefix only, never at the machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${KV_WINDOWS_PREFIX}/lib/pkgconfig:${KV_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Everything in the prefix is static; so is zlib, whose package also ships
# an import library for a DLL it does not ship.
set(ZLIB_USE_STATIC_LIBS ON)

# Programs built here (configure probes, generators, tests) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
