# Helpers shared by every subsystem's CMakeLists.txt.

# osp_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# A GoogleTest binary whose cases are registered one by one with CTest.
function(osp_gtest name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT OSP_TESTS OR OSP_FUZZ)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${arg_LABELS}")
endfunction()

# osp_fuzzer(NAME SOURCES... [LIBS libs...]): a libFuzzer target named fuzz_NAME.
function(osp_fuzzer name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT OSP_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBS})
  add_dependencies(fuzzers fuzz_${name})
endfunction()

# osp_fuzz_inputs(NAME DICT file SEEDS dir): the dictionary and seed corpus
# that the fuzz test run of fuzz_NAME starts from. New inputs go to a corpus
# in the build tree, named first; the seeds stay as they are.
function(osp_fuzz_inputs name)
  cmake_parse_arguments(arg "" "DICT;SEEDS" "" ${ARGN})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set_property(GLOBAL PROPERTY osp_fuzz_args_fuzz_${name}
    -dict=${CMAKE_CURRENT_SOURCE_DIR}/${arg_DICT} ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/${arg_SEEDS})
endfunction()

# osp_bench(NAME SOURCES... [LIBS libs...]): a Google Benchmark binary in bin/bench/.
function(osp_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT OSP_BENCH OR OSP_FUZZ)
    return()
  endif()
  add_executable(${name} ${arg_SOURCES} ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/bench)
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
endfunction()
