#!/usr/bin/env bash
# Builds the release of the committed HEAD, tagged as its version, twice:
# from two clones on two file systems (the second on a tmpfs), with another
# umask, time zone and a git configuration that would change line ends and
# modes, and requires the same bytes (diffoscope says where they differ).
# Then a snapshot of the untagged commit, with a maintainer from the
# environment and signed with a throw-away key. Then tries each artifact
# where it runs, as a user unpacks it:
#  - the checksums, with sha256sum -c; the snapshot's signature, with gpg;
#  - the source archive: plain modes, LF line ends; it builds with the
#    README's command, without git; its build refuses a changelog whose
#    newest release is another version; release.sh in it stops with one line;
#  - each static program alone in an empty root (with qemu's static
#    emulator for the foreign ones): converts a document byte for byte and
#    refuses input that is its own output, the i686 one past 2 GiB too; its
#    NOTICES names the glibc source that was linked, published beside it;
#  - the .debs: architecture, version, maintainer, dependencies and
#    Installed-Size read back, lintian, and the amd64 one installed, run and
#    purged;
#  - the library's .debs: fields, Installed-Size, the symbols file, lintian;
#    the amd64 ones installed, consumers built with CMake and pkg-config and
#    run, and run again once libtagcase-dev is removed;
#  - the zips: Windows text files with CR LF, tagcase.exe with no time stamp,
#    hardened, under Wine, 64- and 32-bit, importing Windows' own DLLs only,
#    and its version resource read back;
#  - release.sh refuses a tree with uncommitted changes, a copy committed
#    inside another project's repository, and a shallow clone, writing
#    nothing; it says when the .debs will name the placeholder maintainer.
# Needs root (chroot, dpkg -i). Usage: check.sh [--no-windows-x86] [WORK_DIR]
set -euo pipefail
repository=$(cd "$(dirname "$0")/../.." && pwd)
source "$repository/scripts/common.sh"

windows_x86=yes
if [[ ${1:-} == --no-windows-x86 ]]; then
  windows_x86=no
  shift
fi
work=${1:-$(mktemp -d)}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

step() { printf -- '-- %s (at %d s)\n' "$*" "$SECONDS"; }
fail() {
  echo "check.sh: $*" >&2
  exit 1
}

# The check installs its own packages on this machine and purges them: it
# will not touch a tagcase the machine already has.
for installed in /usr/bin/tagcase /usr/include/tagcase /usr/lib/x86_64-linux-gnu/libtagcase.so.1; do
  [[ ! -e $installed ]] || fail "this machine already has $installed, which the check would replace and purge: remove it first (dpkg --purge tagcase libtagcase-dev libtagcase1)"
done

install_missing lintian icoutils wine file binutils gnupg
install_missing --no-recommends diffoscope-minimal
# Static emulators, for foreign programs in an empty root: unpacked, not
# installed (installing registers binfmt handlers).
emulators=$HOME/.cache/tagcase/qemu-user-static
if [[ ! -x $emulators/usr/bin/qemu-aarch64-static ]]; then
  mkdir -p "$emulators"
  (cd "$emulators" && rm -f ./*.deb && apt-get download qemu-user-static && dpkg-deb -x qemu-user-static_*.deb .)
fi

document=$repository/tests/consumers/document.html
expected=$repository/tests/consumers/expected.html
version=$(sed -n 's/^project(tagcase VERSION \([0-9.]*\) .*/\1/p' "$repository/CMakeLists.txt")
# Tags the clone's HEAD as this version's release, as whoever publishes does.
tag_release() { # tag_release CLONE
  git -C "$1" -c user.name=check -c user.email=check@example.invalid tag -a -m "tagcase $version" "v$version"
}

step "the release, twice"
one=$work/first/tagcase
# The second on another file system, whose folders report other sizes.
second_root=$(mktemp -d /dev/shm/tagcase-release.XXXXXX)
trap 'rm -rf "$second_root"' EXIT
two=$second_root/elsewhere/second-copy
(umask 022 && git clone -q "$repository" "$one" && tag_release "$one" && cd "$one" &&
  env -u DEBEMAIL TZ=UTC scripts/release.sh 2>"$work/first.err") || {
  cat "$work/first.err" >&2
  fail "the first release failed (above)"
}
grep -q "DEBEMAIL is not set: the .debs and their changelogs name the project's placeholder maintainer" \
  "$work/first.err" || fail "release.sh without DEBEMAIL did not say so: $(cat "$work/first.err")"
# A builder's git settings that would change modes and line ends.
cat >"$work/gitconfig" <<'EOF'
[tar]
	umask = 0002
[core]
	autocrlf = true
EOF
(umask 077 && export GIT_CONFIG_GLOBAL=$work/gitconfig && git clone -q "$repository" "$two" && tag_release "$two" &&
  cd "$two" && TZ=Pacific/Chatham scripts/release.sh)
dist=$one/dist
if ! cmp -s "$dist/SHA256SUMS" "$two/dist/SHA256SUMS"; then
  diff "$dist/SHA256SUMS" "$two/dist/SHA256SUMS" || true
  while read -r _ artifact; do
    if ! cmp -s "$dist/$artifact" "$two/dist/$artifact"; then
      echo "check.sh: $artifact differs between the two builds; diffoscope says where:" >&2
      diffoscope --text - "$dist/$artifact" "$two/dist/$artifact" | head -100 >&2 || true
    fi
  done <"$dist/SHA256SUMS"
  fail "the two builds of the release differ (above)"
fi
rm -rf "$second_root"
# The wheels: for the CPython that built them (Debian's) and, through the
# stable ABI, for it and every later one; x86_64 and aarch64; manylinux2014.
python_tag=$(/usr/bin/python3 -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
# The C library's source (glibc-source_*) is checked with the notices below.
listed=$(awk '$2 !~ /^glibc-source_/ { print $2 }' "$dist/SHA256SUMS" | sort | tr '\n' ' ')
wanted=$(
  for target in aarch64 i686 x86_64; do echo "tagcase-$version-$target-linux.tar.gz"; done
  for architecture in x64 x86; do echo "tagcase-$version-windows-$architecture.zip"; done
  echo "tagcase-$version.tar.gz"
  for target in aarch64 x86_64; do
    for tags in "$python_tag-$python_tag" cp311-abi3; do
      echo "tagcase-$version-$tags-manylinux_2_17_$target.manylinux2014_$target.whl"
    done
  done
  echo "tagcase-$version.tgz"
  echo "tagcase-$version.html"
  for architecture in amd64 arm64 i386; do
    for package in tagcase libtagcase1 libtagcase-dev; do echo "${package}_${version}_$architecture.deb"; done
  done
)
wanted=$(sort <<<"$wanted" | tr '\n' ' ')
[[ $listed == "$wanted" ]] || fail "the release holds: $listed; expected: $wanted"
[[ ! -e $dist/SHA256SUMS.asc ]] || fail "the release is signed, with no key given"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "the checksums do not match the artifacts"
echo "the same $(wc -l <"$dist/SHA256SUMS") artifacts, byte for byte"
commit=$(git -C "$one" rev-parse HEAD)

step "a snapshot of the untagged commit, with a maintainer from the environment, signed"
snapshot=$work/snapshot/tagcase
git clone -q "$repository" "$snapshot"
snapshot_count=$(git -C "$snapshot" rev-list --count HEAD)
snapshot_version=$version~dev.$snapshot_count+g$(git -C "$snapshot" rev-parse --short=7 HEAD)
npm_snapshot_version=$version-dev.$snapshot_count+g$(git -C "$snapshot" rev-parse --short=7 HEAD)
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "tagcase release check <check@example.invalid>" ed25519 sign 1d
key=$(gpg --list-secret-keys --with-colons | awk -F: '$1 == "fpr" { print $10; exit }')
(cd "$snapshot" && DEBFULLNAME="Ada Packager" DEBEMAIL=ada@example.invalid TAGCASE_SIGNING_KEY=$key \
  scripts/release.sh >/dev/null)
snapshot_dist=$snapshot/dist
gpg --batch --quiet --verify "$snapshot_dist/SHA256SUMS.asc" "$snapshot_dist/SHA256SUMS" ||
  fail "the snapshot's signature does not verify"
(cd "$snapshot_dist" && sha256sum --quiet -c SHA256SUMS) || fail "the snapshot's checksums do not match"
# The wheel carries Python's spelling of the same version (PEP 440).
python_snapshot_version=$version.dev$snapshot_count+g$(git -C "$snapshot" rev-parse --short=7 HEAD)
unmarked=$(awk '$2 !~ /^glibc-source_/ && index($2, "'"$snapshot_version"'") == 0 &&
  index($2, "tagcase-'"$python_snapshot_version"'-") != 1 { print $2 }' "$snapshot_dist/SHA256SUMS")
[[ -z $unmarked ]] || fail "snapshot artifacts without $snapshot_version in their names: $unmarked"
for package in tagcase libtagcase1 libtagcase-dev; do
  deb=$snapshot_dist/${package}_${snapshot_version}_amd64.deb
  [[ $(dpkg-deb -f "$deb" Version) == "$snapshot_version" &&
    $(dpkg-deb -f "$deb" Maintainer) == "Ada Packager <ada@example.invalid>" ]] ||
    fail "$deb: $(dpkg-deb -f "$deb")"
done
dpkg-deb --fsys-tarfile "$snapshot_dist/tagcase_${snapshot_version}_amd64.deb" |
  tar -xOf - ./usr/share/doc/tagcase/changelog.gz | gzip -dc | sed -n 1p | grep -F "tagcase ($snapshot_version)" >/dev/null ||
  fail "the snapshot's Debian changelog does not begin with $snapshot_version"
tar -xzOf "$snapshot_dist/tagcase-$snapshot_version-x86_64-linux.tar.gz" \
  "tagcase-$snapshot_version-x86_64-linux/README" | grep "commit $commit" >/dev/null ||
  fail "the snapshot's README does not name commit $commit"
# Snapshots sort below the release they lead to, and in commit order, for
# dpkg and for npm's semver; the npm package carries semver's spelling.
dpkg --compare-versions "$snapshot_version" lt "$version" || fail "$snapshot_version does not sort below $version"
# A program built against the snapshot's library depends on a version the
# snapshot satisfies, whichever of its symbols it uses.
dpkg-deb -e "$snapshot_dist/libtagcase1_${snapshot_version}_amd64.deb" "$work/snapshot-library"
while read -r symbol least; do
  dpkg --compare-versions "$snapshot_version" ge "$least" ||
    fail "the snapshot's symbols file gives $symbol $least, above the snapshot"
done < <(sed -n 's/^ \(\S*\) \(\S*\)$/\1 \2/p' "$work/snapshot-library/symbols")
dpkg --compare-versions "$version~dev.9+gfffffff" lt "$version~dev.10+g0000000" ||
  fail "snapshots do not sort in commit order for dpkg"
semver=$(npm root -g)/npm/node_modules/semver
node -e '
    const semver = require(process.argv[1]);
    const [snapshot, release, version] = process.argv.slice(2);
    const earlier = `${version}-dev.9+gfffffff`, later = `${version}-dev.10+g0000000`;
    if (!semver.valid(snapshot) || !semver.lt(snapshot, release) || !semver.lt(earlier, later)) {
        throw new Error(`semver orders ${snapshot}, ${release}, ${earlier}, ${later} wrongly`);
    }' "$semver" "$npm_snapshot_version" "$version" "$version"
[[ $(tar -xzOf "$snapshot_dist/tagcase-$snapshot_version.tgz" package/package.json | node -e \
  'process.stdin.on("data", (d) => console.log(JSON.parse(d).version))') == "$npm_snapshot_version" ]] ||
  fail "the snapshot's npm package is not version $npm_snapshot_version"
echo "$snapshot_version: every artifact marked, maintainer from DEBFULLNAME and DEBEMAIL, signature verified," \
  "sorts below $version for dpkg and (as $npm_snapshot_version) for npm"
unset GNUPGHOME

step "release.sh refuses a tree with changes"
listing() { (cd "$one" && find dist build/release-artifacts -printf '%p %s %T@\n' | sort); }
before=$(listing)
echo "a change" >>"$one/README.md"
if (cd "$one" && scripts/release.sh) 2>"$work/refusal"; then
  fail "release.sh ran on a tree with changes"
fi
grep -q "uncommitted changes" "$work/refusal" || fail "release.sh said: $(cat "$work/refusal")"
[[ $(listing) == "$before" ]] || fail "release.sh refused, but wrote"
git -C "$one" checkout -q README.md
# A copy unpacked and committed inside another project's repository.
outer=$work/outer-project
mkdir -p "$outer/vendor/tagcase"
git -C "$one" archive HEAD | tar -x -C "$outer/vendor/tagcase"
git -C "$outer" init -q && git -C "$outer" add -A &&
  git -C "$outer" -c user.name=Outer -c user.email=outer@example.invalid commit -qm "vendor tagcase"
if (cd "$outer/vendor/tagcase" && scripts/release.sh) 2>"$work/refusal"; then
  fail "release.sh ran inside another project's repository"
fi
grep -q "not at the root of tagcase's own" "$work/refusal" || fail "release.sh said: $(cat "$work/refusal")"
[[ ! -e $outer/vendor/tagcase/dist ]] || fail "release.sh refused inside another repository, but wrote"
# A shallow clone, as CI systems make by default, whose commit count is not
# the history's.
git clone -q --depth 1 "file://$one" "$work/shallow"
if (cd "$work/shallow" && scripts/release.sh) 2>"$work/refusal"; then
  fail "release.sh ran in a shallow clone"
fi
grep -q 'this clone is shallow.*`git fetch --unshallow`' "$work/refusal" || fail "release.sh said: $(cat "$work/refusal")"
[[ ! -e $work/shallow/dist && ! -e $work/shallow/build ]] || fail "release.sh refused in a shallow clone, but wrote"

step "the source archive, without git"
source_dir=$work/source
mkdir -p "$source_dir"
tar -xzf "$dist/tagcase-$version.tar.gz" -C "$source_dir"
source_dir=$source_dir/tagcase-$version
[[ ! -e $source_dir/.git ]] || fail "the source archive holds .git"
# Plain modes and committed line ends, whatever the builder's git settings;
# the commit it came from in its header.
writable=$(tar -tvzf "$dist/tagcase-$version.tar.gz" | awk 'substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"')
[[ -z $writable ]] || fail "the source archive has members others may write: $writable"
! grep -rlI $'\r' "$source_dir/scripts" "$source_dir/tests" "$source_dir/CMakeLists.txt" ||
  fail "the source archive has CR LF line ends (files above)"
[[ $(gzip -dc "$dist/tagcase-$version.tar.gz" | git get-tar-commit-id) == "$commit" ]] ||
  fail "the source archive does not record commit $commit"
# Without git, release.sh says so in one line, and does nothing else.
status=0
(cd "$source_dir" && GIT_CEILING_DIRECTORIES=$(dirname "$source_dir") scripts/release.sh) \
  >"$work/no-git.out" 2>&1 || status=$?
[[ $status != 0 && $(wc -l <"$work/no-git.out") == 1 ]] && grep -q "not a git checkout" "$work/no-git.out" ||
  fail "release.sh without git gave status $status and said: $(cat "$work/no-git.out")"
(cd "$source_dir" && scripts/build.sh >/dev/null)
cmp <("$source_dir/build/release/tagcase" <"$document") "$expected" || fail "the source archive's build converts wrongly"
sed -i "0,/^## $version /s//## 0.0.1 /" "$source_dir/CHANGELOG.md"
if cmake -S "$source_dir" -B "$work/wrong-version" >"$work/wrong-version.log" 2>&1; then
  fail "a changelog whose newest release is 0.0.1 configured as $version"
fi
grep -q "newest release is \"## 0.0.1" "$work/wrong-version.log" ||
  fail "the wrong changelog failed otherwise: $(cat "$work/wrong-version.log")"

step "the static programs, each alone in an empty root"
# Runs a command in ROOT as its root: a chroot, in a user namespace when not root.
in_root() { # in_root ROOT COMMAND...
  if ((EUID == 0)); then chroot "$@"; else unshare --map-root-user chroot "$@"; fi
}
while read -r target emulator; do
  archive=$dist/tagcase-$version-$target-linux.tar.gz
  unpacked=$work/static-$target
  mkdir -p "$unpacked"
  tar -xzf "$archive" -C "$unpacked"
  folder=$unpacked/tagcase-$version-$target-linux
  contents=$(cd "$folder" && ls | tr '\n' ' ')
  [[ $contents == "CHANGELOG.md LICENSE NOTICES README tagcase tagcase.1 " ]] ||
    fail "$target archive holds: $contents"
  grep -q "^tagcase $version for Linux$" "$folder/README" && grep -q "commit $commit" "$folder/README" ||
    fail "$target: the README does not name version $version and commit $commit"
  file "$folder/tagcase" | grep -q "static-pie linked" || fail "$target: $(file "$folder/tagcase")"
  ! readelf -d "$folder/tagcase" | grep -q NEEDED || fail "$target: the program needs shared libraries"
  grep -q "^- the GNU C Library (glibc): LGPL-2.1-or-later" "$folder/NOTICES" || fail "$target: no glibc notice"
  # The glibc that was linked, each architecture's own libc6-dev, and its
  # source published beside the archive as Debian's glibc-source package of
  # that version.
  case $target in
    x86_64) package=libc6-dev:amd64 ;;
    aarch64) package=libc6-dev:arm64 ;;
    i686) package=libc6-dev:i386 ;;
  esac
  glibc=$(dpkg-query -W -f='${source:Version}' "$package")
  notices=$(tr -s ' \n' '  ' <"$folder/NOTICES")
  [[ -n $glibc && $notices == *"$package $(dpkg-query -W -f='${Version}' "$package") "* &&
    $notices == *"glibc's Debian source package version $glibc: the GNU C Library ${glibc%-*} "* ]] ||
    fail "$target: NOTICES does not name $package and glibc $glibc"
  glibc_source=glibc-source_${glibc}_all.deb
  [[ $notices == *"Debian's package of it, $glibc_source:"* ]] || fail "$target: NOTICES does not name $glibc_source"
  grep -q "  $glibc_source\$" "$dist/SHA256SUMS" || fail "$target: $glibc_source is not in SHA256SUMS"
  [[ $(dpkg-deb -f "$dist/$glibc_source" Source Version) == $'Source: glibc\nVersion: '"$glibc" ]] &&
    dpkg-deb -c "$dist/$glibc_source" | grep " ./usr/src/glibc/glibc-${glibc%-*}\.tar\.xz$" >/dev/null ||
    fail "$target: $glibc_source is not glibc $glibc's source"
  root=$work/root-$target
  mkdir -p "$root"
  cp "$folder/tagcase" "$root/"
  runner=()
  if [[ $emulator != - ]]; then
    cp "$emulators/usr/bin/$emulator" "$root/"
    runner=("/$emulator")
  fi
  cmp <(in_root "$root" "${runner[@]}" /tagcase <"$document") "$expected" || fail "$target converts wrongly"
  own_output=$work/own-output-$target.html
  cp "$document" "$own_output"
  status=0
  (ulimit -f 65536 && in_root "$root" "${runner[@]}" /tagcase <"$own_output" >>"$own_output") \
    2>"$work/message" || status=$?
  [[ $status == 1 && $(cat "$work/message") == "tagcase: input file is output file" ]] ||
    fail "$target: appending to its input gave status $status: $(cat "$work/message")"
  cmp -s "$own_output" "$document" || fail "$target: the file appended to itself changed"
  echo "$target: converts alone in an empty root, refuses its own output"
done <<'EOF'
x86_64 -
aarch64 qemu-aarch64-static
i686 qemu-i386-static
EOF
# Past 2 GiB, where 32-bit offsets give out: a sparse file takes no room.
large=$work/large.html
truncate -s 2200000000 "$large"
status=0
(ulimit -f $((2200000000 / 1024 + 65536)) && in_root "$work/root-i686" /qemu-i386-static /tagcase <"$large" >>"$large") \
  2>"$work/message" || status=$?
[[ $status == 1 && $(cat "$work/message") == "tagcase: input file is output file" &&
  $(stat -c %s "$large") == 2200000000 ]] ||
  fail "i686: a 2.2 GB file appended to itself gave status $status, size $(stat -c %s "$large"): $(cat "$work/message")"
rm -f "$large"
echo "i686: refuses a 2.2 GB file appended to itself"

step "the Debian packages"
# Installed-Size as dpkg-gencontrol counts it, from the package's own list.
installed_size() { # installed_size DEB
  dpkg-deb --fsys-tarfile "$1" | tar -tvf - | awk '{ type = substr($1, 1, 1); size = $3 }
    type == "l" { size = length($0) - index($0, " -> ") - 3 } # a link counts its target
    type == "d" { total += 1; next } { total += int((size + 1023) / 1024) } END { print total }'
}
while read -r architecture; do
  deb=$dist/tagcase_${version}_$architecture.deb
  [[ $(dpkg-deb -f "$deb" Package) == tagcase && $(dpkg-deb -f "$deb" Version) == "$version" &&
    $(dpkg-deb -f "$deb" Architecture) == "$architecture" &&
    $(dpkg-deb -f "$deb" Maintainer) == "The tagcase developers <tagcase@users.noreply.invalid>" ]] ||
    fail "$deb: $(dpkg-deb -f "$deb")"
  [[ $(dpkg-deb -f "$deb" Installed-Size) == "$(installed_size "$deb")" ]] ||
    fail "$deb: Installed-Size $(dpkg-deb -f "$deb" Installed-Size), its files $(installed_size "$deb")"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *"libc6 (>= "* ]] || fail "$deb depends on: $depends"
  # No tag at any level, pedantic and experimental ones included: whatever
  # lintian prints on standard output is a finding.
  if ! findings=$(lintian --pedantic -I -E --color never "$deb" 2>/dev/null) || [[ -n $findings ]]; then
    fail "lintian has findings on $deb: $findings"
  fi
  echo "$architecture: depends on $depends; lintian has no findings"
done <<'EOF'
amd64
arm64
i386
EOF
as_root dpkg -i "$dist/tagcase_${version}_amd64.deb" >/dev/null
cmp <(/usr/bin/tagcase <"$document") "$expected" || fail "the installed package converts wrongly"
[[ -e /usr/share/man/man1/tagcase.1.gz ]] || fail "the package installed no manual page"
as_root dpkg --purge tagcase >/dev/null
[[ ! -e /usr/bin/tagcase ]] || fail "the purged package left /usr/bin/tagcase"
echo "amd64: installed, run and purged"

step "the library's Debian packages"
while read -r architecture triplet; do
  for package in libtagcase1 libtagcase-dev; do
    deb=$dist/${package}_${version}_$architecture.deb
    [[ $(dpkg-deb -f "$deb" Package) == "$package" && $(dpkg-deb -f "$deb" Version) == "$version" &&
      $(dpkg-deb -f "$deb" Architecture) == "$architecture" && $(dpkg-deb -f "$deb" Multi-Arch) == same ]] ||
      fail "$deb: $(dpkg-deb -f "$deb")"
    [[ $(dpkg-deb -f "$deb" Installed-Size) == "$(installed_size "$deb")" ]] ||
      fail "$deb: Installed-Size $(dpkg-deb -f "$deb" Installed-Size), its files $(installed_size "$deb")"
    if ! findings=$(lintian --pedantic -I -E --color never "$deb" 2>/dev/null) || [[ -n $findings ]]; then
      fail "lintian has findings on $deb: $findings"
    fi
  done
  runtime=$dist/libtagcase1_${version}_$architecture.deb
  development=$dist/libtagcase-dev_${version}_$architecture.deb
  [[ $(dpkg-deb -f "$development" Depends) == "libtagcase1 (= $version)" ]] ||
    fail "$development depends on: $(dpkg-deb -f "$development" Depends)"
  dpkg-deb -c "$development" | grep "usr/lib/$triplet/libtagcase.a$" >/dev/null || fail "$development has no static library"
  # Its .pc file names its prefix, as a distribution's do.
  pc=$(dpkg-deb --fsys-tarfile "$development" | tar -xOf - "./usr/lib/$triplet/pkgconfig/tagcase.pc")
  [[ $(sed -n 1p <<<"$pc") == prefix=/usr ]] || fail "$development's tagcase.pc begins: $(sed -n 1p <<<"$pc")"
  # The symbols file lists every symbol the library exports, each with the
  # release of its version node; a program's least version is read from it
  # below.
  unpacked=$work/library-$architecture
  mkdir -p "$unpacked"
  dpkg-deb -x "$runtime" "$unpacked"
  dpkg-deb -e "$runtime" "$unpacked/DEBIAN"
  exported=$(readelf --dyn-syms -W "$unpacked/usr/lib/$triplet/libtagcase.so.$version" |
    awk '$5 == "GLOBAL" && $7 != "UND" && $7 != "ABS" { print $8 }' | sed 's/@@*/@/' | LC_ALL=C sort)
  listed_symbols=$(sed -n 's/^ \(\S*\) \([0-9.]*\)$/\1 \2/p' "$unpacked/DEBIAN/symbols")
  [[ $(sed -n 1,2p "$unpacked/DEBIAN/symbols") == $'libtagcase.so.1 libtagcase1 #MINVER#\n* Build-Depends-Package: libtagcase-dev' &&
    $(cut -d' ' -f1 <<<"$listed_symbols" | grep -v '^TAGCASE_[0-9.]*@' | LC_ALL=C sort) == "$exported" ]] ||
    fail "$runtime: its symbols file does not list what the library exports: $exported"
  while read -r symbol release; do
    [[ ${symbol#*@TAGCASE_} == "${release%.0}" ]] || fail "$runtime: $symbol is given release $release"
  done <<<"$listed_symbols"
  nodes=$(grep -o '@TAGCASE_[0-9.]*' <<<"$listed_symbols" | sort -u | tr -d '@' | tr '\n' ' ')
  echo "$architecture: libtagcase1 depends on $(dpkg-deb -f "$runtime" Depends); symbols in ${nodes}; lintian has no findings"
done <<'EOF'
amd64 x86_64-linux-gnu
arm64 aarch64-linux-gnu
i386 i386-linux-gnu
EOF
as_root dpkg -i "$dist/libtagcase1_${version}_amd64.deb" "$dist/libtagcase-dev_${version}_amd64.deb" >/dev/null
consumers=$repository/tests/consumers
cmake -S "$consumers" -B "$work/system-consumer" -G Ninja >/dev/null
cmake --build "$work/system-consumer" -- --quiet
# shellcheck disable=SC2046 # pkg-config's flags are words
c++ -std=c++20 "$consumers/consumer.cpp" $(pkg-config --cflags --libs tagcase) -o "$work/system-consumer/pkg-config"
for program in consumer consumer-c pkg-config; do
  readelf -d "$work/system-consumer/$program" | grep -q 'NEEDED.*\[libtagcase\.so\.1\]' ||
    fail "$program, built on the installed packages, does not load libtagcase.so.1"
done
# Debian's tools read the minimum version from the symbols file.
shlibdeps=$(cd "$work/system-consumer" && mkdir -p debian && printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >debian/control &&
  dpkg-shlibdeps -O consumer-c 2>/dev/null)
# The least version is the release of the newest node the program uses.
newest_node=$(readelf -V -W "$work/system-consumer/consumer-c" | grep -o 'TAGCASE_[0-9.]*' | sort -V | tail -1)
[[ $shlibdeps == *"libtagcase1 (>= ${newest_node#TAGCASE_}.0)"* ]] ||
  fail "dpkg-shlibdeps says of the C consumer, which needs $newest_node: $shlibdeps"
run_system_consumers() {
  "$work/system-consumer/consumer" "$document" "$expected"
  "$work/system-consumer/consumer-c" "$document" "$expected"
  "$work/system-consumer/pkg-config" "$document" "$expected"
}
run_system_consumers
as_root dpkg --purge libtagcase-dev >/dev/null
[[ ! -e /usr/include/tagcase/tagcase.h && ! -e /usr/lib/x86_64-linux-gnu/libtagcase.so ]] ||
  fail "libtagcase-dev left its files behind"
run_system_consumers
as_root dpkg --purge libtagcase1 >/dev/null
[[ ! -e /usr/lib/x86_64-linux-gnu/libtagcase.so.1 ]] || fail "libtagcase1 left its library behind"
echo "amd64: both installed, consumers built with CMake and pkg-config and run, still run without libtagcase-dev"

step "the npm package"
unpacked=$work/npm
mkdir -p "$unpacked"
tar -xzf "$dist/tagcase-$version.tgz" -C "$unpacked"
contents=$(cd "$unpacked/package" && ls | tr '\n' ' ')
[[ $contents == "LICENSE README.md index.cjs index.d.cts index.d.ts index.js package.json " ]] ||
  fail "the npm package holds: $contents"
[[ $(node -p 'require(process.argv[1]).version' "$unpacked/package/package.json") == "$version" ]] ||
  fail "the npm package is not version $version"
cmp <(node --input-type=module -e "
  import { convert } from '$unpacked/package/index.js';
  import { readFileSync } from 'node:fs';
  process.stdout.write(convert(readFileSync(process.argv[1])));" "$document") "$expected" ||
  fail "the npm package converts wrongly"
echo "npm: version $version, converts under Node"
# The page: its version shown, and nothing it would fetch.
grep -q "const SIMD128_MODULE" "$dist/tagcase-$version.html" || fail "the page holds no WebAssembly module"
! grep -Eo '(src|href)="(https?:)?//[^"]*"' "$dist/tagcase-$version.html" || fail "the page refers to other sites (above)"

step "the Windows zips"
while read -r architecture wine; do
  if [[ $architecture == x86 && $windows_x86 == no ]]; then
    echo "!!! windows-x86: no 32-bit Windows here; its zip is checked, not run" >&2
    wine=""
  fi
  unpacked=$work/windows-$architecture
  mkdir -p "$unpacked"
  unzip -q "$dist/tagcase-$version-windows-$architecture.zip" -d "$unpacked"
  folder=$unpacked/tagcase-$version-windows-$architecture
  contents=$(cd "$folder" && ls | tr '\n' ' ')
  [[ $contents == "CHANGELOG.txt LICENSE.txt NOTICES.txt README.txt tagcase.exe " ]] ||
    fail "windows-$architecture zip holds: $contents"
  for text in CHANGELOG LICENSE NOTICES README; do
    ! grep -qv $'\r$' "$folder/$text.txt" || fail "windows-$architecture: $text.txt has lines without CR LF"
  done
  grep -q "commit $commit" "$folder/README.txt" || fail "windows-$architecture: README.txt names no commit"
  grep -qF "certutil -hashfile tagcase-$version-windows-$architecture.zip SHA256" "$folder/README.txt" ||
    fail "windows-$architecture: README.txt does not say how to check its own zip"
  ! grep -q "@[A-Z]*@" "$folder/README.txt" || fail "windows-$architecture: README.txt keeps a placeholder"
  # No time stamp in the program's header (TimeDateStamp, 8 bytes into the
  # PE header, whose offset is at 0x3C).
  pe_header=$(od -An -tu4 -j 60 -N 4 "$folder/tagcase.exe" | tr -d ' ')
  stamp=$(od -An -tu4 -j $((pe_header + 8)) -N 4 "$folder/tagcase.exe" | tr -d ' ')
  [[ $stamp == 0 ]] || fail "windows-$architecture: tagcase.exe has the time stamp $stamp"
  # Hardened: stack protection and checked buffer functions (libssp linked
  # in), and the 32-bit program large-address aware.
  grep -q "^- the GCC stack protector library (libssp)" "$folder/NOTICES.txt" ||
    fail "windows-$architecture: no stack protection linked in"
  [[ $architecture == x64 ]] || objdump -p "$folder/tagcase.exe" | grep "large address aware" >/dev/null ||
    fail "windows-$architecture: tagcase.exe is not large-address aware"
  # Windows' own DLLs only: all other runtime code is inside, and in NOTICES.
  imports=$(objdump -p "$folder/tagcase.exe" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')
  # (ADVAPI32 gives the stack protector its random guard.)
  [[ $imports == "ADVAPI32.dll KERNEL32.dll msvcrt.dll ntdll.dll " ]] || fail "windows-$architecture imports $imports"
  grep -q "^- the MinGW-w64 runtime" "$folder/NOTICES.txt" || fail "windows-$architecture: no MinGW-w64 notice"
  resource=$(wrestool -x --type=16 --raw "$folder/tagcase.exe" | strings -el | tr '\n' '|')
  # The fixed part's numbers: the version's and the commit count.
  numbers=$(wrestool -x --type=16 --raw "$folder/tagcase.exe" | python3 -c '
import struct, sys
data = sys.stdin.buffer.read()
at = data.index(struct.pack("<I", 0xFEEF04BD))
ms, ls = struct.unpack_from("<II", data, at + 8)
print(f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")')
  [[ $numbers == "$version.$(git -C "$one" rev-list --count HEAD)" ]] ||
    fail "windows-$architecture: the version resource's numbers are $numbers"
  for pair in "FileVersion|$version" "ProductVersion|$version" "ProductName|tagcase" \
    "LegalCopyright|$(grep -m1 '^Copyright ' "$repository/LICENSE")"; do
    [[ $resource == *"|$pair|"* ]] || fail "windows-$architecture: the version resource lacks $pair: $resource"
  done
  if [[ -n $wine ]]; then
    cmp <(WINEDEBUG=-all "$wine" "$folder/tagcase.exe" <"$document") "$expected" ||
      fail "windows-$architecture converts wrongly"
  fi
  echo "windows-$architecture: CR LF texts, no time stamp, hardened, version resource read back${wine:+, converts under Wine}"
done <<'EOF'
x64 /usr/lib/wine/wine64
x86 /usr/lib/wine/wine
EOF
echo "check.sh: the release is reproducible and every artifact works"
