# The Debian package of the program. Release archives and Windows zips are
# made by scripts/release.sh; developers install the library with
# cmake --install.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
# The maintainer: as Debian's own tools take it, from DEBFULLNAME and
# DEBEMAIL, where set; else the project's placeholder.
set(maintainer_default "The tagcase developers <tagcase@users.noreply.invalid>")
if(NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if("$ENV{DEBFULLNAME}" STREQUAL "")
    set(maintainer_default "$ENV{DEBEMAIL}") # which may be "Name <address>" itself
  else()
    set(maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
endif()
set(TAGCASE_MAINTAINER "${maintainer_default}" CACHE STRING "Maintainer named in the Debian packages and their changelog")

set(CPACK_PACKAGE_NAME tagcase)
set(CPACK_PACKAGE_VERSION ${TAGCASE_RELEASE_VERSION})
set(CPACK_PACKAGE_VENDOR "The tagcase authors")
set(CPACK_PACKAGE_CONTACT "${TAGCASE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

# The architecture the program is built for, not the one building it.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" deb_processor)
if(deb_processor MATCHES "^(x86_64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(deb_processor MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(deb_processor MATCHES "^i[3-6]86$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  message(STATUS "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: no .deb")
  return()
endif()

# The .deb has its own component, as Debian wants it: the manual page and
# changelog compressed, the copyright in Debian's format. It is left out of
# a plain cmake --install.
set(doc_directory ${CMAKE_INSTALL_DATAROOTDIR}/doc/tagcase)
set(deb_files ${PROJECT_BINARY_DIR}/deb)
find_program(GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${deb_files}/tagcase.1.gz ${deb_files}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${deb_files}
  COMMAND ${GZIP} -9nc ${TAGCASE_MANUAL_PAGE} > ${deb_files}/tagcase.1.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${deb_files}/changelog
          -DPACKAGE=tagcase "-DMAINTAINER=${TAGCASE_MAINTAINER}" -DNEWEST_VERSION=${TAGCASE_RELEASE_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  COMMAND ${GZIP} -9nf ${deb_files}/changelog
  DEPENDS ${TAGCASE_MANUAL_PAGE} ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  COMMENT "Compressing the manual page and the changelog for the .deb"
  VERBATIM)
add_custom_target(tagcase_deb_files ALL DEPENDS ${deb_files}/tagcase.1.gz ${deb_files}/changelog.gz)

# Debian's machine-readable copyright format, with the licence's own text.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
list(FILTER licence_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
set(licence_text "")
foreach(line IN LISTS licence_lines)
  if(line STREQUAL "")
    string(APPEND licence_text " .\n")
  else()
    string(APPEND licence_text " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n( \\.\n)*" "" licence_text "${licence_text}")
file(WRITE ${deb_files}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: tagcase\n\n"
     "Files: *\n"
     "Copyright: 2026 The tagcase authors\n"
     "License: Expat\n${licence_text}")

install(TARGETS tagcase_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT deb EXCLUDE_FROM_ALL)
# Stripped as Debian's own packages are (dh_strip): the compiler's
# identification goes too.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tagcase\"
                COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_files}/tagcase.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_files}/copyright ${deb_files}/changelog.gz DESTINATION ${doc_directory} COMPONENT deb
        EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tagcase;deb;/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raise the letters inside markup tags to upper case")
# Lines of at most 80 columns once CPack indents them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tagcase copies standard input to standard output, turning a-z into A-Z
inside markup tags such as those of HTML, and outside double-quoted values.
Every other byte passes unchanged, so element names, attribute names and
unquoted values come out in capitals while text and quoted values stay as
they were. It streams in constant memory and converts files in place.")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
