# keldra_library(<name> [FLOOR n] SRCS ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One static library per package folder, named keldra_<name>, with src/ as its include root.
# DEPS are what the package's headers and sources include; the build refuses anything else
# through the linker, which keeps the dependency graph written down here and acyclic.
# TESTS, when given, become keldra_<name>_test, run by ctest. A package of headers only (no SRCS)
# becomes an interface library, so that its users still name it in their DEPS.
# FLOOR declares the package's floor where the table of scripts/check-deps does not cover its
# folder (a new subsystem's own folder); the build ignores it, the check reads it.

set(KELDRA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Batched (unity) builds: a package's sources compile a few at a time as one translation unit, so
# that the headers they share (nlohmann/json, GoogleTest, spdlog, the standard library) are parsed
# once per batch instead of once per file; a cold build takes well under half the CPU time.
# OFF compiles file by file, which is quicker when editing one file of a large package again and
# again. The batches include their sources by a path relative to the checkout rather than by an
# absolute one, so that ccache (base_dir) shares their objects between checkouts.
option(KELDRA_UNITY_BUILD "Compile each package's sources in batches" ON)
set(KELDRA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a batched build")

# keldra_batches(<target> <out-var> <sources...>): the sources to compile for <target>, its .cpp
# files in the checkout gathered into batch files; generated sources are compiled as they are.
# A file that depends on a definition of its own (set_source_files_properties) cannot be batched:
# give such a definition to the whole target.
function(keldra_batches target out)
  set(${out} ${ARGN} PARENT_SCOPE)
  if(NOT KELDRA_UNITY_BUILD)
    return()
  endif()
  set(kept)
  set(batched)
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    if(path MATCHES "\\.cpp$" AND inside AND NOT generated)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(number 0)
  set(content "")
  set(in_batch 0)
  foreach(path IN LISTS batched)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL KELDRA_UNITY_BATCH_SIZE)
      keldra_write_batch(${target} ${number} "${content}")
      list(APPEND kept ${KELDRA_BATCH_FILE})
      math(EXPR number "${number} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    keldra_write_batch(${target} ${number} "${content}")
    list(APPEND kept ${KELDRA_BATCH_FILE})
  endif()
  # The batched sources stay listed (for editors) but are compiled only through their batch.
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${kept} ${batched} PARENT_SCOPE)
  # A property given to one source later in its CMakeLists.txt would be dropped without a word
  # (its batch is what compiles), and so would the source itself in another target of the same
  # folder that lists it: refuse both once the folder is read.
  get_property(checked DIRECTORY PROPERTY KELDRA_BATCHED_SOURCES SET)
  if(NOT checked)
    cmake_language(DEFER CALL keldra_check_batched)
  endif()
  set_property(DIRECTORY APPEND PROPERTY KELDRA_BATCHED_SOURCES ${batched})
  set_property(DIRECTORY APPEND PROPERTY KELDRA_BATCHED_SOURCES_${target} ${batched})
endfunction()

function(keldra_check_batched)
  get_property(sources DIRECTORY PROPERTY KELDRA_BATCHED_SOURCES)
  foreach(source IN LISTS sources)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        message(FATAL_ERROR "${source} is compiled in a batch, so its own ${property} would be "
                            "dropped: give it to the whole target instead")
      endif()
    endforeach()
  endforeach()
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(listed ${target} SOURCES)
    get_property(own DIRECTORY PROPERTY KELDRA_BATCHED_SOURCES_${target})
    foreach(source IN LISTS listed)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
                 OUTPUT_VARIABLE path)
      if(path IN_LIST sources AND NOT path IN_LIST own)
        message(FATAL_ERROR "${target} lists ${source}, which another target compiles in a "
                            "batch and so no longer compiles on its own: batch ${target} too "
                            "(keldra_batches)")
      endif()
    endforeach()
  endforeach()
endfunction()

# Written only when its content changes, so that a reconfigure recompiles nothing by itself.
function(keldra_write_batch target number content)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches/batch_${number}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  set(KELDRA_BATCH_FILE ${file} PARENT_SCOPE)
endfunction()

# The batches name their sources from the checkout's root. GCC holds a class of an included file
# that has a member of an anonymous namespace's type against it (-Wsubobject-linkage), which a
# source compiled on its own never meets: in a batch every source is an included file.
function(keldra_batch_includes target)
  if(KELDRA_UNITY_BUILD)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(keldra_library name)
  cmake_parse_arguments(ARG "" "FLOOR" "SRCS;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(target keldra_${name})
  if(NOT ARG_SRCS)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  keldra_batches(${target} sources ${ARG_SRCS})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  keldra_batch_includes(${target})
  target_compile_options(${target} PRIVATE ${KELDRA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS)
    keldra_test(${name} SRCS ${ARG_TESTS} DEPS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# The unit tests (every keldra_test below src/, and the test helpers' own test) are built and run
# unless KELDRA_UNIT_TESTS is OFF: scripts/test turns them off in the plain build while the
# sanitizer tier builds and runs them, so that a run compiles them once. Off, their targets stay
# defined (out of the default build, with no tests listed), so that a folder can still name
# them. A unit test that only the plain build can run (its filter in KELDRA_PLAIN_ONLY_TESTS, set
# before the call) is built and listed there still, with only those tests.
option(KELDRA_UNIT_TESTS "Build and run the unit tests" ON)

# keldra_test(<name> SRCS ... DEPS ...): a GoogleTest executable keldra_<name>_test. Tests that
# wait out a timer of the server itself (minutes) are named, as a GoogleTest filter, in
# KELDRA_SLOW_TESTS before the call: they get a time limit of their own.
#
# ctest -j starts the tests of the highest COST first (until it has measured times of its own, in
# Testing/Temporary/CTestCostData.txt): on a fresh checkout the long tests would otherwise start
# last, in the order they are declared, and the suite would wait for them alone at its end.
# KELDRA_TEST_COST set before the call (seconds, roughly) is every test's cost; the slow tests
# count as several minutes. KELDRA_TEST_ONLY, a GoogleTest filter set before the call, keeps only
# the tests it names (the sanitizer tier's share of a suite).
function(keldra_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  set(target keldra_${name}_test)
  set(sources_root ${PROJECT_SOURCE_DIR}/src)
  cmake_path(IS_PREFIX sources_root "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE unit)
  set(left_out OFF)
  if(unit AND NOT KELDRA_UNIT_TESTS)
    if(KELDRA_PLAIN_ONLY_TESTS)
      set(KELDRA_TEST_ONLY "${KELDRA_PLAIN_ONLY_TESTS}")
    else()
      set(left_out ON)
    endif()
  endif()
  keldra_batches(${target} sources ${ARG_SRCS})
  add_executable(${target} ${sources})
  keldra_batch_includes(${target})
  target_compile_options(${target} PRIVATE ${KELDRA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} keldra_testing GTest::gmock GTest::gtest_main)
  if(left_out)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(cost 0)
  if(KELDRA_TEST_COST)
    set(cost ${KELDRA_TEST_COST})
  endif()
  if(KELDRA_TEST_ONLY)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "${KELDRA_TEST_ONLY}" PROPERTIES TIMEOUT 600 COST ${cost})
  elseif(KELDRA_SLOW_TESTS)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "-${KELDRA_SLOW_TESTS}" PROPERTIES TIMEOUT 300 COST ${cost})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "${KELDRA_SLOW_TESTS}" PROPERTIES TIMEOUT 600 COST 200)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 300 COST ${cost})
  endif()
endfunction()

# keldra_subsystem(<folder>): adds a subsystem whose module the module list names
# (src/app/modules), and links its library there: the folder's target is keldra_<folder with
# "/" as "_">. The module list takes its libraries once, when its folder is added; a call after
# that would leave the subsystem unlinked without a word, so it stops the configure instead.
function(keldra_subsystem dir)
  get_property(read_at GLOBAL PROPERTY KELDRA_MODULES_READ)
  if(read_at)
    message(FATAL_ERROR
            "keldra_subsystem(${dir}) in ${CMAKE_CURRENT_LIST_FILE} comes after the module list "
            "read its libraries (${read_at}): put the call above add_subdirectory(app/modules) "
            "in src/CMakeLists.txt")
  endif()
  add_subdirectory(${dir})
  string(REPLACE "/" "_" name "${dir}")
  set_property(GLOBAL APPEND PROPERTY KELDRA_MODULES keldra_${name})
endfunction()
