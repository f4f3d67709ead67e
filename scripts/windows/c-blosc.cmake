# Initial cache for cross-building c-blosc for Windows (cmake -C this file).
#
# blosc.c always compiles in its own small pthread emulation on Windows
# (win32/pthread.c). Its functions carry the pthread_* names, which clash
# with the real ones of winpthreads once a program that also uses
# std::thread is linked statically. They are renamed here, at compile time,
# so that both can live in one program.
#
# shuffle.c reads the AVX state with _xgetbv, which GCC only accepts with
# XSAVE enabled; the call itself is guarded by a CPUID check.
set(_kv_blosc_renames
    -Dpthread_create=blosc_pthread_create
    -Dwin32_pthread_join=blosc_win32_pthread_join
    -Dpthread_cond_init=blosc_pthread_cond_init
    -Dpthread_cond_destroy=blosc_pthread_cond_destroy
    -Dpthread_cond_wait=blosc_pthread_cond_wait
    -Dpthread_cond_signal=blosc_pthread_cond_signal
    -Dpthread_cond_broadcast=blosc_pthread_cond_broadcast
    -Ddie=blosc_win32_die)
list(JOIN _kv_blosc_renames " " _kv_blosc_renames)
set(CMAKE_C_FLAGS "-mxsave ${_kv_blosc_renames}" CACHE STRING "C flags")

set(BUILD_STATIC ON CACHE BOOL "")
set(BUILD_SHARED OFF CACHE BOOL "")
set(BUILD_TESTS OFF CACHE BOOL "")
set(BUILD_FUZZERS OFF CACHE BOOL "")
set(BUILD_BENCHMARKS OFF CACHE BOOL "")
set(DEACTIVATE_SNAPPY ON CACHE BOOL "")
# Debian removes the bundled compressors: use the lz4, zstd and zlib built
# into the prefix (zlib from the MinGW sysroot).
set(PREFER_EXTERNAL_LZ4 ON CACHE BOOL "")
set(PREFER_EXTERNAL_ZSTD ON CACHE BOOL "")
set(PREFER_EXTERNAL_ZLIB ON CACHE BOOL "")
