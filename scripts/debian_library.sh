#!/usr/bin/env bash
# Makes the library's Debian packages for one architecture, as a Debian
# maintainer would lay them out:
#   libtagcase1     the shared library (libtagcase.so.1), with a symbols
#                   file made from its symbol versions, and shlibs
#   libtagcase-dev  the headers, the static library, the link libtagcase.so,
#                   the CMake package and tagcase.pc
# from a shared and a static build configured for prefix /usr and libdir
# lib/TRIPLET, whose static build also made the program's package (its
# copyright and changelog are reused). Times come from SOURCE_DATE_EPOCH.
# Usage: debian_library.sh SHARED_BUILD STATIC_BUILD ARCHITECTURE TRIPLET STRIP OUTPUT_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"

shared_build=$1 static_build=$2 architecture=$3 triplet=$4 strip=$5 output=$6
: "${SOURCE_DATE_EPOCH:?debian_library.sh needs SOURCE_DATE_EPOCH}"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$static_build/CMakeCache.txt"; }
version=$(cached CMAKE_PROJECT_VERSION)      # the library's, in its file names
package_version=$(cached TAGCASE_PACKAGE_VERSION) # a snapshot's, or nothing
package_version=${package_version:-$version}
maintainer=$(cached TAGCASE_MAINTAINER)
libdir=usr/lib/$triplet
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# install_component BUILD COMPONENT ROOT
install_component() {
  DESTDIR=$2 cmake --install "$1" --prefix /usr --component "$3" >/dev/null
}
runtime=$work/libtagcase1
development=$work/libtagcase-dev
install_component "$shared_build" "$runtime" runtime
install_component "$shared_build" "$development" development
install_component "$static_build" "$development" development
# The licence is in each package's copyright file instead.
rm -r "$development/usr/share/doc/tagcase"
# A distribution's .pc file names its prefix: pkg-config then recognises
# -I/usr/include and -L/usr/lib/TRIPLET as system paths and drops them,
# which it cannot do with the relocatable ${pcfiledir}/../../.. form.
sed -i 's|^prefix=.*|prefix=/usr|' "$development/$libdir/pkgconfig/tagcase.pc"
[[ -f $runtime/$libdir/libtagcase.so.$version && -L $development/$libdir/libtagcase.so &&
  -f $development/$libdir/libtagcase.a ]] || {
  echo "debian_library.sh: the builds did not install into $libdir" >&2
  exit 1
}
# Stripped as dh_strip strips them.
"$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$runtime/$libdir/libtagcase.so.$version"
"$strip" --remove-section=.comment --remove-section=.note --strip-debug --enable-deterministic-archives \
  "$development/$libdir/libtagcase.a"

# The symbols file: every symbol the library exports, with the release that
# added its version node (TAGCASE_1.3: 1.3.0), from which Debian's tools
# compute the least version a program needs. A snapshot before that release
# (1.4.0~dev.76+ga68522a has TAGCASE_1.4) gives its own version instead: a
# program built against it must depend on a version the snapshot satisfies.
library=$runtime/$libdir/libtagcase.so.$version
mkdir -p "$runtime/DEBIAN" "$development/DEBIAN"
# "name@@NODE", and the nodes themselves as "NODE", each with its release.
symbols=$("${strip%strip}nm" -D --defined-only --with-symbol-versions "$library" | awk '
    { split($3, part, "@@"); node = (2 in part) ? part[2] : part[1]; release = node
      if (sub(/^TAGCASE_/, "", release) != 1) { print "unversioned symbol: " $3 > "/dev/stderr"; exit 1 }
      printf "%s@%s %s.0\n", part[1], node, release }' | LC_ALL=C sort)
{
  echo "libtagcase.so.1 libtagcase1 #MINVER#"
  echo "* Build-Depends-Package: libtagcase-dev"
  while read -r symbol release; do
    dpkg --compare-versions "$release" le "$package_version" || release=$package_version
    echo " $symbol $release"
  done <<<"$symbols"
} >"$runtime/DEBIAN/symbols"
echo "libtagcase 1 libtagcase1 (>= $package_version)" >"$runtime/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$runtime/DEBIAN/triggers"

# What the shared library needs, as dpkg-shlibdeps reads it from the
# architecture's own libraries.
mkdir -p "$work/shlibdeps/debian"
printf 'Source: tagcase\n\nPackage: libtagcase1\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
depends=$(cd "$work/shlibdeps" && DEB_HOST_ARCH=$architecture dpkg-shlibdeps -O \
  "$runtime/$libdir/libtagcase.so.$version" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || {
  echo "debian_library.sh: dpkg-shlibdeps found no dependencies for $architecture" >&2
  exit 1
}

for package in libtagcase1 libtagcase-dev; do
  root=$work/$package
  mkdir -p "$root/usr/share/doc/$package"
  cp "$static_build/deb/copyright" "$static_build/deb/changelog.gz" "$root/usr/share/doc/$package/"
  find "$root" -type d -exec chmod 755 {} +
  find "$root" -type f -exec chmod 644 {} +
  (cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  chmod 644 "$root"/DEBIAN/*
done

common_fields="Source: tagcase
Version: $package_version
Architecture: $architecture
Maintainer: $maintainer
Priority: optional
Multi-Arch: same"
cat >"$runtime/DEBIAN/control" <<EOF
Package: libtagcase1
$common_fields
Section: libs
Installed-Size: $(installed_size "$runtime")
Depends: $depends
Description: raise the letters inside markup tags to upper case - library
 tagcase turns a-z into A-Z inside markup tags such as those of HTML, and
 outside double-quoted values, leaving every other byte as it is. Its
 library converts buffers in place or into others, in pieces split
 anywhere, on the fastest kernel the processor supports.
 .
 This package holds the shared library.
EOF
cat >"$development/DEBIAN/control" <<EOF
Package: libtagcase-dev
$common_fields
Section: libdevel
Installed-Size: $(installed_size "$development")
Depends: libtagcase1 (= $package_version)
Description: raise the letters inside markup tags to upper case - development files
 tagcase turns a-z into A-Z inside markup tags such as those of HTML, and
 outside double-quoted values, leaving every other byte as it is. Its
 library converts buffers in place or into others, in pieces split
 anywhere, on the fastest kernel the processor supports.
 .
 This package holds the C and C++ headers, the static library, the CMake
 package and the pkg-config file.
EOF

mkdir -p "$output"
for package in libtagcase1 libtagcase-dev; do
  find "$work/$package" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$work/$package" \
    "$output/${package}_${package_version}_$architecture.deb" >/dev/null
done
