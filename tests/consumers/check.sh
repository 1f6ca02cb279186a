#!/usr/bin/env bash
# Installs the library and uses it the ways other projects do, each consumer
# converting one document split at every position and comparing the results
# with the expected one.
#
#   check.sh linux SOURCE_DIR STATIC_BUILD_DIR WORK_DIR
#     the static library from STATIC_BUILD_DIR and a shared build of
#     SOURCE_DIR: CMake's find_package (static and shared), a Makefile with
#     pkg-config in C++23, Meson, a C99 program, Python's ctypes; what the
#     libraries export; the message for a standard below C++20.
#   check.sh windows SOURCE_DIR WORK_DIR TOOLCHAIN_FILE RUNNER...
#     a shared Windows build (the DLL), used by the C++ and C consumers and the
#     program, run through RUNNER (Wine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
document=$here/document.html
expected=$here/expected.html

step() { printf -- '-- %s\n' "$*"; }
fail() {
  echo "check.sh: $*" >&2
  exit 1
}
expect_files() { # expect_files PREFIX FILE...
  local prefix=$1 file
  shift
  for file in "$@"; do
    [[ -e $prefix/$file ]] || fail "not installed: $file"
  done
}
# Configures, builds and installs SOURCE_DIR as a shared library into PREFIX.
install_shared() { # install_shared SOURCE_DIR BUILD PREFIX [CMAKE_OPTION...]
  local source=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DTAGCASE_BUILD_TESTS=OFF -DTAGCASE_BUILD_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$build" -- --quiet
  cmake --install "$build" --prefix "$prefix" >/dev/null
}
# Builds the CMake consumer project against the package under PREFIX.
build_cmake_consumer() { # build_cmake_consumer PREFIX BUILD [CMAKE_OPTION...]
  local prefix=$1 build=$2
  shift 2
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dtagcase_DIR="$prefix/lib/cmake/tagcase" "$@" >/dev/null
  cmake --build "$build" -- --quiet
}

linux() {
  local source=$1 static_build=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work"
  local static=$work/static shared=$work/shared

  step "installed: the static library with the program, and a shared build"
  cmake --install "$static_build" --prefix "$static" >/dev/null
  expect_files "$static" bin/tagcase share/man/man1/tagcase.1 include/tagcase/tagcase.hpp \
    include/tagcase/tagcase.h include/tagcase/config.h lib/libtagcase.a lib/cmake/tagcase/tagcaseConfig.cmake \
    lib/cmake/tagcase/tagcaseConfigVersion.cmake lib/pkgconfig/tagcase.pc share/doc/tagcase/LICENSE
  install_shared "$source" "$work/shared-build" "$shared"
  expect_files "$shared" lib/libtagcase.so lib/libtagcase.so.1 share/doc/tagcase/LICENSE
  local library=$shared/lib/libtagcase.so.1
  local soname
  soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == libtagcase.so.1 ]] || fail "the shared library's SONAME is '$soname'"
  # The program built on the shared library finds it where it was installed.
  cmp <("$shared/bin/tagcase" <"$document") "$expected" || fail "the program on the shared library differs"

  step "CMake, find_package: static"
  build_cmake_consumer "$static" "$work/cmake-static"
  "$work/cmake-static/consumer" "$document" "$expected"
  "$work/cmake-static/consumer-c" "$document" "$expected"

  step "CMake, find_package: shared, found through its SONAME link alone"
  build_cmake_consumer "$shared" "$work/cmake-shared"
  readelf -d "$work/cmake-shared/consumer" | grep -q 'NEEDED.*\[libtagcase\.so\.1\]' ||
    fail "the consumer does not name libtagcase.so.1"
  mv "$shared/lib/libtagcase.so" "$work/namelink" # the development link goes away
  "$work/cmake-shared/consumer" "$document" "$expected"
  "$work/cmake-shared/consumer-c" "$document" "$expected"
  mv "$work/namelink" "$shared/lib/libtagcase.so"

  step "exports: the library's interface and nothing of its insides"
  local exported unexpected
  exported=$(nm -D --defined-only -C "$library" | awk '{ $1 = $2 = ""; sub(/^ +/, ""); print }')
  sed 's/^/   /' <<<"$exported"
  unexpected=$(grep -Ev '^(tagcase_(convert|convert_copy|kernel_name|version)|tagcase::(Converter::convert|kernel_name|version)\(.*)$' <<<"$exported" || true)
  [[ -z $unexpected ]] || fail "libtagcase.so.1 exports more than its interface: $unexpected"
  grep -q '^tagcase_convert_copy$' <<<"$exported" || fail "libtagcase.so.1 does not export the C interface"
  ! nm -D --defined-only -C "$work/cmake-static/libplugin.so" | grep 'tagcase::detail' ||
    fail "a plug-in linking the static library exports its insides (above)"

  step "Makefile with pkg-config, in C++23"
  mkdir -p "$work/make"
  PKG_CONFIG_PATH=$static/lib/pkgconfig make -s -C "$work/make" -f "$here/Makefile"
  "$work/make/consumer" "$document" "$expected"

  step "Meson, dependency('tagcase'), in C++23"
  PKG_CONFIG_PATH=$shared/lib/pkgconfig meson setup "$work/meson" "$here" >/dev/null
  meson compile -C "$work/meson" >/dev/null || meson compile -C "$work/meson"
  LD_LIBRARY_PATH=$shared/lib "$work/meson/consumer" "$document" "$expected"

  step "C99 with pkg-config, static"
  # shellcheck disable=SC2046 # pkg-config's flags are words
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/consumer.c" \
    $(PKG_CONFIG_PATH=$static/lib/pkgconfig pkg-config --cflags --libs --static tagcase) -o "$work/consumer-c99"
  "$work/consumer-c99" "$document" "$expected"

  step "Python, ctypes"
  python3 "$here/consumer.py" "$library" "$document" "$expected"

  step "C++17: one clear error"
  local errors
  if errors=$(printf '#include <tagcase/tagcase.hpp>\n' |
    c++ -std=c++17 -fsyntax-only -x c++ -I"$static/include" - 2>&1); then
    fail "the C++ header compiled as C++17"
  fi
  [[ $(grep -c 'error:' <<<"$errors") == 1 && $errors == *"needs C++20"* ]] ||
    fail "below C++20, the compiler said: $errors"
}

windows() {
  local source=$1 work=$2 toolchain=$3
  shift 3
  local runner=("$@")
  rm -rf "$work"
  mkdir -p "$work"
  local prefix=$work/prefix

  step "installed: the DLL and its import library"
  install_shared "$source" "$work/build" "$prefix" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  expect_files "$prefix" bin/tagcase.dll bin/tagcase.exe lib/libtagcase.dll.a share/doc/tagcase/LICENSE
  if objdump -p "$prefix/bin/tagcase.dll" | grep -i 'detail'; then
    fail "tagcase.dll exports its insides (above)"
  fi

  step "CMake, find_package, run under Wine"
  build_cmake_consumer "$prefix" "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  cp "$prefix/bin/tagcase.dll" "$work/consumer/"
  "${runner[@]}" "$work/consumer/consumer.exe" "$document" "$expected"
  "${runner[@]}" "$work/consumer/consumer-c.exe" "$document" "$expected"
  cmp <("${runner[@]}" "$prefix/bin/tagcase.exe" <"$document") "$expected" ||
    fail "the program on the DLL differs"
}

mode=${1:-}
shift || true
case $mode in
  linux) linux "$@" ;;
  windows) windows "$@" ;;
  *) fail "usage: check.sh linux|windows ..." ;;
esac
echo "check.sh: all consumers passed"
