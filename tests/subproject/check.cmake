# Configures, builds and runs the parent project, with CI set as in CI, then
# checks that tagcase kept quiet in it: warnings not made errors, no program
# of its own, the parent's programs running from its build tree and from its
# install, and the install and package holding the parent's files, plus
# tagcase's shared library only where the parent asked for it.
# Usage: cmake -DTAGCASE_SOURCE_DIR=... -DWORK_DIR=... [-DTOOLCHAIN=...]
#              [-DRUNNER=...] [-DCMAKE_CXX_COMPILER=...] -P check.cmake
set(consumers ${CMAKE_CURRENT_LIST_DIR}/../consumers)
set(ENV{CI} true)
if(TOOLCHAIN)
  set(platform_options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  set(program parent.exe)
else()
  set(platform_options -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  set(program parent)
endif()

# Lists the regular files and links under `directory`, relative to it.
function(files_under directory result)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${directory} ${directory}/*)
  list(SORT found)
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

function(run_parent program_path)
  execute_process(COMMAND ${RUNNER} ${program_path} ${consumers}/document.html ${consumers}/expected.html
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# check_parent(NAME EXPECTED_INSTALL [CMAKE_OPTION...])
function(check_parent name expected)
  set(work ${WORK_DIR}/${name})
  set(build ${work}/build)
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${build} -G Ninja
                          -DCMAKE_BUILD_TYPE=Release -DTAGCASE_SOURCE_DIR=${TAGCASE_SOURCE_DIR}
                          ${platform_options} ${ARGN} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

  set(quiet_options TAGCASE_WERROR TAGCASE_INSTALL TAGCASE_BUILD_TESTS TAGCASE_BUILD_PROGRAM)
  load_cache(${build} READ_WITH_PREFIX cached_ ${quiet_options})
  foreach(option IN LISTS quiet_options)
    if(cached_${option})
      message(FATAL_ERROR "${name}: ${option} is on in a subproject")
    endif()
  endforeach()
  file(GLOB_RECURSE own_program ${build}/_deps/tagcase-build/tagcase ${build}/_deps/tagcase-build/tagcase.exe)
  if(own_program)
    message(FATAL_ERROR "${name}: the subproject built its program")
  endif()

  message(STATUS "${name}: from the build tree")
  if(";${ARGN};" MATCHES ";-DPARENT_BIN_FOLDER=OFF;")
    run_parent(${build}/${program})
  else()
    run_parent(${build}/bin/${program})
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${work}/prefix OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  files_under(${work}/prefix installed)
  if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "${name}: the parent's install holds ${installed}, not ${expected}")
  endif()
  message(STATUS "${name}: installed, ${installed}")
  # Alone: the build tree goes away first.
  file(RENAME ${build} ${work}/build-moved)
  run_parent(${work}/prefix/bin/${program})
  file(RENAME ${work}/build-moved ${build})

  execute_process(COMMAND cpack -G TGZ WORKING_DIRECTORY ${build} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB archives ${build}/parent-*.tar.gz)
  if(NOT archives)
    message(FATAL_ERROR "${name}: the parent's package is not named after the parent")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${archives} DESTINATION ${work}/package)
  file(GLOB package_root ${work}/package/*)
  files_under(${package_root} packaged)
  if(NOT packaged STREQUAL expected)
    message(FATAL_ERROR "${name}: the parent's package holds ${packaged}, not ${expected}")
  endif()
endfunction()

if(TOOLCHAIN)
  set(parent_files bin/libparent_words.dll bin/parent.exe lib/libparent_words.dll.a)
  set(tagcase_files bin/libtagcase-1.dll)
else()
  set(parent_files bin/parent lib/libparent_words.so)
  file(STRINGS ${TAGCASE_SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(tagcase VERSION")
  string(REGEX REPLACE ".* VERSION ([0-9.]+) .*" "\\1" version "${project_line}")
  set(tagcase_files lib/libtagcase.so.1 lib/libtagcase.so.${version})
endif()
# The parent's BUILD_SHARED_LIBS is about its own libraries: tagcase is
# linked into its programs.
check_parent(static-inside "${parent_files}" -DBUILD_SHARED_LIBS=ON)
# Asked for, tagcase is shared and goes where the parent's programs find it.
set(with_tagcase ${parent_files} ${tagcase_files})
list(SORT with_tagcase)
check_parent(shared-on-request "${with_tagcase}" -DBUILD_SHARED_LIBS=ON -DTAGCASE_SHARED_LIBS=ON)
# A parent that names no output folder: its programs are in its top build
# folder, and so must the DLL be for them to start there.
check_parent(shared-no-output-folder "${with_tagcase}" -DBUILD_SHARED_LIBS=ON -DTAGCASE_SHARED_LIBS=ON
             -DPARENT_BIN_FOLDER=OFF)
