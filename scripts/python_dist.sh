#!/usr/bin/env bash
# Makes the Python package's artifacts in OUT_DIR:
#   tagcase-VERSION.tar.gz   the project's source archive, which with the
#                            package's PKG-INFO at its top is also its sdist
#   tagcase-PYVERSION-cp3XX-cp3XX-PLATFORM.whl
#                            the wheel for the CPython that builds it (Debian's
#                            3.11), reading str in place
#   tagcase-PYVERSION-cp311-abi3-PLATFORM.whl
#                            the wheel for CPython 3.11 and every later one,
#                            through the stable ABI
# each built from that archive unpacked, as pip builds from the sdist; with
# --arm64 the same two wheels for ARM64 Linux too, cross-built with Debian's
# aarch64 compiler against its arm64 Python (libpython3.11-dev:arm64).
# VERSION is TAGCASE_PACKAGE_VERSION (a snapshot's, as release.sh sets it)
# or the project's; PYVERSION the same as Python spells it. The archive holds
# the commit (HEAD), or with --worktree the files git tracks as they stand in
# the working tree, for the tests. Every time in both is SOURCE_DATE_EPOCH
# (the last commit's, unless set), so that the same source gives the same
# bytes. Builds with Debian's Python, setuptools and wheel, and no network.
#
# Usage: scripts/python_dist.sh [--worktree] [--arm64] OUT_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

worktree=no
arm64=no
while [[ ${1:-} == --* ]]; do
  case $1 in
  --worktree) worktree=yes ;;
  --arm64) arm64=yes ;;
  *) break ;;
  esac
  shift
done
[[ $# -eq 1 ]] || {
  echo "usage: scripts/python_dist.sh [--worktree] [--arm64] OUT_DIR" >&2
  exit 2
}
# OUT_DIR as given, from where the script was started.
out=$(mkdir -p -- "$1" && cd -- "$1" && pwd)
cd "$source_dir"
python=/usr/bin/python3 # Debian's, with its setuptools and wheel
[[ -x $python ]] || python=python3

project_version=$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
version=${TAGCASE_PACKAGE_VERSION:-$project_version}
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

# Everything is made under temporary names (the wheels in $work, the
# archive and the copies beside their final names in OUT_DIR) and renamed
# when all of it is complete: a failure (a full disk) leaves no cut file
# under a final name, and removes what it made.
work=$(mktemp -d)
parts=()
trap 'rm -rf "$work" "${parts[@]}"' EXIT
# new_part FINAL: a temporary file beside FINAL, in the variable part.
new_part() {
  part=$(mktemp "$(dirname "$1")/.$(basename "$1").XXXXXX")
  parts+=("$part")
  chmod 0644 "$part"
}

# The package's metadata as setuptools writes it into an sdist.
"$python" setup.py -q egg_info --egg-base "$work" >"$work/egg_info.log" 2>&1 || {
  cat "$work/egg_info.log" >&2
  exit 1
}
cp "$work/tagcase.egg-info/PKG-INFO" "$work/PKG-INFO"

archive=$out/tagcase-$version.tar.gz
new_part "$archive"
archive_part=$part
if [[ $worktree == yes ]]; then
  touch -d "@$SOURCE_DATE_EPOCH" "$work/PKG-INFO"
  # The temporary folder's path as a literal in tar's pattern (TMPDIR may
  # hold a comma or a character special in patterns).
  work_pattern=$(printf '%s' "$work" | sed 's/[][\\.*^$,]/\\&/g')
  { git ls-files -z && printf '%s\0' "$work/PKG-INFO"; } |
    tar --null -T - --transform "s,^$work_pattern/,,;s,^,tagcase-$version/," --absolute-names --sort=name \
      --owner=0 --group=0 --numeric-owner --mode=u+rw,go+r,go-w --mtime="@$SOURCE_DATE_EPOCH" \
      --format=gnu -cf - | gzip -9n >"$archive_part"
else
  # Git's settings must not reach the archive: plain modes, line ends as
  # committed.
  git -c core.autocrlf=false -c core.eol=lf -c tar.umask=0022 archive --format=tar \
    --prefix="tagcase-$version/" --add-file="$work/PKG-INFO" HEAD | gzip -9n >"$archive_part"
fi

# A wheel, from the archive as pip would build it from the sdist, each in
# its own copy of the source, two at a time.
build_wheel() { # build_wheel NAME [VARIABLE=VALUE...]: the build's environment
  local name=$1
  shift
  mkdir -p "$work/$name"
  tar -xzf "$archive_part" -C "$work/$name"
  (cd "$work/$name/tagcase-$version" &&
    env TMPDIR="$work/$name" "$@" "$python" -m build --wheel --no-isolation --outdir "$work/$name/wheel" \
      >"$work/$name.log" 2>&1) || {
    cat "$work/$name.log" >&2
    echo "python_dist.sh: the $name wheel failed (above)" >&2
    return 1
  }
}
# Debian's arm64 Python: its configuration (compiler, file suffixes) and
# platform, read by sysconfig; its headers are found by the cross compiler.
arm64_python=(_PYTHON_HOST_PLATFORM=linux-aarch64 _PYTHON_SYSCONFIGDATA_NAME=_sysconfigdata__aarch64-linux-gnu
  CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++ "LDSHARED=aarch64-linux-gnu-gcc -shared")
if [[ $arm64 == yes && ! -e /usr/lib/python3.11/_sysconfigdata__aarch64-linux-gnu.py ]]; then
  echo "python_dist.sh: --arm64 needs Debian's arm64 Python (libpython3.11-dev:arm64) and g++-aarch64-linux-gnu" >&2
  exit 1
fi
builds=()
build_wheel native &
builds+=($!)
build_wheel native-abi3 TAGCASE_PYTHON_ABI=abi3 &
builds+=($!)
failed=no
for build in "${builds[@]}"; do wait "$build" || failed=yes; done
if [[ $arm64 == yes && $failed == no ]]; then
  builds=()
  build_wheel arm64 "${arm64_python[@]}" &
  builds+=($!)
  build_wheel arm64-abi3 "${arm64_python[@]}" TAGCASE_PYTHON_ABI=abi3 &
  builds+=($!)
  for build in "${builds[@]}"; do wait "$build" || failed=yes; done
fi
[[ $failed == no ]] || exit 1
finished=()
made=("$(basename "$archive")")
for wheel in "$work"/*/wheel/*.whl; do
  made+=("$(basename "$wheel")")
  new_part "$out/$(basename "$wheel")"
  cp "$wheel" "$part"
  finished+=("$part" "$out/$(basename "$wheel")")
done
mv -f "$archive_part" "$archive"
for ((i = 0; i < ${#finished[@]}; i += 2)); do mv -f "${finished[i]}" "${finished[i + 1]}"; done
parts=()
echo "python_dist.sh: ${made[*]}"
