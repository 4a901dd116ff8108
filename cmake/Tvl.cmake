# Project helpers: one library per folder, one test binary per folder.

# Memory-copy census: the copy wrappers are a plain object with no dependencies,
# linked into every executable together with --wrap for memcpy and memmove.
# Every project library carries tvl_memcensus, so any executable that links one
# of them gets both; tvl_executable and tvl_test add it directly as well.
add_library(tvl_memcensus_objects OBJECT
  ${PROJECT_SOURCE_DIR}/runtime/psx/platform/memory_census_wrap.cpp)
target_include_directories(tvl_memcensus_objects PRIVATE ${PROJECT_SOURCE_DIR})
add_library(tvl_memcensus INTERFACE)
target_link_options(tvl_memcensus INTERFACE -Wl,--wrap=memcpy -Wl,--wrap=memmove)
target_link_libraries(tvl_memcensus INTERFACE $<TARGET_OBJECTS:tvl_memcensus_objects>)

# tvl_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Headers are included from the repository root, e.g. "ostrel/log.h".
function(tvl_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} tvl_memcensus PRIVATE ${ARG_PRIVATE_DEPS})
  # A folder's sources compile as units of up to eight: they share most of their headers,
  # and reading those was most of each file's compile. So names at file scope differ
  # across a folder's files, and no file leaves a macro or a using-directive behind.
  list(LENGTH ARG_SOURCES source_count)
  if(source_count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# tvl_executable(<target> SOURCES ... [DEPS ...])
# A program of the project, linked with the memory-copy census.
function(tvl_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tvl_memcensus)
endfunction()

# In the sanitizer tree every test runs with leak checks but those that bring up SDL video
# or the Vulkan driver: the driver and its layers are unloaded before exit, so what they
# keep cannot be named or told apart from ours. These are the tests of the labels below,
# and the suites of other labels that bring up the render device in their own process (a
# program a test starts runs without leak checks: tests/runtime/psx/platform/subprocess.cpp).
# Their setting comes last in ASAN_OPTIONS, so it wins over the test script's.
set(TVL_UNCHECKED_LEAK_LABELS render record menu setup shell bugreport selector title inbetween outline)
set(TVL_UNCHECKED_LEAK_SUITES ConsoleProgram ServerProgram Program SaveState MovieSession Services)
set(TVL_NO_LEAK_CHECK "ASAN_OPTIONS=string_append::detect_leaks=0")

# tvl_test(<target> LABEL <label> SOURCES ... [DEPS ...])
# Registers every GoogleTest case with ctest under the given label; links the
# shared test support library (tests/support).
function(tvl_test target)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  # The child-process helper that most program tests list is compiled once, into
  # tvl_test_subprocess (tests/support), and linked instead.
  set(sources)
  set(deps ${ARG_DEPS})
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(path STREQUAL "${PROJECT_SOURCE_DIR}/tests/runtime/psx/platform/subprocess.cpp")
      list(APPEND deps tvl_test_subprocess)
    else()
      list(APPEND sources ${source})
    endif()
  endforeach()
  tvl_executable(${target} SOURCES ${sources}
    DEPS ${deps} tvl_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  # Every case runs as its own process, so the start counts: a position-independent test
  # program spends a third of its start (under the sanitizers, a tenth of a second) on
  # its hundreds of thousands of load-time relocations. The program itself stays PIE.
  target_link_options(${target} PRIVATE -no-pie)
  # The sanitizer tree may keep to the labels whose tests read outside input or run
  # threads (TVL_SANITIZE_LABELS, a list): other test programs are not built or run there.
  if(TVL_SANITIZE AND TVL_SANITIZE_LABELS AND NOT ARG_LABEL IN_LIST TVL_SANITIZE_LABELS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # Tests build aggregates with only the members a case is about; g++ 12 warns about
  # every member left to its default, designated initializers too.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  # A test program's own sources compile as one unit: they share most of their headers,
  # which then are read and instantiated once, not once per file (about half the time
  # of these programs' compiles). So names at file scope differ across a program's files.
  list(LENGTH sources source_count)
  if(source_count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # In the sanitizer tree a test's own sources compile at -O0, still with every check
  # (both sanitizers see more at -O0): their instrumented -O1 build took twice as long,
  # and the code under test, the test support libraries included, keeps -O1.
  if(TVL_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  include(GoogleTest)
  set(properties LABELS ${ARG_LABEL})
  if(TVL_SANITIZE AND ARG_LABEL IN_LIST TVL_UNCHECKED_LEAK_LABELS)
    list(APPEND properties ENVIRONMENT_MODIFICATION ${TVL_NO_LEAK_CHECK})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
  if(TVL_SANITIZE AND NOT ARG_LABEL IN_LIST TVL_UNCHECKED_LEAK_LABELS)
    # Runs after the discovered cases are added, with their names in ${target}_TESTS.
    list(JOIN TVL_UNCHECKED_LEAK_SUITES "|" suites)
    set(marker ${CMAKE_CURRENT_BINARY_DIR}/${target}_unchecked_leaks.cmake)
    file(WRITE ${marker}
      "foreach(test IN LISTS ${target}_TESTS)\n"
      "  if(test MATCHES \"^(${suites})\\\\.\")\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT_MODIFICATION \"${TVL_NO_LEAK_CHECK}\")\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${marker})
  endif()
endfunction()

# tvl_fuzz_target(<name> SOURCES ... [FLAGS ...] [LIBS ...])
# A libFuzzer binary built straight from the sources with clang (libFuzzer needs it), under
# the address and undefined-behaviour sanitizers. Nothing is made when clang is missing;
# otherwise target build_<name> makes it and <name>_BINARY holds its path in the caller's scope.
find_program(TVL_CLANGXX NAMES clang++ clang++-14)
function(tvl_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;FLAGS;LIBS" ${ARGN})
  # The target carries its own address and undefined-behaviour checks and is the same
  # binary in either tree: the sanitizer tree leaves it to the normal one.
  if(NOT TVL_CLANGXX OR TVL_SANITIZE)
    return()
  endif()
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(dir ${source} DIRECTORY)
    file(GLOB dir_headers ${dir}/*.h)
    list(APPEND headers ${dir_headers})
  endforeach()
  add_custom_command(OUTPUT ${binary}
    COMMAND ${TVL_CLANGXX} -std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR} ${ARG_FLAGS}
            ${ARG_SOURCES} ${ARG_LIBS} -o ${binary}
    DEPENDS ${ARG_SOURCES} ${headers}
    COMMENT "Building the fuzz target ${name} with clang"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(build_${name} ALL DEPENDS ${binary})
  set(${name}_BINARY ${binary} PARENT_SCOPE)
endfunction()
