# speakd_add_test(NAME SOURCES src... [LIBRARIES lib...] [PREFIX text])
# A GoogleTest program linked with gtest_main and the libraries given, whose tests ctest finds by
# listing them (through the emulator in a cross build, hence the generous discovery time). PREFIX
# goes before each test's name, so that `ctest -R <part>` picks a part's tests.
function(speakd_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_PREFIX)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX ${arg_PREFIX})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
