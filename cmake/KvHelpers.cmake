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
function(kv_add_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kv_test_support
                        GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" RESOURCE_LOCK "${ARG_LOCK}"
               ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
