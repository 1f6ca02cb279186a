# WebAssembly (wasm32) with clang and lld from Debian, for the JavaScript
# package: no operating system, no C or C++ library linked in; the C++
# headers come from Debian's libc++-dev-wasm32 and wasi-libc. CMake 3.25
# knows no WebAssembly platform, hence Generic.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_SYSROOT /usr)
# A test program would need a C library and an entry point: compile only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
