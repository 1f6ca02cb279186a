#!/usr/bin/env bash
# Makes the Python package's two artifacts in OUT_DIR:
#   tagcase-VERSION.tar.gz   the project's source archive, which with the
#                            package's PKG-INFO at its top is also its sdist
#   tagcase-PYVERSION-cp3XX-cp3XX-PLATFORM.whl
#                            the wheel, built from that archive unpacked
# VERSION is TAGCASE_PACKAGE_VERSION (a snapshot's, as release.sh sets it)
# or the project's; PYVERSION the same as Python spells it. The archive holds
# the commit (HEAD), or with --worktree the files git tracks as they stand in
# the working tree, for the tests. Every time in both is SOURCE_DATE_EPOCH
# (the last commit's, unless set), so that the same source gives the same
# bytes. Builds with Debian's Python, setuptools and wheel, and no network.
#
# Usage: scripts/python_dist.sh [--worktree] OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

worktree=no
if [[ ${1:-} == --worktree ]]; then
  worktree=yes
  shift
fi
[[ $# -eq 1 ]] || {
  echo "usage: scripts/python_dist.sh [--worktree] OUT_DIR" >&2
  exit 2
}
out=$(mkdir -p "$1" && cd "$1" && pwd)
python=/usr/bin/python3 # Debian's, with its setuptools and wheel
[[ -x $python ]] || python=python3

project_version=$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
version=${TAGCASE_PACKAGE_VERSION:-$project_version}
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The package's metadata as setuptools writes it into an sdist.
"$python" setup.py -q egg_info --egg-base "$work" >"$work/egg_info.log" 2>&1 || {
  cat "$work/egg_info.log" >&2
  exit 1
}
cp "$work/tagcase.egg-info/PKG-INFO" "$work/PKG-INFO"

archive=$out/tagcase-$version.tar.gz
if [[ $worktree == yes ]]; then
  touch -d "@$SOURCE_DATE_EPOCH" "$work/PKG-INFO"
  { git ls-files -z && printf '%s\0' "$work/PKG-INFO"; } |
    tar --null -T - --transform "s,^$work/,,;s,^,tagcase-$version/," --absolute-names --sort=name \
      --owner=0 --group=0 --numeric-owner --mode=u+rw,go+r,go-w --mtime="@$SOURCE_DATE_EPOCH" \
      --format=gnu -cf - | gzip -9n >"$archive"
else
  # Git's settings must not reach the archive: plain modes, line ends as
  # committed.
  git -c core.autocrlf=false -c core.eol=lf -c tar.umask=0022 archive --format=tar \
    --prefix="tagcase-$version/" --add-file="$work/PKG-INFO" HEAD | gzip -9n >"$archive"
fi

# The wheel, from the archive as pip would build it from the sdist.
mkdir "$work/source"
tar -xzf "$archive" -C "$work/source"
(cd "$work/source/tagcase-$version" &&
  "$python" -m build --wheel --no-isolation --outdir "$work/wheel" >"$work/build.log" 2>&1) || {
  cat "$work/build.log" >&2
  exit 1
}
mv "$work"/wheel/*.whl "$out/"
echo "python_dist.sh: $(basename "$archive") and $(cd "$out" && ls ./*.whl | sed 's,^\./,,')"
