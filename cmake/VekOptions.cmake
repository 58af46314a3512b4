# Warnings, sanitizers and helpers shared by every target of the tree.

add_library(vek_warnings INTERFACE)
target_compile_options(vek_warnings INTERFACE -Wall -Wextra)

if(VEK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VEK_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(VEK_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(STATUS "VEK_FUZZ needs clang; fuzz targets are skipped")
  set(VEK_FUZZ OFF)
endif()

# Environment every test runs with: sanitizer reports fail the test.
set(VEK_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

# vek_add_gtest(name LABELS l1 l2 SOURCES a.cpp ... LIBS x y)
# One executable per subsystem, registered with CTest as a whole so that
# suites run in parallel with each other.
function(vek_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main vek_warnings)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A program whose every test skipped (a tool missing, a sanitizer build)
  # shows as skipped in CTest's summary, not as passed. Only then: its
  # summary ends in the list of skipped tests. One whose tests all failed
  # also passes none, and must show as failed (CTest takes a skip over
  # everything else).
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${VEK_TEST_ENV}"
    SKIP_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests\\.\n(\\[  SKIPPED \\] [^\n]*\n)+$")
endfunction()

# vek_add_fuzzer(name SOURCES ... LIBS ... CORPUS dir)
# Builds a libFuzzer target and registers a short smoke run with CTest.
function(vek_add_fuzzer name)
  if(NOT VEK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vek_warnings)
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}_smoke
    COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=halt_on_error=1"
            sh -c "mkdir -p '${_work}' && exec \"$0\" -max_total_time=${VEK_FUZZ_SMOKE_SECONDS} -timeout=10 -rss_limit_mb=2048 '${_work}' '${ARG_CORPUS}'"
            $<TARGET_FILE:${name}>)
  set_tests_properties(${name}_smoke PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()
