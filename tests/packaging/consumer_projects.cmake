# Installs the build into a fresh prefix and checks that the tree holds what
# a user is promised; then builds a host project and a worker project against
# that prefix alone, runs each host from its build folder, and checks that
# the reference worker inflated a real gzip file and that the project's own
# worker served its request.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DPROJECTS_DIR=... -DWORK_DIR=...
#         -DTOOLCHAIN_FILE=... -DGENERATOR=... -DCXX_COMPILER=... -DEMULATOR=...
#         -P consumer_projects.cmake
foreach(variable SOURCE_DIR BUILD_DIR PROJECTS_DIR WORK_DIR TOOLCHAIN_FILE GENERATOR CXX_COMPILER EMULATOR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run step)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "WORKING_DIRECTORY" "COMMAND")
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${step} failed (${result}):\n${output}")
  endif()
  message(STATUS "${step}: ok")
  set(output "${output}" PARENT_SCOPE)
endfunction()

run("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Exactly these, and nothing of the build's own (tests, the linker's import
# library, the shared internal headers).
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
set(promised
  bin/Brindlecot-utf8.exe
  bin/Brindlecot.exe
  bin/exextra.dll
  include/exextra.h
  include/exextra_wire.h
  include/worker/serve.h
  lib/cmake/exextra/exextraConfig.cmake
  lib/cmake/exextra/exextraConfigVersion.cmake
  lib/exextra.lib
  lib/libexextra.dll.a
  lib/libexextra_serve.a
  lib/pkgconfig/exextra.pc
  share/licenses/bzip2/LICENSE
  share/licenses/libarchive/COPYING
  share/licenses/libzstd/LICENSE
  share/licenses/lz4/LICENSE
  share/licenses/xz-utils/COPYING
  share/licenses/zlib/LICENSE)
if(NOT installed STREQUAL promised)
  string(REPLACE ";" "\n  " installed "${installed}")
  string(REPLACE ";" "\n  " promised "${promised}")
  message(FATAL_ERROR "the install tree holds\n  ${installed}\ninstead of\n  ${promised}")
endif()

# The projects are copied out, so that nothing but the prefix leads back.
file(COPY ${PROJECTS_DIR}/host_project ${PROJECTS_DIR}/worker_project DESTINATION ${WORK_DIR})

# A MinGW host linked by hand from what pkg-config says.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
run("pkg-config" COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig
    ${PKG_CONFIG} --cflags --libs exextra)
separate_arguments(pkg_config_flags UNIX_COMMAND "${output}")
run("link of a host from the pkg-config flags" COMMAND ${CXX_COMPILER} -std=c++17
    ${WORK_DIR}/host_project/host.cpp ${pkg_config_flags} -static -o ${WORK_DIR}/pkg_config_host.exe)

# The toolchain confines package searches to the compiler's root path (mode
# ONLY); the staging prefix is the one folder outside it that is searched too.
foreach(project host_project worker_project)
  set(build ${WORK_DIR}/${project}/build)
  run("configure of ${project}" COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/${project} -B ${build}
      -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_STAGING_PREFIX=${prefix})
  run("build of ${project}" COMMAND ${CMAKE_COMMAND} --build ${build})
  # Every compile and link line is in the build files: none may reach into
  # the exextra sources or the build's own outputs.
  file(GLOB_RECURSE build_files ${build}/*.ninja ${build}/*Makefile* ${build}/*.make ${build}/*.rsp)
  foreach(build_file IN LISTS build_files)
    file(READ ${build_file} text)
    foreach(forbidden ${SOURCE_DIR}/include ${SOURCE_DIR}/worker ${SOURCE_DIR}/common ${SOURCE_DIR}/src
                      ${BUILD_DIR}/lib/ ${BUILD_DIR}/bin/)
      string(FIND "${text}" "${forbidden}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${build_file} uses ${forbidden}: the package is not standing on its own")
      endif()
    endforeach()
  endforeach()
endforeach()

# The reference worker inflates a real gzip file (made here, a few kB of text).
set(run_dir ${WORK_DIR}/run)
file(MAKE_DIRECTORY ${run_dir})
string(REPEAT "The quick brown fox jumps over the lazy dog, line after line.\n" 200 sample)
file(WRITE ${run_dir}/sample.txt "${sample}")
file(ARCHIVE_CREATE OUTPUT ${run_dir}/sample.txt.gz PATHS ${run_dir}/sample.txt FORMAT raw COMPRESSION GZip)
run("reference worker beside the host" WORKING_DIRECTORY ${run_dir}
    COMMAND ${EMULATOR} ${WORK_DIR}/host_project/build/host.exe sample.txt.gz extracted.txt)
file(READ ${run_dir}/extracted.txt extracted)
if(NOT extracted STREQUAL sample)
  message(FATAL_ERROR "the extracted file differs from what was compressed")
endif()

# A host whose active code page is UTF-8 names a file, and gets exactly that
# name.
# "é" in UTF-8: C3 A9.
string(ASCII 195 169 e_acute)
set(utf8_name "extracted-caf${e_acute}.txt")
run("the UTF-8 worker beside a UTF-8 host" WORKING_DIRECTORY ${run_dir}
    COMMAND ${EMULATOR} ${WORK_DIR}/host_project/build/utf8/utf8_host.exe sample.txt.gz "${utf8_name}")
if(NOT EXISTS "${run_dir}/${utf8_name}")
  file(GLOB made RELATIVE ${run_dir} ${run_dir}/extracted-*)
  message(FATAL_ERROR "the UTF-8 host's file is not named ${utf8_name}: ${made}")
endif()

# The project's own worker serves a request that the reference worker would
# refuse: there is no file of that name to extract.
set(marker "served by marker_worker")
run("project's worker beside the host" WORKING_DIRECTORY ${run_dir}
    COMMAND ${EMULATOR} ${WORK_DIR}/worker_project/build/host.exe "${marker}" marker.txt)
file(READ ${run_dir}/marker.txt written)
if(NOT written STREQUAL marker)
  message(FATAL_ERROR "marker.txt holds \"${written}\" instead of \"${marker}\"")
endif()
