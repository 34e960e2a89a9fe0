# Installation: headers, both libraries, the CMake package, dset.pc, the
# examples and the licence. Components: "runtime" (the shared library and
# the commands; the default for anything installed without one) and
# "development" (headers, static library, CMake and pkg-config files,
# examples), which the Debian packages follow.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)
set(DSET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dset)

install(DIRECTORY include/dset ${DSET_GENERATED_INCLUDE_DIR}/dset
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS ${DSET_INSTALL_TARGETS} EXPORT dsetTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT dsetTargets NAMESPACE dset:: DESTINATION ${DSET_CMAKE_DIR}
  COMPONENT development)

include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/dsetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dsetConfig.cmake
  INSTALL_DESTINATION ${DSET_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dsetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dsetConfig.cmake ${PROJECT_BINARY_DIR}/dsetConfigVersion.cmake
  DESTINATION ${DSET_CMAKE_DIR} COMPONENT development)

# The prefix is taken relative to the file's own place, so an installed
# tree can be moved (a package unpacked into a scratch root works as is).
file(RELATIVE_PATH DSET_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(cmake/dset.pc.in ${PROJECT_BINARY_DIR}/dset.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dset.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES examples/make_demo.cc examples/minimal.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
