# morvalix_library(name SOURCES ... DEPS ...): one static library per package folder.
# Files ending in _test.cpp in SOURCES are split off into the area's test binary.
function(morvalix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(MORVALIX_PACKAGE_TESTS)
    # Local work on one package: a neighbour's half-written folder must not
    # stop everyone else's configure, so a package with missing files is skipped.
    foreach(f ${ARG_SOURCES} ${ARG_TESTS})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        message(WARNING "skipping ${name}: ${f} does not exist yet")
        return()
      endif()
    endforeach()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS)
    # Tests of a package are compiled into its area's test binary (MORVALIX_TEST_AREA).
    set(sources)
    foreach(t ${ARG_TESTS})
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${t})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY MORVALIX_TESTS_${MORVALIX_TEST_AREA} ${sources})
    set_property(GLOBAL APPEND PROPERTY MORVALIX_TEST_LIBS_${MORVALIX_TEST_AREA} ${name} ${ARG_TEST_DEPS})
    if(MORVALIX_PACKAGE_TESTS)
      # A test binary of this package alone, for quick work on one package.
      add_executable(${name}_test ${sources})
      target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    endif()
  endif()
endfunction()

# morvalix_test_shards(target SHARDS n TIMEOUT s): registers a test binary
# with CTest as n shards, each one process running every n-th case. A process
# per case would pay the sanitizer binary's start and the fixtures' one-time
# set-up over a thousand times; a few shards keep the cores busy instead. Each
# shard writes its cases' results to results/<target>-<i>.xml, which
# ./dev.sh test counts. Each shard gets a configuration folder of its own in
# the build tree, so nothing a test runs (a tool cache, an instance folder)
# ever writes into the user's own ~/.config.
function(morvalix_test_shards target)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT" "" ${ARGN})
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}/${i} COMMAND ${target})
    set_tests_properties(${target}/${i} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i};GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/results/${target}-${i}.xml;XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/${target}-${i}")
  endforeach()
endfunction()

# morvalix_test_binary(area SHARDS n): links every test registered for the area into one binary.
function(morvalix_test_binary area)
  cmake_parse_arguments(ARG "" "SHARDS" "" ${ARGN})
  get_property(sources GLOBAL PROPERTY MORVALIX_TESTS_${area})
  get_property(libs GLOBAL PROPERTY MORVALIX_TEST_LIBS_${area})
  if(NOT sources)
    return()
  endif()
  list(REMOVE_DUPLICATES libs)
  if(MORVALIX_PACKAGE_TESTS)
    return()
  endif()
  add_executable(${area}_test ${sources})
  target_link_libraries(${area}_test PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test file includes GoogleTest and most the JSON library: parse them once.
  target_precompile_headers(${area}_test PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector>
                            <memory> <functional>)
  morvalix_test_shards(${area}_test SHARDS ${ARG_SHARDS} TIMEOUT 900)
endfunction()
