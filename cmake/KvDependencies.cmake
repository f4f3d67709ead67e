# Every outside library comes from a Debian 12 package: installed by
# scripts/install-deps.sh for Linux, cross-built from Debian's sources into
# a prefix by scripts/build-windows.sh for Windows. Both branches define the
# same target names, so the libraries' CMakeLists do not care which.
find_package(Threads REQUIRED)

if(WIN32)
  # The prefix holds static libraries with their CMake packages (or, for
  # those without one, plain files found here).
  find_package(ZLIB REQUIRED)
  set(PCRE2_USE_STATIC_LIBS ON)
  find_package(PCRE2 CONFIG REQUIRED COMPONENTS 8BIT)
  find_package(libzip CONFIG REQUIRED)
  find_package(pugixml CONFIG REQUIRED)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  find_package(PNG REQUIRED)
  find_package(HDF5 CONFIG REQUIRED)
  find_package(lz4 CONFIG REQUIRED)
  find_package(zstd CONFIG REQUIRED)
  find_path(KV_BLOSC_INCLUDE_DIR blosc.h REQUIRED)
  find_library(KV_BLOSC_LIBRARY NAMES blosc REQUIRED)
  find_path(KV_TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
  find_path(KV_XLSXWRITER_INCLUDE_DIR xlsxwriter.h)
  find_library(KV_XLSXWRITER_LIBRARY NAMES xlsxwriter)

  add_library(PkgConfig::PCRE2 INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::PCRE2 INTERFACE PCRE2::8BIT)
  add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)
  target_compile_definitions(PkgConfig::LIBZIP INTERFACE ZIP_STATIC)
  add_library(PkgConfig::LIBPNG INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::LIBPNG INTERFACE PNG::PNG)
  # c-blosc installs no CMake package: its static library needs the
  # compressors it was built with.
  add_library(PkgConfig::BLOSC INTERFACE IMPORTED)
  target_include_directories(PkgConfig::BLOSC INTERFACE ${KV_BLOSC_INCLUDE_DIR})
  target_link_libraries(PkgConfig::BLOSC INTERFACE
    ${KV_BLOSC_LIBRARY} LZ4::lz4_static zstd::libzstd_static ZLIB::ZLIB)
  add_library(hdf5::hdf5 INTERFACE IMPORTED)
  target_link_libraries(hdf5::hdf5 INTERFACE hdf5-static)
  add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
  target_include_directories(PkgConfig::TOMLPP INTERFACE ${KV_TOMLPP_INCLUDE_DIR})
  target_compile_definitions(PkgConfig::TOMLPP INTERFACE TOML_HEADER_ONLY=1)
  if(KV_XLSXWRITER_INCLUDE_DIR AND KV_XLSXWRITER_LIBRARY)
    add_library(PkgConfig::XLSXWRITER INTERFACE IMPORTED)
    target_include_directories(PkgConfig::XLSXWRITER INTERFACE ${KV_XLSXWRITER_INCLUDE_DIR})
    target_link_libraries(PkgConfig::XLSXWRITER INTERFACE ${KV_XLSXWRITER_LIBRARY} ZLIB::ZLIB)
  elseif(KV_BUILD_TESTS)
    message(FATAL_ERROR "The tests need libxlsxwriter in the prefix: run scripts/build-windows.sh")
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
  pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(BLOSC REQUIRED IMPORTED_TARGET blosc)
  find_package(pugixml REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(HDF5 REQUIRED COMPONENTS C)
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
  pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
endif()

# Plots: PLplot with its cairo drivers (PDF, SVG, PNG), no display needed.
# Without it (the Windows build) the product "Plots" is refused with a line
# that says so.
if(KV_WITH_PLOTS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PLPLOT REQUIRED IMPORTED_TARGET plplot)
endif()

if(KV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The desktop windows.
if(KV_WITH_WINDOWS)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
endif()
