# vqm_add_test(NAME SOURCES a_test.cc ... LIBS lib ...)
# One GoogleTest binary; each test case becomes its own CTest entry so that
# `ctest -j` spreads them over the cores.
if(VQM_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(vqm_add_test name)
  if(NOT VQM_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120)
endfunction()

# vqm_add_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target (clang only).
function(vqm_add_fuzzer name)
  if(NOT VQM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
