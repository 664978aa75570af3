# Installs the build into a fresh prefix, then configures, builds and runs a
# host project that finds the package there.
#   cmake -DBUILD_DIR=... -DCONSUMER_SOURCE=... -DWORK_DIR=... -DTOOLCHAIN_FILE=...
#         -DGENERATOR=... [-DEMULATOR=...] -P install_and_consume.cmake
foreach(variable BUILD_DIR CONSUMER_SOURCE WORK_DIR TOOLCHAIN_FILE GENERATOR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${step} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/exextra.h include/exextra_wire.h bin/exextra.dll lib/libexextra.dll.a
             lib/exextra.lib lib/cmake/exextra/exextraConfig.cmake
             lib/cmake/exextra/exextraConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The toolchain confines package searches to the compiler's root path (mode
# ONLY); the staging prefix is the one folder outside it that is searched too.
run("configure of the host project" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build}
    -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_STAGING_PREFIX=${prefix})
run("build of the host project" ${CMAKE_COMMAND} --build ${consumer_build})

if(DEFINED EMULATOR)
  run("run of the host project" ${EMULATOR} ${consumer_build}/consumer.exe)
  message(STATUS "${output}")
endif()
