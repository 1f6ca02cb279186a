#!/usr/bin/env bash
# Installs the library and uses it the ways other projects do, each consumer
# converting one document split at every position and comparing the results
# with the expected one, and checks what each one actually linked.
#
#   check.sh linux SOURCE_DIR STATIC_BUILD_DIR WORK_DIR
#     the static library from STATIC_BUILD_DIR and a shared build of
#     SOURCE_DIR, installed into one prefix in both orders: CMake's
#     find_package (default, each kind asked for), a Makefile with pkg-config
#     in C++23, Meson, a C99 program linked fully static, a C++17 program of
#     the C header, Python's ctypes, plug-ins with a static copy inside a
#     process that has the shared library; the header in C89; what the
#     libraries export, their symbol versions and ABI against the baselines
#     in tests/abi; a program built against 1.2.0 (from the git history) run
#     with this library, and one built against this library refused by an
#     older one.
#   check.sh windows SOURCE_DIR WORK_DIR TOOLCHAIN_FILE RUNNER...
#     a shared and a static Windows build installed into one prefix in both
#     orders, used by the C++ and C consumers (each kind) and the program,
#     run through RUNNER (Wine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
document=$here/document.html
expected=$here/expected.html
# The last commit of 1.2.0, whose library programs may have been built against.
release_1_2_0=f0a75e3cc01b57773fbf3ac395ac6bce2cc41108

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
# Configures and builds SOURCE_DIR's library in BUILD.
build_library() { # build_library SOURCE_DIR BUILD [CMAKE_OPTION...]
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAGCASE_BUILD_TESTS=OFF \
    -DTAGCASE_BUILD_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$build" -- --quiet
}
# Installs the builds named into PREFIX, one after the other.
install_in_order() { # install_in_order PREFIX BUILD...
  local prefix=$1 build
  shift
  for build in "$@"; do
    cmake --install "$build" --prefix "$prefix" >/dev/null
  done
}
# The files under two prefixes must be the same, whichever build came last,
# but for the programs named (each build installs its own).
same_prefixes() { # same_prefixes ONE TWO EXCLUDED_NAME...
  local one=$1 two=$2 excluded=() name
  shift 2
  for name in "$@"; do excluded+=(-x "$name"); done
  diff -r "${excluded[@]}" "$one" "$two" >&2 || fail "the install order changed what the prefix holds (above)"
}
# Builds the CMake consumer project against the package under PREFIX.
# The consumers' project is this folder's, or CONSUMER_SOURCE.
build_cmake_consumer() { # [CONSUMER_SOURCE=DIR] build_cmake_consumer PREFIX BUILD [CMAKE_OPTION...]
  local prefix=$1 build=$2
  shift 2
  cmake -S "${CONSUMER_SOURCE:-$here}" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dtagcase_DIR="$prefix/lib/cmake/tagcase" "$@" >/dev/null
  cmake --build "$build" -- --quiet
}
needs_shared() { # needs_shared PROGRAM: it loads libtagcase.so.1
  readelf -d "$1" | grep 'NEEDED.*\[libtagcase\.so\.1\]' >/dev/null || fail "$1 does not load libtagcase.so.1"
}
has_copy() { # has_copy PROGRAM: it carries the static library inside
  ! readelf -d "$1" | grep 'NEEDED.*libtagcase' >/dev/null || fail "$1 loads the shared library"
  nm "$1" | grep 'tagcase6detail16convert_bytewise' >/dev/null || fail "$1 holds no copy of the library"
}
run_consumers() { # run_consumers BUILD
  "$1/consumer" "$document" "$expected"
  "$1/consumer-c" "$document" "$expected"
  "$1/consumer-cxx17"
  "$1/consumer-cxx17-features"
  "$1/consumer-no-exceptions" "$document" "$expected"
}

# The static library built as distributions build packages (their default
# compiler and linker flags for x86-64, CMake with no build type of its own)
# must still link into a C program with the C compiler alone: with
# -D_GLIBCXX_ASSERTIONS, a checked std::array or std::span index calls into
# libstdc++, and LTO moves code between objects. Debian's flags are what
# dpkg-buildflags gives here; the others as each distribution documents its
# defaults: Fedora's redhat-rpm-config (%build_cflags, %build_ldflags; its
# compiler configuration files, which add -fPIE and -pie and annotate, are Fedora's
# own, so -fPIE and -pie stand in for them), Arch's makepkg.conf (CFLAGS,
# CXXFLAGS, LDFLAGS, LTOFLAGS) and openSUSE's %optflags.
distribution_flags() { # distribution_flags SOURCE_DIR WORK_DIR
  local source=$1 work=$2 name
  local -A cflags cxxflags ldflags
  local fedora='-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall
    -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong
    -m64 -march=x86-64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection
    -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer -fPIE'
  local arch='-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 -Wformat
    -Werror=format-security -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer
    -mno-omit-leaf-frame-pointer -flto=auto'
  local opensuse='-O2 -Wall -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong -funwind-tables
    -fasynchronous-unwind-tables -fstack-clash-protection -Werror=return-type -flto=auto -g'
  cflags[debian]="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
  cxxflags[debian]="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags[debian]=$(dpkg-buildflags --get LDFLAGS)
  cflags[fedora]="$fedora -Werror=implicit-function-declaration -Werror=implicit-int"
  cxxflags[fedora]=$fedora
  ldflags[fedora]='-Wl,-z,relro -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,now -Wl,--build-id=sha1 -pie
    -flto=auto -ffat-lto-objects'
  cflags[arch]=$arch
  cxxflags[arch]="$arch -Wp,-D_GLIBCXX_ASSERTIONS"
  ldflags[arch]='-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs
    -flto=auto'
  cflags[opensuse]=$opensuse
  cxxflags[opensuse]=$opensuse
  ldflags[opensuse]='-flto=auto -Wl,-z,relro -Wl,-z,now'
  # A debug build (DEB_BUILD_OPTIONS=noopt gives -O0) with the assertions:
  # at -O0 nothing is inlined, so any std:: member that checks its
  # arguments (std::atomic's memory orders) would call into libstdc++.
  cflags[noopt]="$(DEB_BUILD_OPTIONS=noopt dpkg-buildflags --get CPPFLAGS) $(DEB_BUILD_OPTIONS=noopt dpkg-buildflags --get CFLAGS)"
  cxxflags[noopt]="$(DEB_BUILD_OPTIONS=noopt dpkg-buildflags --get CPPFLAGS) $(DEB_BUILD_OPTIONS=noopt dpkg-buildflags --get CXXFLAGS) -Wp,-D_GLIBCXX_ASSERTIONS"
  ldflags[noopt]=$(DEB_BUILD_OPTIONS=noopt dpkg-buildflags --get LDFLAGS)
  for name in debian fedora arch opensuse noopt; do
    step "the static library built with $name's default flags, linked by cc into a C program"
    # On one line each (written above on several), as the build reads them.
    cflags[$name]=$(xargs <<<"${cflags[$name]}")
    cxxflags[$name]=$(xargs <<<"${cxxflags[$name]}")
    ldflags[$name]=$(xargs <<<"${ldflags[$name]}")
    echo "   CXXFLAGS: ${cxxflags[$name]}"
    echo "   LDFLAGS: ${ldflags[$name]}"
    CFLAGS=${cflags[$name]} CXXFLAGS=${cxxflags[$name]} LDFLAGS=${ldflags[$name]} \
      build_library "$source" "$work/$name-build" -DCMAKE_BUILD_TYPE=None -DTAGCASE_BUILD_PROGRAM=OFF
    install_in_order "$work/$name" "$work/$name-build"
    # No reference to namespace std or the C++ runtime (a checked index's
    # libstdc++ call would show here first); at -O0 the library holds its
    # own weak copies of std's inline functions, which need nothing.
    if nm -u "$work/$name/lib/libtagcase.a" 2>/dev/null | grep -E ' (_ZN?K?St|__cxa|__gxx)'; then
      fail "built with $name's flags, libtagcase.a needs the C++ runtime (above)"
    fi
    # shellcheck disable=SC2046,SC2086 # the flags and pkg-config's are words
    cc -std=c99 ${cflags[$name]} "$here/consumer.c" \
      $(PKG_CONFIG_PATH=$work/$name/lib/pkgconfig pkg-config --cflags --libs --static tagcase) ${ldflags[$name]} \
      -o "$work/$name-consumer-c"
    has_copy "$work/$name-consumer-c"
    "$work/$name-consumer-c" "$document" "$expected"
  done
}

# The library's Debian packages of a snapshot made before the release that
# adds the newest version node (as 1.4.0~dev.76+ga68522a had TAGCASE_1.4): a
# program built against them, which needs that node, must depend on a
# version of libtagcase1 that the snapshot itself satisfies, as
# dpkg-shlibdeps reads it from the package's symbols file.
snapshot_packages() { # snapshot_packages SOURCE_DIR WORK_DIR
  local source=$1 work=$2
  local newest snapshot triplet architecture
  newest=$(sed -n 's/^\(TAGCASE_[0-9.]*\) {$/\1/p' "$source/lib/symbols.map.in" | sort -V | tail -1)
  snapshot=${newest#TAGCASE_}.0~dev.1+g0000000
  triplet=$(gcc -print-multiarch)
  architecture=$(dpkg --print-architecture)
  step "a snapshot's library packages ($snapshot, which brings $newest): dpkg-shlibdeps on a program built on them"
  local layout=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" -DTAGCASE_PACKAGE_VERSION="$snapshot")
  build_library "$source" "$work/static-build" "${layout[@]}"
  build_library "$source" "$work/shared-build" "${layout[@]}" -DBUILD_SHARED_LIBS=ON -DTAGCASE_BUILD_PROGRAM=OFF
  SOURCE_DATE_EPOCH=0 "$source/scripts/debian_library.sh" "$work/shared-build" "$work/static-build" "$architecture" \
    "$triplet" strip "$work/debs"
  # Unpacked as a package being built, where dpkg-shlibdeps reads its symbols.
  local package=$work/shlibdeps/debian/libtagcase1
  mkdir -p "$package"
  dpkg-deb -x "$work/debs/libtagcase1_${snapshot}_$architecture.deb" "$package"
  dpkg-deb -e "$work/debs/libtagcase1_${snapshot}_$architecture.deb" "$package/DEBIAN"
  dpkg-deb -x "$work/debs/libtagcase-dev_${snapshot}_$architecture.deb" "$work/development"
  printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
  printf '#include <tagcase/tagcase.h>\nint main(void) {\n  tagcase_state state = TAGCASE_STATE_INIT;\n%s\n}\n' \
    '  tagcase_advance(&state, "<a", 2);
  return state.in_tag ? 0 : 1;' >"$work/advance.c"
  cc -std=c99 -I"$work/development/usr/include" "$work/advance.c" "$package/usr/lib/$triplet/libtagcase.so.1" \
    -o "$work/shlibdeps/advance"
  readelf -V "$work/shlibdeps/advance" | grep "Name: $newest" >/dev/null ||
    fail "the program does not need $newest: have it call a function of that node"
  LD_LIBRARY_PATH=$package/usr/lib/$triplet "$work/shlibdeps/advance"
  local depends least
  depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -l"debian/libtagcase1/usr/lib/$triplet" advance 2>/dev/null)
  least=$(sed -n 's/.*libtagcase1 (>= \([^)]*\)).*/\1/p' <<<"$depends")
  [[ -n $least ]] || fail "dpkg-shlibdeps names no libtagcase1: $depends"
  dpkg --compare-versions "$snapshot" ge "$least" ||
    fail "a program built on $snapshot depends on libtagcase1 (>= $least), which $snapshot does not satisfy"
  echo "   the program depends on libtagcase1 (>= $least)"
}

linux() {
  local source=$1 static_build=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work"
  local prefix=$work/prefix
  # With debugging information, for the ABI comparison.
  local shared_build=$work/shared-build
  build_library "$source" "$shared_build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

  step "static and shared in one prefix, installed in either order"
  install_in_order "$prefix" "$static_build" "$shared_build"
  install_in_order "$work/shared-first" "$shared_build" "$static_build"
  same_prefixes "$prefix" "$work/shared-first" tagcase
  install_in_order "$work/shared-only" "$shared_build"
  install_in_order "$work/static-only" "$static_build"
  expect_files "$prefix" bin/tagcase share/man/man1/tagcase.1 include/tagcase/tagcase.hpp \
    include/tagcase/tagcase.h include/tagcase/config.h lib/libtagcase.a lib/libtagcase.so lib/libtagcase.so.1 \
    lib/cmake/tagcase/tagcaseConfig.cmake lib/cmake/tagcase/tagcaseConfigVersion.cmake \
    lib/cmake/tagcase/tagcase-shared-targets.cmake lib/cmake/tagcase/tagcase-static-targets.cmake \
    lib/pkgconfig/tagcase.pc share/doc/tagcase/LICENSE
  local library=$prefix/lib/libtagcase.so.1
  local soname
  soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == libtagcase.so.1 ]] || fail "the shared library's SONAME is '$soname'"
  # The program of the build installed last, on the shared library, finds it
  # where it was installed.
  needs_shared "$prefix/bin/tagcase"
  cmp <("$prefix/bin/tagcase" <"$document") "$expected" || fail "the program on the shared library differs"

  step "CMake, find_package: the shared library by default, found through its SONAME link alone"
  build_cmake_consumer "$prefix" "$work/cmake-default"
  for program in consumer consumer-c consumer-cxx17 consumer-cxx17-features; do needs_shared "$work/cmake-default/$program"; done
  mv "$prefix/lib/libtagcase.so" "$work/namelink" # the development link goes away
  run_consumers "$work/cmake-default"
  mv "$work/namelink" "$prefix/lib/libtagcase.so"

  step "CMake, find_package: the static library, asked for as a component or with TAGCASE_SHARED_LIBS=OFF"
  build_cmake_consumer "$prefix" "$work/cmake-static" -DTAGCASE_KIND=static
  build_cmake_consumer "$prefix" "$work/cmake-static-variable" -DTAGCASE_SHARED_LIBS=OFF
  for program in consumer consumer-c consumer-cxx17 consumer-cxx17-features; do
    has_copy "$work/cmake-static/$program"
    has_copy "$work/cmake-static-variable/$program"
  done
  run_consumers "$work/cmake-static"

  step "CMake, find_package: the consumers built by Clang, on either kind"
  build_cmake_consumer "$prefix" "$work/cmake-clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  build_cmake_consumer "$prefix" "$work/cmake-clang-static" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTAGCASE_KIND=static
  for program in consumer consumer-c consumer-cxx17 consumer-cxx17-features; do
    needs_shared "$work/cmake-clang/$program"
    has_copy "$work/cmake-clang-static/$program"
  done
  run_consumers "$work/cmake-clang"
  run_consumers "$work/cmake-clang-static"
  if cmake -S "$here" -B "$work/cmake-missing" -Dtagcase_DIR="$work/shared-only/lib/cmake/tagcase" \
    -DTAGCASE_KIND=static >"$work/missing.log" 2>&1; then
    fail "a package without a static library offered one"
  fi

  step "CMake components: optional, unknown, and another kind in a subfolder"
  local said
  said=$(cmake -S "$here/components" -B "$work/components-optional" -DTAGCASE_CASE=optional \
    -Dtagcase_DIR="$work/shared-only/lib/cmake/tagcase" 2>&1) || fail "OPTIONAL_COMPONENTS static failed: $said"
  [[ $said == *"tagcase::tagcase is tagcase::tagcase_shared"* ]] || fail "OPTIONAL_COMPONENTS static chose: $said"
  if said=$(cmake -S "$here/components" -B "$work/components-unknown" -DTAGCASE_CASE=unknown \
    -Dtagcase_DIR="$prefix/lib/cmake/tagcase" 2>&1); then
    fail "COMPONENTS bogus was found"
  fi
  [[ $said == *'tagcase has no component "bogus"'* ]] || fail "COMPONENTS bogus said: $said"
  if said=$(cmake -S "$here/components" -B "$work/components-several-unknown" -DTAGCASE_CASE=several-unknown \
    -Dtagcase_DIR="$prefix/lib/cmake/tagcase" 2>&1); then
    fail "COMPONENTS bogus static other extra was found"
  fi
  [[ $said == *'tagcase has no components "bogus", "other" and "extra":'* ]] ||
    fail "COMPONENTS bogus static other extra said: $said"
  if said=$(cmake -S "$here/components" -B "$work/components-later" -DTAGCASE_CASE=later \
    -Dtagcase_DIR="$prefix/lib/cmake/tagcase" 2>&1); then
    fail "a subfolder's COMPONENTS static kept the parent's shared library"
  fi
  [[ $said == *"tagcase::tagcase is already tagcase::tagcase_shared"* ]] || fail "the subfolder's find_package said: $said"

  step "C alone: a CMake project that never enables C++, and cc with pkg-config, on either kind"
  CONSUMER_SOURCE=$here/c-only build_cmake_consumer "$prefix" "$work/c-only-shared"
  needs_shared "$work/c-only-shared/consumer-c"
  CONSUMER_SOURCE=$here/c-only build_cmake_consumer "$prefix" "$work/c-only-static" -DTAGCASE_KIND=static
  has_copy "$work/c-only-static/consumer-c"
  # shellcheck disable=SC2046 # pkg-config's flags are words
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/consumer.c" \
    $(PKG_CONFIG_PATH=$work/static-only/lib/pkgconfig pkg-config --cflags --libs tagcase) -o "$work/c-pkg-config-static"
  has_copy "$work/c-pkg-config-static"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/consumer.c" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs tagcase) -o "$work/c-pkg-config-shared"
  needs_shared "$work/c-pkg-config-shared"
  for program in c-only-shared/consumer-c c-only-static/consumer-c c-pkg-config-static c-pkg-config-shared; do
    LD_LIBRARY_PATH=$prefix/lib "$work/$program" "$document" "$expected"
  done
  # The static library asks nothing of the C++ runtime.
  if nm -u "$work/static-only/lib/libtagcase.a" | grep -E '__cxa|__gxx|_ZNSt|_ZSt'; then
    fail "libtagcase.a needs the C++ runtime (above)"
  fi

  step "exports: the interface, each symbol in the version node of the release that added it"
  # Exactly the list in exports.txt (64-bit names): a new export, or one in
  # an old node, fails here until the list says where it belongs.
  local exported
  exported=$(nm -D --defined-only --with-symbol-versions -C "$library" | awk '{ $1 = $2 = ""; sub(/^ +/, ""); print }' |
    LC_ALL=C sort)
  sed 's/^/   /' <<<"$exported"
  if [[ $(getconf LONG_BIT) == 64 ]]; then
    diff <(LC_ALL=C sort "$here/exports.txt") - <<<"$exported" ||
      fail "libtagcase.so.1's exports differ from tests/consumers/exports.txt (above: - listed, + exported)"
  fi

  step "ABI: nothing of an earlier release removed or changed"
  local baseline current=$work/current.abi report status
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$prefix/include/tagcase" \
    "$shared_build/lib/libtagcase.so.1" >"$current"
  for baseline in "$here"/../abi/*-x86_64.abi; do
    [[ $(uname -m) == x86_64 ]] || break
    status=0
    report=$(abidiff "$baseline" "$current") || status=$?
    sed 's/^/   /' <<<"$report"
    # Status 0: no change at all; otherwise only added functions may show.
    if ((status != 0)) && { ((status & 8)) ||
      ! grep -q '^Functions changes summary: 0 Removed, 0 Changed' <<<"$report" ||
      ! grep -q '^Variables changes summary: 0 Removed, 0 Changed' <<<"$report"; }; then
      fail "the ABI differs from ${baseline##*/} by more than additions (status $status, above)"
    fi
    if [[ -z $report ]]; then
      echo "   against ${baseline##*/}: the same"
    else
      echo "   against ${baseline##*/}: additions only"
    fi
  done

  step "a program built against 1.2.0 runs with this library"
  git -C "$source" cat-file -e "$release_1_2_0^{commit}" ||
    fail "1.2.0's commit is not in $source's history: run the check in a full clone"
  mkdir -p "$work/1.2.0"
  git -C "$source" archive "$release_1_2_0" | tar -x -C "$work/1.2.0"
  build_library "$work/1.2.0" "$work/1.2.0-build" -DBUILD_SHARED_LIBS=ON -DTAGCASE_BUILD_PROGRAM=OFF
  install_in_order "$work/1.2.0-prefix" "$work/1.2.0-build"
  c++ -std=c++20 -I"$work/1.2.0-prefix/include" "$here/old_program.cpp" -L"$work/1.2.0-prefix/lib" -ltagcase \
    -o "$work/old-program"
  LD_LIBRARY_PATH=$work/1.2.0-prefix/lib "$work/old-program" 1.2.0
  LD_LIBRARY_PATH=$prefix/lib "$work/old-program" "$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")"

  step "a program built against this library, refused at load by an older one"
  mkdir -p "$work/older"
  printf 'TAGCASE_1.2 { global: tagcase_*; local: *; };\n' >"$work/older/symbols.map"
  cc -shared -fPIC -Wl,-soname,libtagcase.so.1 -Wl,--version-script="$work/older/symbols.map" \
    "$here/older_library.c" -o "$work/older/libtagcase.so.1"
  readelf -V "$work/cmake-default/consumer-c" | grep 'Name: TAGCASE_1.3' >/dev/null ||
    fail "the C consumer does not ask for TAGCASE_1.3"
  local refusal
  if refusal=$(LD_LIBRARY_PATH=$work/older "$work/cmake-default/consumer-c" "$document" "$expected" 2>&1); then
    fail "the older library ran a program that needs TAGCASE_1.3"
  fi
  [[ $refusal == *"version \`TAGCASE_1.3' not found"* ]] || fail "the older library said: $refusal"
  echo "   $refusal"
  # The real 1.2.0 had no version nodes: the loader can only warn, and the
  # program stops at its first call of what 1.2.0 lacks (with lazy binding
  # mid-run, with BIND_NOW at load), status 127.
  local bind_now status
  for bind_now in "" 1; do
    status=0
    refusal=$(LD_BIND_NOW=$bind_now LD_LIBRARY_PATH=$work/1.2.0-prefix/lib "$work/cmake-default/consumer-c" \
      "$document" "$expected" 2>&1) || status=$?
    [[ $status == 127 && $refusal == *"no version information available"* && $refusal == *"symbol lookup error"* ]] ||
      fail "on the real 1.2.0 (LD_BIND_NOW=$bind_now), status $status: $refusal"
    echo "   with 1.2.0${bind_now:+ and LD_BIND_NOW}: status $status, $(grep -o 'symbol lookup error.*' <<<"$refusal")"
  done

  step "plug-ins with a static copy of another version, in a host that has the shared library"
  # A copy of the sources that calls itself 1.3.99.
  local other=$work/other-version
  mkdir -p "$other/source"
  tar -C "$source" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$other/source" -xf -
  sed -i 's/^project(tagcase VERSION [0-9.]*/project(tagcase VERSION 1.3.99/' "$other/source/CMakeLists.txt"
  sed -i '0,/^## [0-9.]* /s//## 1.3.99 /' "$other/source/CHANGELOG.md"
  sed -i 's/^  "version": "[0-9.]*",$/  "version": "1.3.99",/' "$other/source/js/package.json"
  build_library "$other/source" "$other/build" -DTAGCASE_BUILD_PROGRAM=OFF
  install_in_order "$other/prefix" "$other/build"
  # By GCC and by Clang, which emit different inline members at -O0.
  build_cmake_consumer "$other/prefix" "$other/plugins-gcc" -DTAGCASE_KIND=static
  build_cmake_consumer "$other/prefix" "$other/plugins-clang" -DTAGCASE_KIND=static -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++
  cc -std=c99 -Wall -Wextra -pedantic -Werror -I"$prefix/include" "$here/plugin_host.c" -L"$prefix/lib" \
    -Wl,-rpath,"$prefix/lib" -ltagcase -ldl -o "$work/plugin-host"
  local plugins
  for plugins in "$other/plugins-gcc" "$other/plugins-clang"; do
    for plugin in libplugin.so libplugin-c.so libplugin-O0.so; do
      if nm -D --defined-only -C "$plugins/$plugin" | grep -i tagcase; then
        fail "${plugins##*/}/$plugin exports the library it links (above)"
      fi
    done
    "$work/plugin-host" "$plugins/libplugin.so" plugin_library_version 1.3.99
    "$work/plugin-host" "$plugins/libplugin-O0.so" plugin_library_version 1.3.99
    "$work/plugin-host" "$plugins/libplugin-c.so" plugin_c_library_version 1.3.99
  done

  step "Makefile with pkg-config, in C++23: the shared library"
  mkdir -p "$work/make"
  PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -C "$work/make" -f "$here/Makefile"
  needs_shared "$work/make/consumer"
  LD_LIBRARY_PATH=$prefix/lib "$work/make/consumer" "$document" "$expected"

  step "Meson, dependency('tagcase'), in C++23 and C99: the shared library, and a static-only install"
  PKG_CONFIG_PATH=$prefix/lib/pkgconfig meson setup "$work/meson" "$here" >/dev/null
  meson compile -C "$work/meson" >/dev/null || meson compile -C "$work/meson"
  PKG_CONFIG_PATH=$work/static-only/lib/pkgconfig meson setup "$work/meson-static" "$here" >/dev/null
  meson compile -C "$work/meson-static" >/dev/null || meson compile -C "$work/meson-static"
  for program in consumer consumer-c; do
    needs_shared "$work/meson/$program"
    has_copy "$work/meson-static/$program"
    LD_LIBRARY_PATH=$prefix/lib "$work/meson/$program" "$document" "$expected"
    "$work/meson-static/$program" "$document" "$expected"
  done

  step "C99 with pkg-config --static, linked fully static"
  # shellcheck disable=SC2046 # pkg-config's flags are words
  cc -std=c99 -Wall -Wextra -pedantic -Werror -static "$here/consumer.c" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs --static tagcase) -o "$work/consumer-c99"
  ! readelf -d "$work/consumer-c99" | grep NEEDED >/dev/null || fail "the fully static C program loads libraries"
  "$work/consumer-c99" "$document" "$expected"

  if [[ $(uname -m) == x86_64 ]]; then
    distribution_flags "$source" "$work/distributions"
  fi
  snapshot_packages "$source" "$work/snapshot"

  step "C++ without exceptions, gcc and clang, on the shared and the static library"
  for compiler in g++ clang++; do
    "$compiler" -std=c++20 -fno-exceptions -Wall -Wextra -Werror -I"$prefix/include" "$here/no_exceptions.cpp" \
      -L"$prefix/lib" -Wl,-rpath,"$prefix/lib" -ltagcase -o "$work/no-exceptions-$compiler"
    needs_shared "$work/no-exceptions-$compiler"
    "$work/no-exceptions-$compiler" "$document" "$expected"
    "$compiler" -std=c++20 -fno-exceptions -Wall -Wextra -Werror -I"$prefix/include" "$here/no_exceptions.cpp" \
      "$prefix/lib/libtagcase.a" -o "$work/no-exceptions-$compiler-static"
    has_copy "$work/no-exceptions-$compiler-static"
    "$work/no-exceptions-$compiler-static" "$document" "$expected"
  done

  step "the C header in C89"
  for compiler in clang gcc; do
    "$compiler" -std=c89 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$here/c89.c"
  done
  # A literal NULL for the state warns, in C and C++, with GCC and Clang.
  local warned call
  for compiler in gcc clang g++ clang++; do
    for call in 'tagcase_reset(NULL)' 'tagcase_convert(NULL, text, 0)' 'tagcase_convert_copy(NULL, text, text, 0)' \
      'tagcase_advance(NULL, text, 0)'; do
      if warned=$(printf '#include <tagcase/tagcase.h>\nvoid call(char *text) { (void)text; %s; }\n' "$call" |
        "$compiler" -x "$([[ $compiler == *++ ]] && echo c++ || echo c)" -Wall -Werror -fsyntax-only \
          -I"$prefix/include" - 2>&1); then
        fail "$compiler took $call without a warning"
      fi
      [[ $warned == *nonnull* ]] || fail "$compiler said of $call: $warned"
    done
  done
  # A program that defines bool itself, as C89 programs do, keeps it.
  printf 'typedef int bool;\n#include <tagcase/tagcase.h>\nbool b = 2;\n' |
    cc -std=c99 -Werror -fsyntax-only -I"$prefix/include" -x c -

  step "Python, ctypes"
  python3 "$here/consumer.py" "$library" "$document" "$expected"

  step "a configure that names no build type builds Release"
  cmake -S "$source" -B "$work/no-build-type" -G Ninja -DTAGCASE_BUILD_TESTS=OFF -DTAGCASE_BUILD_BENCHMARKS=OFF \
    >/dev/null
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/no-build-type/CMakeCache.txt" ||
    fail "a configure without CMAKE_BUILD_TYPE chose $(grep '^CMAKE_BUILD_TYPE:' "$work/no-build-type/CMakeCache.txt")"

  step "C++17: one clear error"
  local errors
  if errors=$(printf '#include <tagcase/tagcase.hpp>\n' |
    c++ -std=c++17 -fsyntax-only -x c++ -I"$prefix/include" - 2>&1); then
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
  local prefix=$work/prefix compiler
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER \(.*\))$/\1/p' "$toolchain")
  imports() { objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' '; }
  imports_dll() { # imports_dll PROGRAM yes|no
    local found=no
    [[ $(imports "$1") != *libtagcase-1.dll* ]] || found=yes
    [[ $found == "$2" ]] || fail "$1 imports: $(imports "$1")"
  }

  step "static and shared in one prefix, installed in either order"
  build_library "$source" "$work/shared-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_SHARED_LIBS=ON
  build_library "$source" "$work/static-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  install_in_order "$prefix" "$work/static-build" "$work/shared-build"
  install_in_order "$work/shared-first" "$work/shared-build" "$work/static-build"
  same_prefixes "$prefix" "$work/shared-first" tagcase.exe
  expect_files "$prefix" bin/libtagcase-1.dll bin/tagcase.exe lib/libtagcase.dll.a lib/libtagcase.a \
    share/doc/tagcase/LICENSE
  if objdump -p "$prefix/bin/libtagcase-1.dll" | grep -i 'detail'; then
    fail "libtagcase-1.dll exports its insides (above)"
  fi
  # 1.2's throwing convert, kept in libtagcase.so.1 for programs built
  # against 1.2, has no place in a DLL that no 1.2 program loads.
  if objdump -p "$prefix/bin/libtagcase-1.dll" | grep -E '_ZN7tagcase9Converter7convertESt4spanIKc'; then
    fail "libtagcase-1.dll exports 1.2's throwing convert (above)"
  fi

  step "CMake, find_package: the DLL by default, run under Wine"
  build_cmake_consumer "$prefix" "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  cp "$prefix/bin/libtagcase-1.dll" "$work/consumer/"
  for program in consumer consumer-c consumer-cxx17 consumer-cxx17-features; do
    imports_dll "$work/consumer/$program.exe" yes
    "${runner[@]}" "$work/consumer/$program.exe" "$document" "$expected"
  done
  # The installed program, from the build installed last, beside the DLL.
  imports_dll "$prefix/bin/tagcase.exe" yes
  cmp <("${runner[@]}" "$prefix/bin/tagcase.exe" <"$document") "$expected" ||
    fail "the program on the DLL differs"

  step "CMake, find_package COMPONENTS static, and a plain -static link: the static library"
  build_cmake_consumer "$prefix" "$work/consumer-static" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAGCASE_KIND=static
  "$compiler" -std=c++20 -static -I"$prefix/include" "$here/consumer.cpp" -L"$prefix/lib" -ltagcase \
    -o "$work/plain-static.exe"
  for program in consumer-static/consumer.exe consumer-static/consumer-c.exe plain-static.exe; do
    imports_dll "$work/$program" no
    "${runner[@]}" "$work/$program" "$document" "$expected"
  done

  step "a DLL with the static library inside, exporting by ld's auto-export: its own function only, under Wine"
  # Through CMake's package, and linked by hand as docs/library.md says.
  local c_compiler version exports dll
  c_compiler=$(sed -n 's/^set(CMAKE_C_COMPILER \(.*\))$/\1/p' "$toolchain")
  version=$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
  "$c_compiler" -shared -static -I"$prefix/include" "$here/plugin.c" "$prefix/lib/libtagcase.a" \
    -Wl,--exclude-libs,libtagcase.a -o "$work/consumer-static/plain-plugin.dll"
  for dll in libplugin-c.dll plain-plugin.dll; do
    exports=$(objdump -p "$work/consumer-static/$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^\s*\[ *[0-9]*\] //p' | tr '\n' ' ')
    [[ $exports == "plugin_c_library_version " ]] || fail "$dll exports: $exports"
    "${runner[@]}" "$work/consumer-static/dll-host.exe" "$work/consumer-static/$dll" plugin_c_library_version "$version"
  done
}

mode=${1:-}
shift || true
case $mode in
  linux) linux "$@" ;;
  windows) windows "$@" ;;
  *) fail "usage: check.sh linux|windows ..." ;;
esac
echo "check.sh: all consumers passed"
