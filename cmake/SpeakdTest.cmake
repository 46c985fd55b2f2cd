# speakd_add_test(NAME SOURCES src... [LIBRARIES lib...] [PREFIX text])
# A GoogleTest program linked with gtest_main and the libraries given, its own code built with
# -Og, whose tests ctest finds by listing them (through the emulator in a cross build, hence the
# generous discovery time). PREFIX goes before each test's name, so that `ctest -R <part>` picks a
# part's tests. The tests of a program in tests/e2e carry the label e2e, every other one the label
# unit: the emulated runs (the armhf-unit and armhf-smoke test presets, and arm64's) pick by them.
function(speakd_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  # The test programs' own code is built for debugging (-Og after the build type's -O2): the code
  # under test is in the libraries, built as the build type says, and a test file full of
  # assertion templates compiles in two thirds of the time. The sanitizer builds leave it at -O0.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  set(label unit)
  if(CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/tests/e2e")
    set(label e2e)
  endif()
  set(prefix)
  if(arg_PREFIX)
    set(prefix TEST_PREFIX ${arg_PREFIX})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${prefix} PROPERTIES LABELS ${label})
endfunction()
