#!/usr/bin/env bash
# Builds and tests tagcase everywhere this machine reaches: natively (with
# the kernels checked on emulated CPUs), as 64-bit Windows under Wine, as ARM64
# and 32-bit x86 Linux under qemu; builds 32-bit Windows, which cannot run
# here; then fuzzes the kernels for a minute when clang is at hand.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset release

# One Wine server for all the runs, instead of a fresh start for each.
export WINEDEBUG=-all
wineserver -p
trap 'wineserver -k || true' EXIT

for preset in windows-x64 linux-arm64 linux-x86 windows-x86; do
  cmake --workflow --preset "$preset"
done

if command -v clang++ >/dev/null; then
  cmake --preset fuzz
  cmake --build --preset fuzz
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"; wineserver -k || true' EXIT
  build/fuzz/fuzz/tagcase_fuzz -max_total_time=60 -print_final_stats=1 "$corpus" fuzz/seeds
fi
