# exextra_copy_beside(TARGET FOLDER [WORKER program] [TARGETS target ...])
#
# Copies the files of TARGETS, and WORKER's program as Brindlecot.exe, into
# FOLDER before TARGET builds, and again whenever one of them changes, even
# when TARGET itself is not relinked: a host must never run beside an old DLL
# or worker.
function(exextra_copy_beside target folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "WORKER" "TARGETS")
  set(copies)
  foreach(copied IN LISTS ARG_TARGETS)
    # Named as the build names them; an output cannot depend on a target.
    get_target_property(type ${copied} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      set(output ${folder}/${copied}.dll)
    else()
      set(output ${folder}/${copied}.exe)
    endif()
    list(APPEND copies ${output})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${copied}> ${output}
      DEPENDS ${copied})
  endforeach()
  if(ARG_WORKER)
    list(APPEND copies ${folder}/Brindlecot.exe)
    add_custom_command(OUTPUT ${folder}/Brindlecot.exe
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${ARG_WORKER}> ${folder}/Brindlecot.exe
      DEPENDS ${ARG_WORKER})
  endif()
  add_custom_target(${target}_copies ALL DEPENDS ${copies})
  add_dependencies(${target} ${target}_copies)
endfunction()
