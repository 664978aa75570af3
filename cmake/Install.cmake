# What a user of exextra gets: the install tree and the release archive.
#
#   bin/                 exextra.dll, Brindlecot.exe, Brindlecot-utf8.exe
#   include/             exextra.h, exextra_wire.h, worker/serve.h
#   lib/                 libexextra.dll.a (GCC hosts), exextra.lib (Microsoft-like hosts),
#                        libexextra_serve.a (the serve loop for workers)
#   lib/cmake/exextra/   the package config and its version file
#   lib/pkgconfig/       exextra.pc, for MinGW hosts
#   share/licenses/      the licences of the libraries in the reference workers
#
# The linker's own import library (lib/unused/) is left out: it carries the
# Itanium names without the mapping onto the decorated exports.
#
# Included last by the top CMakeLists.txt, once every installed target exists.

include(CMakePackageConfigHelpers)

set(EXEXTRA_INSTALL_CMAKE_DIR lib/cmake/exextra)

# Stripping writes the time into a PE header unless told a fixed one: the
# linker leaves 0 there, and so does a stripped copy, whenever it is made.
install(CODE "set(ENV{SOURCE_DATE_EPOCH} 0)")

# RUNTIME alone: the DLL, without the linker's import library.
install(TARGETS exextra RUNTIME DESTINATION bin)
install(TARGETS Brindlecot Brindlecot-utf8 RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/include/exextra.h ${PROJECT_SOURCE_DIR}/include/exextra_wire.h
  DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/serve/serve.h DESTINATION include/worker)
install(FILES ${EXEXTRA_MINGW_IMPORT_LIBRARY} ${EXEXTRA_MSVC_IMPORT_LIBRARY} DESTINATION lib)

# The licences of the libraries linked into the reference workers: those the
# dependency prefix carries (libarchive, xz, zstd, bzip2, lz4), and zlib's,
# which its header states.
get_filename_component(EXEXTRA_DEPENDENCY_PREFIX "${LibArchive_INCLUDE_DIR}" DIRECTORY)
if(EXISTS "${EXEXTRA_DEPENDENCY_PREFIX}/share/licenses")
  install(DIRECTORY "${EXEXTRA_DEPENDENCY_PREFIX}/share/licenses/" DESTINATION share/licenses)
endif()
file(READ "${ZLIB_INCLUDE_DIR}/zlib.h" EXEXTRA_ZLIB_HEADER)
string(REGEX MATCH "Copyright \\(C\\)[^*]*" EXEXTRA_ZLIB_LICENCE "${EXEXTRA_ZLIB_HEADER}")
file(WRITE "${PROJECT_BINARY_DIR}/licenses/zlib/LICENSE" "${EXEXTRA_ZLIB_LICENCE}")
install(FILES "${PROJECT_BINARY_DIR}/licenses/zlib/LICENSE" DESTINATION share/licenses/zlib)
install(TARGETS exextra_serve ARCHIVE DESTINATION lib)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/exextraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/exextraConfig.cmake
  INSTALL_DESTINATION ${EXEXTRA_INSTALL_CMAKE_DIR})
# The version file also turns away a project of the other pointer size.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/exextraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/exextraConfig.cmake ${PROJECT_BINARY_DIR}/exextraConfigVersion.cmake
  DESTINATION ${EXEXTRA_INSTALL_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/exextra.pc.in ${PROJECT_BINARY_DIR}/exextra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/exextra.pc DESTINATION lib/pkgconfig)

# The release archive: the install tree, with the README at its top.
#   cmake --build build --target package   ->  build/exextra-VERSION-win32.zip
#   cmake --build build-x64 --target package   ->  build-x64/exextra-VERSION-win64.zip
# The README is a component of its own that a plain install leaves out.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT readme EXCLUDE_FROM_ALL)
# The archive's binaries carry no debug information; the build's keep it.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR ZIP)
# The source archive (target package_source) holds what git tracks, and
# nothing of a build, a Wine prefix or the version control itself.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME exextra-${PROJECT_VERSION}-source)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git(/|$)" "^${PROJECT_SOURCE_DIR}/build[^/]*/" "/CMakeFiles/" "/CMakeCache\\.txt$" "/wineprefix"
  "^${PROJECT_BINARY_DIR}/")
if(EXEXTRA_PEER_BUILD_DIR)
  list(APPEND CPACK_SOURCE_IGNORE_FILES "^${EXEXTRA_PEER_BUILD_DIR}/")
endif()
set(CPACK_PACKAGE_NAME exextra)
set(CPACK_PACKAGE_VENDOR exextra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME exextra-${PROJECT_VERSION}-${EXEXTRA_PACKAGE_ARCHITECTURE})
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};exextra;ALL;/"
  "${PROJECT_BINARY_DIR};exextra;readme;/")
include(CPack)
