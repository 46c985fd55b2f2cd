# Helpers for tests that start programs as child processes, so that they also run in a cross build
# whose test programs run under CMAKE_CROSSCOMPILING_EMULATOR (qemu-arm for the armhf preset,
# qemu-aarch64 for arm64).
# Without binfmt_misc the kernel cannot execute a target program, and neither can an emulated
# process's posix_spawn: a target program must be started through the emulator, and a helper that
# a target program starts (a stand-in player) must be a program of the build machine.
#   include(${PROJECT_SOURCE_DIR}/cmake/CrossTesting.cmake)

# The emulator's path, or "" in a native build: start a target program as
# SPEAKD_EMULATOR PROGRAM ARGS... when it is set, e.g. with
#   target_compile_definitions(t PRIVATE SPEAKD_EMULATOR="${SPEAKD_EMULATOR}")
set(SPEAKD_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 SPEAKD_EMULATOR)
endif()

# speakd_add_build_machine_program(NAME SOURCES src... [INCLUDES dir...])
# A program for the machine that runs the tests, or the build itself (the packaged chime is written
# by one). Natively it is the executable target NAME; in a cross build, a target NAME that compiles
# the sources with the build machine's C++ compiler (SPEAKD_BUILD_MACHINE_CXX, found as c++). Either way ${NAME}_PROGRAM in the caller holds the path
# of the program (a generator expression natively). Only for self-contained programs: no
# libraries beyond the C++ standard library (sources of ours are compiled in, their headers found
# in INCLUDES).
function(speakd_add_build_machine_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;INCLUDES")
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} ${arg_SOURCES})
    target_include_directories(${name} PRIVATE ${arg_INCLUDES})
    set(${name}_PROGRAM "$<TARGET_FILE:${name}>" PARENT_SCOPE)
    return()
  endif()
  find_program(SPEAKD_BUILD_MACHINE_CXX NAMES c++ g++ REQUIRED)
  set(sources "")
  foreach(s IN LISTS arg_SOURCES)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE s)
    list(APPEND sources ${s})
  endforeach()
  set(includes "")
  foreach(d IN LISTS arg_INCLUDES)
    cmake_path(ABSOLUTE_PATH d BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE d)
    list(APPEND includes -I${d})
  endforeach()
  # Apart from where a target program of that name would be, so neither is taken for the other.
  set(program ${CMAKE_CURRENT_BINARY_DIR}/build-machine/${name})
  add_custom_command(OUTPUT ${program}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/build-machine
    COMMAND ${SPEAKD_BUILD_MACHINE_CXX} -std=c++23 -O1 -Wall -Wextra ${includes} -o ${program}
      ${sources}
    DEPENDS ${sources}
    COMMENT "Building ${name} for the build machine"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${program})
  set(${name}_PROGRAM "${program}" PARENT_SCOPE)
endfunction()
