#!/usr/bin/env bash
# Installs what the whole suite needs (only what is missing), then builds and
# tests tagcase everywhere this machine reaches:
#  - natively, with the kernels also checked on CPUs emulated by qemu;
#  - the same under AddressSanitizer and UndefinedBehaviorSanitizer;
#  - clang-format and clang-tidy over the project's own sources;
#  - 64- and 32-bit Windows under Wine (also at a console), ARM64 and 32-bit
#    x86 Linux under qemu;
#  - the .deb (checked by lintian) and the Windows zips, for their files;
#  - a minute of fuzzing the kernels.
# Stops at the first failure, with the failing tool's own output on screen.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

step() { printf '\n=== %s\n' "$*"; }

step "tools"
install_missing cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev groff-base dpkg-dev \
  zip unzip libgtest-dev googletest libbenchmark-dev pkg-config python3 locales strace lintian qemu-user \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 g++-aarch64-linux-gnu g++-i686-linux-gnu wine wine64
# The 32-bit Windows tests need more than packages; without them only those
# tests are skipped, loudly, except in CI, which must run them.
windows_x86_tests=yes
if ! scripts/setup-wine32.sh; then
  if [[ -n ${CI:-} ]]; then
    echo "test-all.sh: 32-bit Windows programs cannot run here, and CI must run their tests" >&2
    exit 1
  fi
  windows_x86_tests=no
  printf '\n%s\n%s\n\n' "!!! 32-bit Windows programs cannot run here (see above): the windows-x86 tests" \
    "!!! will be SKIPPED; that build is only compiled." >&2
fi

step "native build and tests"
cmake --workflow --preset release

step "sanitizers"
cmake --workflow --preset asan

step "formatting and static checks"
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
cmake --preset tidy
cmake --build --preset tidy

step "cross builds"
# One Wine prefix and server for all the runs, started apart from the test
# runner's pipes, which they would otherwise hold open. (A server that is
# already running makes wineserver -p fail, and serves as well.)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # a new Wine prefix needs no .NET or HTML engine
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine_log=$(mktemp)
if ! /usr/lib/wine/wine64 wineboot -u </dev/null >"$wine_log" 2>&1; then
  cat "$wine_log" >&2
  echo "test-all.sh: Wine could not start (its output is above)" >&2
  exit 1
fi
for preset in windows-x64 linux-arm64 linux-x86; do
  step "$preset"
  cmake --workflow --preset "$preset"
done
step "windows-x86"
if [[ $windows_x86_tests == yes ]]; then
  cmake --workflow --preset windows-x86
else
  cmake --preset windows-x86
  cmake --build --preset windows-x86
  echo "!!! windows-x86: built, tests SKIPPED (no 32-bit Windows here)" >&2
fi

step "packages"
expect_listed() { # expect_listed LISTING NAME...
  local listing=$1 name
  shift
  for name in "$@"; do
    grep -q -- "$name\$" <<<"$listing" || { echo "package lacks $name" >&2; return 1; }
  done
}
(cd build/release && cpack -G DEB)
deb=$(ls build/release/tagcase_*.deb)
expect_listed "$(dpkg-deb -c "$deb")" ./usr/bin/tagcase ./usr/share/man/man1/tagcase.1.gz \
  ./usr/share/doc/tagcase/copyright ./usr/share/doc/tagcase/changelog.gz
# No tag at any level, pedantic and experimental ones included: whatever
# lintian prints on standard output is a finding.
if ! findings=$(lintian --pedantic -I -E --color never "$deb") || [[ -n $findings ]]; then
  echo "$findings" >&2
  echo "test-all.sh: lintian has findings on $deb (above)" >&2
  exit 1
fi
for preset in windows-x64 windows-x86; do
  (cd "build/$preset" && cpack -G ZIP)
  expect_listed "$(unzip -l "build/$preset"/tagcase-*-"$preset".zip)" /tagcase.exe /README.md /LICENSE.txt
done
echo "packages hold their files; lintian has no findings"

step "fuzzing"
cmake --preset fuzz
cmake --build --preset fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"; wineserver -k 2>/dev/null || true' EXIT
build/fuzz/fuzz/tagcase_fuzz -max_total_time=60 -print_final_stats=1 "$corpus" fuzz/seeds
step "all checks passed"
