# The Debian changelog made from a small CHANGELOG.md must be `expected`:
# items wrapped at 79 columns (semicolons counted as one column each), a
# snapshot's version on the newest entry, dates in Debian's form.
# Usage: cmake -DWORK_DIR=... -P check.cmake
set(here ${CMAKE_CURRENT_LIST_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${here}/CHANGELOG.md -DOUTPUT=${WORK_DIR}/changelog
                        -DPACKAGE=tagcase "-DMAINTAINER=A <a@example.invalid>" -DNEWEST_VERSION=1.0.0+gabc1234
                        -P ${here}/../../cmake/debian_changelog.cmake COMMAND_ERROR_IS_FATAL ANY)
file(READ ${WORK_DIR}/changelog made)
file(READ ${here}/expected wanted)
if(NOT made STREQUAL wanted)
  message(FATAL_ERROR "the Debian changelog differs from tests/debian_changelog/expected:\n${made}")
endif()
