# Shared build helpers: warnings, sanitizers and one function for every test.

function(kv_apply_global_flags)
  add_compile_options(-Wall -Wextra)
  if(KV_SANITIZE)
    add_compile_options(-fsanitize=${KV_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${KV_SANITIZE})
  endif()
endfunction()

# kv_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#             [OWN_MAIN] [LOCK <resource>])
# Builds one GoogleTest binary and registers each of its tests with CTest.
# OWN_MAIN: the sources bring their own main() (the window tests make the
# application object there) instead of GoogleTest's. LOCK: tests that hold
# the resource (a test cluster) never run at the same time.
# Tests run from the build tree; KV_SOURCE_DIR and KV_SHARED_DATA_DIR tell them
# where the repository's fixtures and the optional shared data live.
#
# In a cross-build for Windows each binary is one CTest test run under Wine
# (KV_WINE_ENVIRONMENT): a Wine start per test case would cost more than
# the tests.
function(kv_add_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kv_windows_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kv_test_support
                        GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    # A crash under Wine must fail the test whatever the exit status: with
    # Wine's own debugger configured, a program that crashed exits with 0.
    set_tests_properties(${name} PROPERTIES
      LABELS "${ARG_LABELS};windows" RESOURCE_LOCK "${ARG_LOCK}" TIMEOUT 1800
      FAIL_REGULAR_EXPRESSION "wine: Unhandled"
      ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};${KV_WINE_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${ARG_LABELS}" RESOURCE_LOCK "${ARG_LOCK}"
                 ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# kv_windows_program(<target>): on Windows, gives a program Kelvane's
# manifest (UTF-8 code page, long paths). Nothing elsewhere.
function(kv_windows_program target)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/resources/windows/kelvane.rc)
  endif()
endfunction()
