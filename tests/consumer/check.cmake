# Installs the build in BUILD_DIR into a fresh prefix, checks the installed
# files, then builds and runs the consumer program against that prefix twice:
# as a CMake project (find_package) and with the flags pkg-config gives.
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCMAKE_CXX_COMPILER=... -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} COMMAND_ERROR_IS_FATAL ANY)
foreach(installed IN ITEMS bin/tagcase share/man/man1/tagcase.1 include/tagcase/tagcase.hpp lib/libtagcase.a
                           lib/cmake/tagcase/tagcaseConfig.cmake lib/cmake/tagcase/tagcaseConfigVersion.cmake
                           lib/pkgconfig/tagcase.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR}/build -G Ninja
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
                        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
                        COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/build/consumer COMMAND_ERROR_IS_FATAL ANY)

# As a Makefile or Meson user would: the compiler with pkg-config's flags.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tagcase OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "pkg-config --cflags --libs tagcase: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${extra_flags} ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${flags}
                        -o ${WORK_DIR}/pkg-config-consumer COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/pkg-config-consumer COMMAND_ERROR_IS_FATAL ANY)
