#!/usr/bin/env bash
# Makes every artifact of this version in dist/, from the committed tree:
#   tagcase-VERSION.tar.gz                 the source, also the Python sdist
#   tagcase-PYVERSION-cp311-cp311-...whl   the Python package's wheels for
#   tagcase-PYVERSION-cp311-abi3-...whl    CPython 3.11 and for 3.11 and
#                                          later (stable ABI), x86_64 and
#                                          aarch64 (manylinux2014)
#   tagcase-VERSION-TARGET-linux.tar.gz    static programs (x86_64, aarch64, i686)
#   tagcase_VERSION_ARCH.deb               Debian packages (amd64, arm64, i386)
#   libtagcase1_VERSION_ARCH.deb           the shared library, for the same
#   libtagcase-dev_VERSION_ARCH.deb        and its development files
#   tagcase-VERSION-windows-ARCH.zip       Windows programs (x64, x86)
#   tagcase-VERSION.tgz                    the npm package (WebAssembly)
#   tagcase-VERSION.html                   the page, which converts in a browser
#   glibc-source_GLIBC_all.deb             the source of the C library inside
#                                          the static programs
#   SHA256SUMS                             for `sha256sum -c`
#   SHA256SUMS.asc                         its OpenPGP signature, when
#                                          TAGCASE_SIGNING_KEY names a key
# VERSION is the project's version when the commit is tagged vVERSION (an
# annotated tag), and a snapshot's, such as 1.4.0~dev.120+g1a2b3c4, otherwise.
# Every time in them is the last commit's (SOURCE_DATE_EPOCH), so that the
# same commit gives the same bytes wherever and whenever it is built.
# Refuses, writing nothing, when the tree has uncommitted changes.
#
# It installs what it needs with apt-get (as root, or through sudo) and adds
# the arm64 and i386 architectures to dpkg, for those targets' libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if ! git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  echo "release.sh: $PWD is not a git checkout: releases are made from a clone of the repository, not from a source archive" >&2
  exit 1
fi
# The checkout must be tagcase's own: the source unpacked and committed into
# another project's repository would record that project's commit as ours.
if [[ $(git rev-parse --show-toplevel) != "$(pwd -P)" ]]; then
  echo "release.sh: $PWD is inside the git repository at $(git rev-parse --show-toplevel), not at the root of" \
    "tagcase's own: releases are made from a clone of tagcase's repository; nothing was written" >&2
  exit 1
fi
if [[ -n $(git status --porcelain) ]]; then
  git status --short >&2
  echo "release.sh: the tree has uncommitted changes (above): commit or stash them; nothing was written" >&2
  exit 1
fi
# A shallow clone (many CI systems clone with --depth 1) counts only the
# commits it holds: its snapshot would sort below those made before it, and
# the same commit would not give the same bytes.
if [[ $(git rev-parse --is-shallow-repository) == true ]]; then
  echo "release.sh: this clone is shallow, and the versions count the commits of the whole history: run" \
    "\`git fetch --unshallow\` (or clone without --depth) and try again; nothing was written" >&2
  exit 1
fi

if [[ -z ${DEBEMAIL:-} ]]; then
  echo "release.sh: DEBEMAIL is not set: the .debs and their changelogs name the project's placeholder" \
    "maintainer; set DEBFULLNAME and DEBEMAIL to name yourself" >&2
fi

install_missing cmake ninja-build g++ dpkg-dev python3 python3-dev python3-setuptools python3-wheel python3-build zip g++-aarch64-linux-gnu g++-i686-linux-gnu \
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 gnupg \
  clang lld wasi-libc libc++-dev-wasm32
command -v npm >/dev/null || install_missing nodejs npm
# dpkg-shlibdeps reads the dependencies of the ARM64 and i386 programs from
# those architectures' own libraries.
add_architectures arm64 i386
install_missing libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 libc6:i386 libstdc++6:i386 libgcc-s1:i386
# The ARM64 wheels build against Debian's arm64 Python; the abi3 wheels are
# checked against the stable ABI's list, in its test suite.
install_missing libpython3.11-dev:arm64 libpython3.11-testsuite
# The static programs link each architecture's own C library, the one whose
# source Debian publishes as glibc-source (the cross compilers' copies come
# from a source package that only repackages them).
install_missing libc6-dev:arm64 libc6-dev:i386

project_version=$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $project_version ]] || {
  echo "release.sh: no version in CMakeLists.txt's project()" >&2
  exit 1
}
commit=$(git rev-parse HEAD)
# A release is the commit its annotated tag names; anything else is a
# snapshot, whose version sorts below the release it leads to and above the
# snapshots before it, as dpkg and npm compare versions: the commit count
# after "~dev." (npm: "-dev."), then the commit. Past the release's tag (and
# before the project's version moves on) it leads to the next patch release.
tag=v$project_version
count=$(git rev-list --count HEAD)
if [[ $(git cat-file -t "refs/tags/$tag" 2>/dev/null) == tag && $(git rev-parse "$tag^{commit}") == "$commit" ]]; then
  version=$project_version
else
  base=$project_version
  if [[ $(git cat-file -t "refs/tags/$tag" 2>/dev/null) == tag ]] && git merge-base --is-ancestor "$tag" HEAD; then
    base=${project_version%.*}.$((${project_version##*.} + 1))
  fi
  version=$base~dev.$count+g$(git rev-parse --short=7 HEAD)
fi
package_version="" # the project's, for a release
[[ $version == "$project_version" ]] || package_version=$version
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# zip records local times: make them UTC. Sorting and messages in C.
export TZ=UTC LC_ALL=C
# The same umask for every build; the archives' and packages' modes are set
# one by one anyway.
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
    -DTAGCASE_WERROR=ON -DTAGCASE_PACKAGE_VERSION="$package_version" -DTAGCASE_BUILD_NUMBER="$count")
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
  find "$1" -type f \( -name tagcase -o -name tagcase.exe \) -exec chmod 755 {} +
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

# The source of the C library linked into the static programs, into
# DIRECTORY: Debian's glibc-source package of the glibc version named (the
# GNU release's tarball, with Debian's patches and build rules), as apt
# fetches and checks it. Kept in a cache for the next release.
fetch_glibc_source() { # fetch_glibc_source VERSION DIRECTORY
  local wanted=$1 directory=$2 cache=$HOME/.cache/tagcase/glibc-source
  local package=glibc-source_${wanted#*:}_all.deb
  if [[ ! -f $cache/$package ]]; then
    mkdir -p "$cache"
    (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "glibc-source=$wanted" >/dev/null)
  fi
  cp "$cache/$package" "$directory/"
}

# The folder of a binary archive: the program, stripped, with the user's
# README, the changelog, the licence and the notices for the runtime code
# linked into it. The Windows folder has .txt files with CR LF line ends.
stage_program() { # stage_program BUILD FOLDER PROGRAM STRIP linux|windows
  local build=$work/$1 folder=$work/stage/$2 program=$3 strip=$4 system=$5
  mkdir -p "$folder"
  # No time stamp in a Windows program's header (a zero SOURCE_DATE_EPOCH is
  # what strip writes there); nothing to stamp in an ELF one.
  SOURCE_DATE_EPOCH=0 "$strip" --strip-all --remove-section=.comment -o "$folder/$program" "$build/$program"
  sed -e "s/@VERSION@/$version/g" -e "s/@COMMIT@/$commit/g" -e "s/@ARCHIVE@/$2/g" \
    "docs/README.$system.txt" >"$folder/README"
  cp CHANGELOG.md "$folder/CHANGELOG.md"
  cp LICENSE "$folder/LICENSE"
  python3 scripts/notices.py "$build/tagcase.map" --source-archive "tagcase-$version.tar.gz" \
    --glibc-source "$dist" >"$folder/NOTICES"
  if [[ $system == windows ]]; then
    local text
    for text in README CHANGELOG.md LICENSE NOTICES; do
      sed 's/$/\r/' "$folder/$text" >"$folder/${text%.md}.txt"
      rm "$folder/$text"
    done
  fi
}

# Sets a .deb's Installed-Size from its files, as dpkg-gencontrol counts it,
# instead of the disk blocks that CPack counts (which differ between file
# systems).
set_installed_size() { # set_installed_size DEB
  local deb=$1 tree=$work/repack
  rm -rf "$tree"
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Installed-Size: .*/Installed-Size: $(installed_size "$tree")/" "$tree/DEBIAN/control"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
}

echo "release.sh: tagcase $version from $commit, times from it ($(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ))"
# The source archive, which is also the Python package's sdist, and the
# wheels built from it.
TAGCASE_PACKAGE_VERSION=$package_version scripts/python_dist.sh --arm64 "$work/python"
mv "$work/python/tagcase-$version.tar.gz" "$work"/python/tagcase-*.whl "$dist/"

# Linux: a static program in an archive, and Debian packages of the program
# and the library, per target.
while read -r target toolchain deb_architecture triplet strip; do
  folder=tagcase-$version-$target-linux
  build "static-$target" "$toolchain" -DTAGCASE_STATIC_PROGRAM=ON \
    "-DCMAKE_EXE_LINKER_FLAGS=-B/usr/lib/$triplet/ -L/usr/lib/$triplet"
  fetch_glibc_source "$(python3 scripts/notices.py "$work/static-$target/tagcase.map" --glibc-version)" "$dist"
  stage_program "static-$target" "$folder" tagcase "$strip" linux
  cp "$work/static-$target/tagcase.1" "$work/stage/$folder/"
  pack "$folder" "$dist/$folder.tar.gz"

  debian_layout=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$triplet)
  build "deb-$target" "$toolchain" "${debian_layout[@]}"
  (cd "$work/deb-$target" && DEB_HOST_ARCH=$deb_architecture cpack -G DEB >/dev/null)
  mv "$work/deb-$target/tagcase_${version}_$deb_architecture.deb" "$dist/"
  set_installed_size "$dist/tagcase_${version}_$deb_architecture.deb"
  build "shared-$target" "$toolchain" "${debian_layout[@]}" -DBUILD_SHARED_LIBS=ON -DTAGCASE_BUILD_PROGRAM=OFF
  scripts/debian_library.sh "$work/shared-$target" "$work/deb-$target" "$deb_architecture" "$triplet" "$strip" "$dist"
done <<'EOF'
x86_64 - amd64 x86_64-linux-gnu strip
aarch64 linux-arm64 arm64 aarch64-linux-gnu aarch64-linux-gnu-strip
i686 linux-x86 i386 i386-linux-gnu i686-linux-gnu-strip
EOF

# Windows: the program in a zip, with Windows' kind of file names.
while read -r architecture toolchain strip; do
  folder=tagcase-$version-windows-$architecture
  build "windows-$architecture" "$toolchain"
  stage_program "windows-$architecture" "$folder" tagcase.exe "$strip" windows
  pack "$folder" "$dist/$folder.zip"
done <<'EOF'
x64 windows-x64 x86_64-w64-mingw32-strip
x86 windows-x86 i686-w64-mingw32-strip
EOF

# JavaScript: the npm package, as npm packs it, and the page.
npm ci --prefix web --no-audit --no-fund --silent
build wasm wasm32
npm pack --silent --pack-destination "$work" "$PWD/$work/wasm/package" >/dev/null
# Named as every other artifact (npm names it by its semver spelling).
mv "$work"/tagcase-*.tgz "$dist/tagcase-$version.tgz"
cp "$work/wasm/tagcase.html" "$dist/tagcase-$version.html"

(cd "$dist" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' | sort | xargs sha256sum -- >SHA256SUMS)
if [[ -n ${TAGCASE_SIGNING_KEY:-} ]]; then
  gpg --batch --yes --local-user "$TAGCASE_SIGNING_KEY" --armor --detach-sign --output "$dist/SHA256SUMS.asc" \
    "$dist/SHA256SUMS"
  echo "release.sh: SHA256SUMS signed with $TAGCASE_SIGNING_KEY"
fi
echo "release.sh: written to $dist/:"
(cd "$dist" && ls -l --time-style=+ -- *)
