# What `cmake --install` puts beside the library: the CMake package that
# find_package(tagcase) reads, and tagcase.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(package_destination ${CMAKE_INSTALL_LIBDIR}/cmake/tagcase)
install(EXPORT tagcaseTargets NAMESPACE tagcase:: DESTINATION ${package_destination} COMPONENT development)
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
# The static library is C++ inside: a C program linking it (pkg-config
# --static) needs the C++ runtime too.
if(BUILD_SHARED_LIBS)
  set(pc_libs_private "")
else()
  set(pc_libs_private "-lstdc++")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tagcase.pc.in ${PROJECT_BINARY_DIR}/tagcase.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tagcase.pc DESTINATION ${pc_destination} COMPONENT development)

# The licence goes wherever the library goes.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
