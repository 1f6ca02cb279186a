# What `cmake --install` puts beside the library: the CMake package that
# find_package(tagcase) reads, and tagcase.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(package_destination ${CMAKE_INSTALL_LIBDIR}/cmake/tagcase)
# One targets file per kind, so that a static and a shared build installed
# into one prefix, in either order, leave both; every other file here is the
# same from either build.
install(EXPORT tagcase-${library_kind}-targets NAMESPACE tagcase:: DESTINATION ${package_destination}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tagcaseConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tagcaseConfig.cmake INSTALL_DESTINATION ${package_destination})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tagcaseConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tagcaseConfig.cmake ${PROJECT_BINARY_DIR}/tagcaseConfigVersion.cmake
        DESTINATION ${package_destination} COMPONENT development)

# The .pc file finds the prefix from its own place, so that it holds wherever
# the install lands (cmake --install --prefix, DESTDIR).
set(pc_destination ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  set(pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH to_prefix "/prefix/${pc_destination}" "/prefix")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(pc_prefix "\${pcfiledir}/${to_prefix}")
  set(pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
# -ltagcase links the shared library where there is one, else the static
# one, which needs nothing beyond the C library: C++ inside, it is built
# without exceptions or anything else of the C++ runtime.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tagcase.pc.in ${PROJECT_BINARY_DIR}/tagcase.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tagcase.pc DESTINATION ${pc_destination} COMPONENT development)

# The licence goes wherever the library goes.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
