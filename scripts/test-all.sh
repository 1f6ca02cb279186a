#!/usr/bin/env bash
# Builds and tests tagcase everywhere this machine reaches:
#  - natively, with the kernels also checked on CPUs emulated by qemu;
#  - the same under AddressSanitizer and UndefinedBehaviorSanitizer;
#  - clang-format and clang-tidy over the project's own sources;
#  - 64-bit Windows under Wine, ARM64 and 32-bit x86 Linux under qemu, and a
#    build of 32-bit Windows, which cannot run here;
#  - the .deb and the Windows zips, checked for their files;
#  - a minute of fuzzing the kernels, when clang is at hand.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n=== %s\n' "$*"; }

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
# One Wine server and its services for all the runs, started apart from the
# test runner's pipes, which they would otherwise hold open. (A server that is
# already running makes wineserver -p fail, and serves as well.)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # a new Wine prefix needs no .NET or HTML engine
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot -u </dev/null >/dev/null 2>&1
for preset in windows-x64 linux-arm64 linux-x86 windows-x86; do
  step "$preset"
  cmake --workflow --preset "$preset"
done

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
expect_listed "$(dpkg-deb -c "$deb")" ./usr/bin/tagcase ./usr/share/man/man1/tagcase.1
for preset in windows-x64 windows-x86; do
  (cd "build/$preset" && cpack -G ZIP)
  expect_listed "$(unzip -l "build/$preset"/tagcase-*-"$preset".zip)" /tagcase.exe /README.md
done
echo "packages hold their files"

if command -v clang++ >/dev/null; then
  step "fuzzing"
  cmake --preset fuzz
  cmake --build --preset fuzz
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"; wineserver -k 2>/dev/null || true' EXIT
  build/fuzz/fuzz/tagcase_fuzz -max_total_time=60 -print_final_stats=1 "$corpus" fuzz/seeds
fi
step "all checks passed"
