# Makes the release archive with cpack and checks it against a plain install:
# the same files with the same bytes, plus the README at the top, all in one
# folder named as the archive.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=... -DPLATFORM=win32|win64 -DWORK_DIR=...
#         -P archive.cmake
foreach(variable SOURCE_DIR BUILD_DIR VERSION PLATFORM WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

function(run step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${step} failed (${result}):\n${output}")
  endif()
endfunction()

function(list_tree variable folder)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
  list(SORT files)
  set(${variable} ${files} PARENT_SCOPE)
endfunction()

run("cpack" cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package)
file(GLOB archives RELATIVE ${WORK_DIR}/package ${WORK_DIR}/package/*.zip)
if(NOT archives STREQUAL "exextra-${VERSION}-${PLATFORM}.zip")
  message(FATAL_ERROR "cpack made \"${archives}\", not exextra-${VERSION}-${PLATFORM}.zip")
endif()
string(REGEX REPLACE "\\.zip$" "" top ${archives})
run("unpacking" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/package/${archives})

# The archive's binaries are stripped, as an install with --strip makes them.
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix --strip)
run("install with debug information" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/unstripped)
file(COPY ${SOURCE_DIR}/README.md DESTINATION ${WORK_DIR}/prefix)
file(GLOB binaries RELATIVE ${WORK_DIR}/prefix ${WORK_DIR}/prefix/bin/*)
foreach(binary IN LISTS binaries)
  file(SIZE ${WORK_DIR}/prefix/${binary} stripped_size)
  file(SIZE ${WORK_DIR}/unstripped/${binary} full_size)
  if(NOT stripped_size LESS full_size)
    message(FATAL_ERROR "${binary} is not stripped: ${stripped_size} bytes, as many as with debug information")
  endif()
endforeach()

list_tree(expected ${WORK_DIR}/prefix)
list_tree(unpacked ${WORK_DIR}/unpacked)
list(TRANSFORM expected PREPEND ${top}/ OUTPUT_VARIABLE expected_in_archive)
if(NOT unpacked STREQUAL expected_in_archive)
  string(REPLACE ";" "\n  " unpacked "${unpacked}")
  string(REPLACE ";" "\n  " expected_in_archive "${expected_in_archive}")
  message(FATAL_ERROR "the archive holds\n  ${unpacked}\nwhere the install tree and README are\n  ${expected_in_archive}")
endif()
foreach(file IN LISTS expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    ${WORK_DIR}/prefix/${file} ${WORK_DIR}/unpacked/${top}/${file} RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "${file} in the archive differs from the installed one")
  endif()
endforeach()
message(STATUS "${archives}: ${expected}")

# The source archive holds exactly what version control tracks: nothing of a
# build, of a Wine prefix or of the version control itself.
find_program(GIT git)
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  run("cpack of the sources" cpack --config ${BUILD_DIR}/CPackSourceConfig.cmake -B ${WORK_DIR}/source)
  file(MAKE_DIRECTORY ${WORK_DIR}/source-unpacked)
  run("unpacking the sources" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/source-unpacked
      ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/source/exextra-${VERSION}-source.tar.gz)
  list_tree(packed ${WORK_DIR}/source-unpacked/exextra-${VERSION}-source)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files --cached --others --exclude-standard
    OUTPUT_VARIABLE tracked OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" tracked "${tracked}")
  list(SORT tracked)
  if(NOT packed STREQUAL tracked)
    set(extra ${packed})
    list(REMOVE_ITEM extra ${tracked})
    set(missing ${tracked})
    list(REMOVE_ITEM missing ${packed})
    message(FATAL_ERROR "the source archive differs from the tracked files:\n extra: ${extra}\n missing: ${missing}")
  endif()
  message(STATUS "exextra-${VERSION}-source.tar.gz: the tracked files")
endif()
