# The CMake package that find_package(tagcase) reads, and the .deb and .zip
# that carry the program.
include(CMakePackageConfigHelpers)

set(package_destination ${CMAKE_INSTALL_LIBDIR}/cmake/tagcase)
install(EXPORT tagcaseTargets NAMESPACE tagcase:: DESTINATION ${package_destination} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tagcaseConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tagcaseConfig.cmake INSTALL_DESTINATION ${package_destination})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tagcaseConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tagcaseConfig.cmake ${PROJECT_BINARY_DIR}/tagcaseConfigVersion.cmake
        DESTINATION ${package_destination} COMPONENT development)

# Packages are for users of the program; developers install the library with
# cmake --install.
set(CPACK_PACKAGE_NAME tagcase)
set(CPACK_PACKAGE_VENDOR "The tagcase developers")
set(CPACK_PACKAGE_CONTACT "The tagcase developers <tagcase@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raise the letters inside markup tags to upper case")
set(CPACK_PACKAGE_DESCRIPTION "tagcase copies standard input to standard output, turning a-z into A-Z inside
 markup tags and outside double-quoted values. Every other byte passes unchanged.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tagcase;program;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME windows-x64)
  else()
    set(CPACK_SYSTEM_NAME windows-x86)
  endif()
endif()
include(CPack)
