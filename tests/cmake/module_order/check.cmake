# Configures the small tree twice: a subsystem added in its place is linked into the module
# list; one added after the list read its libraries stops the configure and names the place.
function(configure out_var result_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK}/${out_var}
                          -DREPO=${REPO} ${ARGN}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  set(${out_var} "${out}${err}" PARENT_SCOPE)
  set(${result_var} ${result} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
configure(in_place in_place_result)
if(NOT in_place_result EQUAL 0)
  message(FATAL_ERROR "a subsystem in its place failed the configure:\n${in_place}")
endif()
if(NOT in_place MATCHES "module list links: [^\n]*keldra_early")
  message(FATAL_ERROR "the subsystem in its place is not linked:\n${in_place}")
endif()

configure(late late_result -DLATE=ON)
if(late_result EQUAL 0)
  message(FATAL_ERROR "a subsystem added after the module list was taken silently:\n${late}")
endif()
# CMake wraps the message at spaces.
string(REGEX REPLACE "[ \t\n]+" " " late "${late}")
foreach(expected "keldra_subsystem\\(late\\)" "src/app/modules/CMakeLists.txt"
                 "above add_subdirectory\\(app/modules\\)")
  if(NOT late MATCHES "${expected}")
    message(FATAL_ERROR "the refusal does not say ${expected}:\n${late}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
