# Tests and benchmarks find their data through KESTU_SOURCE_DIR, this checkout's path. It is
# defined in a header included before every file rather than with -D: ccache then keys a file
# only on what the preprocessor makes of it, so another clone's build still hits for the files
# that do not use it (a file built on a precompiled header is keyed on every -D it is given).
set(KESTU_SOURCE_DIR_HEADER ${PROJECT_BINARY_DIR}/kestu_source_dir.hpp)
file(CONFIGURE OUTPUT ${KESTU_SOURCE_DIR_HEADER}
     CONTENT "#define KESTU_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\"\n")
set(KESTU_SOURCE_DIR_OPTION "SHELL:-include \"${KESTU_SOURCE_DIR_HEADER}\"")

# kestu_library(NAME [LINK targets...] [EXCLUDE regex...])
# Builds src/<NAME>/ (recursively) as the static library kestu_<NAME>. Files ending in
# _test.cpp become one GoogleTest program, kestu_<NAME>_tests, registered with CTest.
# Test files in one group share a translation unit: their file-local names must differ.
# Editing one test file rebuilds its whole group; 1 compiles each file on its own.
set(KESTU_TEST_GROUP_SIZE 8 CACHE STRING "How many test files are compiled as one translation unit")
function(kestu_library name)
  cmake_parse_arguments(ARG "" "" "LINK;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()

  if(NOT sources)
    # A library whose first files have not landed yet still links.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/kestu_${name}_empty.cpp)
    file(WRITE ${placeholder} "")
    set(sources ${placeholder})
  endif()
  add_library(kestu_${name} STATIC ${sources})
  target_include_directories(kestu_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kestu_${name} PRIVATE ${KESTU_WARNINGS})
  target_link_libraries(kestu_${name} PUBLIC ${ARG_LINK})

  if(tests)
    kestu_tests(${name} LINK kestu_${name} SOURCES ${tests})
  endif()
endfunction()

# kestu_tests(NAME LINK targets... SOURCES test files...)
# The GoogleTest program kestu_<NAME>_tests of SOURCES, linked with LINK and registered with CTest.
function(kestu_tests name)
  cmake_parse_arguments(ARG "" "" "LINK;SOURCES" ${ARGN})
  set(tests ${ARG_SOURCES})
  # Each test file instantiates the same GoogleTest, JSON and Asio templates again, so the
  # files are compiled in groups included into one file, which pays for them once per group.
  # The group names its files relative to src/: a clone at another path still hits ccache.
  set(groups)
  list(LENGTH tests count)
  set(first 0)
  while(first LESS count)
    list(SUBLIST tests ${first} ${KESTU_TEST_GROUP_SIZE} members)
    set(content "")
    foreach(member IN LISTS members)
      file(RELATIVE_PATH member ${PROJECT_SOURCE_DIR}/src ${member})
      string(APPEND content "#include \"${member}\"\n")
    endforeach()
    math(EXPR group "${first} / ${KESTU_TEST_GROUP_SIZE}")
    set(group_file ${CMAKE_CURRENT_BINARY_DIR}/kestu_${name}_tests_${group}.cpp)
    file(CONFIGURE OUTPUT ${group_file} CONTENT "${content}")
    list(APPEND groups ${group_file})
    math(EXPR first "${first} + ${KESTU_TEST_GROUP_SIZE}")
  endwhile()
  add_executable(kestu_${name}_tests ${groups})
  target_compile_options(kestu_${name}_tests PRIVATE ${KESTU_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes an included test file for a header and warns when a template of ours is
    # instantiated with one of its file-local types; in a test file that is intended.
    target_compile_options(kestu_${name}_tests PRIVATE -Wno-subobject-linkage)
  endif()
  target_compile_options(kestu_${name}_tests PRIVATE ${KESTU_SOURCE_DIR_OPTION})
  target_link_libraries(kestu_${name}_tests PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(kestu_${name}_tests DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES TIMEOUT 300)
endfunction()
