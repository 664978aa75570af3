# Installs the build into a fresh prefix and configures a host project of the
# other architecture against it: find_package(exextra) must turn it away, for
# a 64-bit host cannot load a 32-bit DLL, nor the other way round.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DOTHER_TOOLCHAIN_FILE=... -DGENERATOR=...
#         -P wrong_architecture.cmake
foreach(variable BUILD_DIR WORK_DIR OTHER_TOOLCHAIN_FILE GENERATOR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/project)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed (${result}):\n${output}")
endif()

file(WRITE ${WORK_DIR}/project/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.20)
project(other_architecture_host LANGUAGES CXX)
find_package(exextra REQUIRED)
]=])
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/project -B ${WORK_DIR}/project/build -G ${GENERATOR}
          -DCMAKE_TOOLCHAIN_FILE=${OTHER_TOOLCHAIN_FILE} -Dexextra_DIR=${prefix}/lib/cmake/exextra
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "a project of the other architecture accepted the package:\n${output}")
endif()
# The version file's refusal, which names the package's pointer size.
if(NOT output MATCHES "exextraConfig.cmake, version: [0-9.]+ \\((32|64)bit\\)")
  message(FATAL_ERROR "the project failed, but not for the package's architecture:\n${output}")
endif()
message(STATUS "turned away:\n${output}")
