# morvel_read_sources(<platform> <out-var>): the library's sources below the R binding for
# <platform> (posix or win), relative to src/, as tools/sources.sh selects them from
# src/sources.txt. Every CMake build reads the list through this function; a listed file that does
# not exist stops the configure step.
function(morvel_read_sources platform out_var)
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  execute_process(
    COMMAND sh "${root}/tools/sources.sh" "${platform}" --engine
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/sources.sh failed (${rc})")
  endif()
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(NOT EXISTS "${root}/src/${line}")
      message(FATAL_ERROR "src/sources.txt lists ${line}, which does not exist")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${root}/src/sources.txt" "${root}/tools/sources.sh")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()
