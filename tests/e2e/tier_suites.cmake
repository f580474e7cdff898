# Checks that every suite the sanitizer tier names (SUITES, comma-separated) has tests in the
# end-to-end binary (TEST_BINARY) under the tier's own filter (FILTER, the GoogleTest filter its
# test discovery gets): a suite counts as present under its own name or as one part of an
# instantiated name ("Dialects/AccountsTest"). Listing without the filter would pass a filter that
# keeps none of a suite's tests, and the tier would then skip that suite without a word.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED FILTER OR FILTER STREQUAL "")
  message(FATAL_ERROR "tier_suites.cmake needs FILTER, the tier's GoogleTest filter")
endif()
execute_process(COMMAND ${TEST_BINARY} --gtest_list_tests "--gtest_filter=${FILTER}"
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_BINARY} --gtest_list_tests failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(present "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    string(REPLACE "/" ";" parts "${CMAKE_MATCH_1}")
    list(APPEND present ${parts})
  endif()
endforeach()
string(REPLACE "," ";" wanted "${SUITES}")
set(missing "")
foreach(suite IN LISTS wanted)
  if(NOT suite IN_LIST present)
    list(APPEND missing ${suite})
  endif()
endforeach()
list(LENGTH wanted count)
if(missing)
  list(JOIN missing ", " missing_text)
  message(FATAL_ERROR "the sanitizer tier names suites that its filter keeps no test of: ${missing_text}")
endif()
message(STATUS "all ${count} suites of the sanitizer tier have tests under its filter")
