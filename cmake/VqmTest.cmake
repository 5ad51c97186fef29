# vqm_add_test(NAME SOURCES a_test.cc ... LIBS lib ...)
# One GoogleTest binary; each test case becomes its own CTest entry so that
# `ctest -j` spreads them over the cores.
if(VQM_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # GoogleTest's and gmock's headers cost more to parse than most test files
  # themselves; every test binary reuses one precompiled copy of them.
  # An executable, so that the headers are compiled with the test binaries'
  # flags (-fPIE, not a library's -fPIC).
  add_executable(vqm_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cc)
  target_link_libraries(vqm_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(vqm_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Test bodies are large functions of expanded assertion macros: optimising
  # them fully and with full debug information costs more than half the
  # build and buys nothing; line tables keep sanitizer reports readable.
  # The code under test keeps the build type's flags. The precompiled headers
  # must be built with the same options as the files that use them.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(VQM_TEST_OPTIONS -g1)
  else()
    set(VQM_TEST_OPTIONS -Og -g1)
  endif()
  # Under the sanitizers the undefined-behaviour checks of the test bodies
  # themselves (thousands of expanded assertions at -O0) cost a third of
  # their compile time; the code under test keeps them, and the tests keep
  # the address checks.
  if(VQM_SANITIZE)
    list(APPEND VQM_TEST_OPTIONS -fno-sanitize=undefined)
  endif()
  # With the standard headers precompiled, g++ 12 reports its known false
  # -Warray-bounds and -Wstringop-* in std::string's inlined copies inside test bodies.
  list(APPEND VQM_TEST_OPTIONS -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  target_compile_options(vqm_test_pch PRIVATE ${VQM_TEST_OPTIONS})
endif()

function(vqm_add_test name)
  if(NOT VQM_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_precompile_headers(${name} REUSE_FROM vqm_test_pch)
  target_compile_options(${name} PRIVATE ${VQM_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120)
endfunction()

# vqm_add_fuzzer(NAME SOURCES ... LIBS ... [CORPUS dir])
# A libFuzzer target (clang, with VQM_FUZZ). In every build with tests the
# same entry point is also linked with a small replay main and run by CTest
# over its seed corpus (default: fuzz/corpus_NAME beside the list file), so
# an input that once crashed keeps being tried after the fix.
function(vqm_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_${name})
  endif()
  if(VQM_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  if(VQM_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} testsupport)
    add_test(NAME ${name}.replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}.replay PROPERTIES TIMEOUT 300)
  endif()
endfunction()
