#!/usr/bin/env bash
# Makes every artifact of this version in dist/, from the committed tree:
#   tagcase-VERSION.tar.gz                 the source
#   tagcase-VERSION-TARGET-linux.tar.gz    static programs (x86_64, aarch64, i686)
#   tagcase_VERSION_ARCH.deb               Debian packages (amd64, arm64, i386)
#   libtagcase1_VERSION_ARCH.deb           the shared library, for the same
#   libtagcase-dev_VERSION_ARCH.deb        and its development files
#   tagcase-VERSION-windows-ARCH.zip       Windows programs (x64, x86)
#   SHA256SUMS                             for `sha256sum -c`
# Every time in them is the last commit's (SOURCE_DATE_EPOCH), so that the
# same commit gives the same bytes wherever and whenever it is built.
# Refuses, writing nothing, when the tree has uncommitted changes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if [[ -n $(git status --porcelain) ]]; then
  git status --short >&2
  echo "release.sh: the tree has uncommitted changes (above): commit or stash them; nothing was written" >&2
  exit 1
fi

install_missing cmake ninja-build g++ dpkg-dev python3 zip g++-aarch64-linux-gnu g++-i686-linux-gnu \
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
# dpkg-shlibdeps reads the dependencies of the ARM64 and i386 programs from
# those architectures' own libraries.
add_architectures arm64 i386
install_missing libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 libc6:i386 libstdc++6:i386 libgcc-s1:i386

version=$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || {
  echo "release.sh: no version in CMakeLists.txt's project()" >&2
  exit 1
}
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# zip records local times: make them UTC. Sorting and messages in C.
export TZ=UTC LC_ALL=C
# CPack gives the .deb's folders and members the modes the umask allows:
# the same umask for every build. (The archives' modes are set one by one.)
umask 022

dist=dist
work=build/release-artifacts
rm -rf "$dist" "$work"
mkdir -p "$dist" "$work/stage"

# Builds the library and program for one target into $work/NAME.
build() { # build NAME TOOLCHAIN|- [CMAKE_OPTION...]
  local name=$1 toolchain=$2
  shift 2
  local options=(-DCMAKE_BUILD_TYPE=Release -DTAGCASE_BUILD_TESTS=OFF -DTAGCASE_BUILD_BENCHMARKS=OFF
    -DTAGCASE_WERROR=ON)
  [[ $toolchain == - ]] || options+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake")
  echo "release.sh: building $name"
  cmake -S . -B "$work/$name" -G Ninja "${options[@]}" "$@" >/dev/null
  cmake --build "$work/$name" -- --quiet
}

# Gives every file and folder under DIRECTORY the release's time and plain
# permissions, whatever the umask of the checkout and the build.
normalize() { # normalize DIRECTORY
  find "$1" -type d -exec chmod 755 {} +
  find "$1" -type f -exec chmod 644 {} +
  find "$1" -type f -name tagcase -exec chmod 755 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# Packs the folder NAME under $work/stage into ARCHIVE (.tar.gz or .zip):
# members sorted, owned by root, stamped with the release's time.
pack() { # pack NAME ARCHIVE
  local name=$1 archive=$PWD/$2
  normalize "$work/stage/$name"
  if [[ $archive == *.zip ]]; then
    (cd "$work/stage" && find "$name" -type f | sort | zip -X -D -9 -q "$archive" -@)
  else
    tar -C "$work/stage" --sort=name --owner=0 --group=0 --numeric-owner --format=gnu \
      --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name" | gzip -9n >"$archive"
  fi
}

# The folder of a binary archive: the program, stripped, with the documents
# and the notices for the runtime code linked into it.
stage_program() { # stage_program BUILD FOLDER PROGRAM STRIP [TEXT_SUFFIX]
  local build=$work/$1 folder=$work/stage/$2 program=$3 strip=$4 suffix=${5:-}
  mkdir -p "$folder"
  "$strip" --strip-all --remove-section=.comment -o "$folder/$program" "$build/$program"
  cp README.md CHANGELOG.md "$folder/"
  cp LICENSE "$folder/LICENSE$suffix"
  python3 scripts/notices.py "$build/tagcase.map" --source-archive "tagcase-$version.tar.gz" \
    >"$folder/NOTICES$suffix"
}

echo "release.sh: tagcase $version, times from the last commit ($(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ))"
git archive --format=tar --prefix="tagcase-$version/" HEAD | gzip -9n >"$dist/tagcase-$version.tar.gz"

# Linux: a static program in an archive, and Debian packages of the program
# and the library, per target.
while read -r target toolchain deb_architecture triplet strip; do
  folder=tagcase-$version-$target-linux
  build "static-$target" "$toolchain" -DTAGCASE_STATIC_PROGRAM=ON
  stage_program "static-$target" "$folder" tagcase "$strip"
  cp "$work/static-$target/tagcase.1" "$work/stage/$folder/"
  pack "$folder" "$dist/$folder.tar.gz"

  debian_layout=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$triplet)
  build "deb-$target" "$toolchain" "${debian_layout[@]}"
  (cd "$work/deb-$target" && DEB_HOST_ARCH=$deb_architecture cpack -G DEB >/dev/null)
  mv "$work/deb-$target/tagcase_${version}_$deb_architecture.deb" "$dist/"
  build "shared-$target" "$toolchain" "${debian_layout[@]}" -DBUILD_SHARED_LIBS=ON -DTAGCASE_BUILD_PROGRAM=OFF
  scripts/debian_library.sh "$work/shared-$target" "$work/deb-$target" "$deb_architecture" "$triplet" "$strip" "$dist"
done <<'EOF'
x86_64 - amd64 x86_64-linux-gnu strip
aarch64 linux-arm64 arm64 aarch64-linux-gnu aarch64-linux-gnu-strip
i686 linux-x86 i386 i386-linux-gnu i686-linux-gnu-strip
EOF

# Windows: the program in a zip, with Windows' line of file names.
while read -r architecture toolchain strip; do
  folder=tagcase-$version-windows-$architecture
  build "windows-$architecture" "$toolchain"
  stage_program "windows-$architecture" "$folder" tagcase.exe "$strip" .txt
  pack "$folder" "$dist/$folder.zip"
done <<'EOF'
x64 windows-x64 x86_64-w64-mingw32-strip
x86 windows-x86 i686-w64-mingw32-strip
EOF

(cd "$dist" && sha256sum -- *.tar.gz *.deb *.zip >SHA256SUMS)
echo "release.sh: written to $dist/:"
(cd "$dist" && ls -l --time-style=+ -- *)
