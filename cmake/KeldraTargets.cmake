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

function(keldra_library name)
  cmake_parse_arguments(ARG "" "FLOOR" "SRCS;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(target keldra_${name})
  if(NOT ARG_SRCS)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SRCS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KELDRA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS)
    keldra_test(${name} SRCS ${ARG_TESTS} DEPS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# keldra_test(<name> SRCS ... DEPS ...): a GoogleTest executable keldra_<name>_test. Tests that
# wait out a timer of the server itself (minutes) are named, as a GoogleTest filter, in
# KELDRA_SLOW_TESTS before the call: they get a time limit of their own.
function(keldra_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  set(target keldra_${name}_test)
  add_executable(${target} ${ARG_SRCS})
  target_compile_options(${target} PRIVATE ${KELDRA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} keldra_testing GTest::gmock GTest::gtest_main)
  if(KELDRA_SLOW_TESTS)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "-${KELDRA_SLOW_TESTS}" PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_FILTER "${KELDRA_SLOW_TESTS}" PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# keldra_module(<folder>): adds a subsystem whose module the module list names
# (src/app/modules), and links its library there: the folder's target is keldra_<folder with
# "/" as "_">.
function(keldra_module dir)
  add_subdirectory(${dir})
  string(REPLACE "/" "_" name "${dir}")
  set_property(GLOBAL APPEND PROPERTY KELDRA_MODULES keldra_${name})
endfunction()
