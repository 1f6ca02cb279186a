# Configures, builds and runs the parent project, with CI set as in CI, then
# checks that tagcase kept quiet in it: warnings not made errors, no program
# of its own, and the parent's install and package holding the parent's
# program alone.
# Usage: cmake -DTAGCASE_SOURCE_DIR=... -DWORK_DIR=... -DCMAKE_CXX_COMPILER=... -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(ENV{CI} true)

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${build} -G Ninja
                        -DCMAKE_BUILD_TYPE=Release -DTAGCASE_SOURCE_DIR=${TAGCASE_SOURCE_DIR}
                        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} COMMAND_ERROR_IS_FATAL ANY)
set(consumers ${CMAKE_CURRENT_LIST_DIR}/../consumers)
execute_process(COMMAND ${build}/parent ${consumers}/document.html ${consumers}/expected.html
                COMMAND_ERROR_IS_FATAL ANY)

set(quiet_options TAGCASE_WERROR TAGCASE_INSTALL TAGCASE_BUILD_TESTS TAGCASE_BUILD_PROGRAM)
load_cache(${build} READ_WITH_PREFIX cached_ ${quiet_options})
foreach(option IN LISTS quiet_options)
  if(cached_${option})
    message(FATAL_ERROR "${option} is on in a subproject")
  endif()
endforeach()
if(EXISTS ${build}/tagcase/tagcase)
  message(FATAL_ERROR "the subproject built its program")
endif()

# Lists the regular files under `directory`, relative to it.
function(files_under directory result)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${directory} ${directory}/*)
  list(SORT found)
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix COMMAND_ERROR_IS_FATAL ANY)
files_under(${WORK_DIR}/prefix installed)
if(NOT installed STREQUAL "bin/parent")
  message(FATAL_ERROR "the parent's install holds more than its program: ${installed}")
endif()

execute_process(COMMAND cpack -G TGZ WORKING_DIRECTORY ${build} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB archives ${build}/parent-*.tar.gz)
if(NOT archives)
  message(FATAL_ERROR "the parent's package is not named after the parent")
endif()
file(ARCHIVE_EXTRACT INPUT ${archives} DESTINATION ${WORK_DIR}/package)
files_under(${WORK_DIR}/package packaged)
if(NOT packaged MATCHES "^[^;]*/bin/parent$")
  message(FATAL_ERROR "the parent's package holds more than its program: ${packaged}")
endif()
message(STATUS "installed: ${installed}; packaged: ${packaged}")
