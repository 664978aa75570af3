# Lists the archive fuzzer's inputs with two of its programs (FIRST, SECOND)
# under Wine and fails unless both lists are the same, line for line.
#   cmake -DWINE_RUN=... -DWINEPREFIX=... -DFIRST=... -DSECOND=... -DOUTPUT=folder -P same_inputs.cmake
if(NOT EXISTS "${SECOND}")
  message(FATAL_ERROR "${SECOND} is missing: build the other architecture first (tools/setup builds both)")
endif()
file(MAKE_DIRECTORY ${OUTPUT})
set(ENV{WINEPREFIX} ${WINEPREFIX})
set(ENV{WINEDEBUG} -all)
foreach(which FIRST SECOND)
  get_filename_component(folder ${${which}} DIRECTORY)
  # Into files: Wine's services can hold a pipe open after the program ends.
  execute_process(COMMAND ${WINE_RUN} ${${which}} inputs 20000 1 WORKING_DIRECTORY ${folder}
    OUTPUT_FILE ${OUTPUT}/${which}.txt RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${${which}} inputs 20000 1 failed: ${result}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT}/FIRST.txt ${OUTPUT}/SECOND.txt RESULT_VARIABLE differ)
file(STRINGS ${OUTPUT}/FIRST.txt last REGEX "^digest")
if(differ)
  message(FATAL_ERROR "the two programs made different inputs: compare ${OUTPUT}/FIRST.txt and SECOND.txt")
endif()
message(STATUS "the same 20000 inputs on both: ${last}")
