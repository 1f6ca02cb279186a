#!/usr/bin/env bash
# Builds examples/ as a user of the installed library would, with warnings as
# errors, and checks that each example program converts as tagcase does.
# Usage: examples.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
source_dir=$1 build_dir=$2 work=$3
rm -rf "$work"
mkdir -p "$work/inputs"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
warnings="-Wall -Wextra -Wpedantic -Wconversion -Werror"
cmake -S "$source_dir/examples" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" \
  "-DCMAKE_C_FLAGS=$warnings" "-DCMAKE_CXX_FLAGS=$warnings" >/dev/null
cmake --build "$work/build"

# The sample page; a quote that a `>` left open, carried across tags and
# pieces; arbitrary bytes, more than one read's worth.
cp "$source_dir/examples/page.html" "$work/inputs/page.html"
for _ in $(seq 20000); do printf '<a title="x>y">z</a><b c="d">e</b>\n'; done >"$work/inputs/open-quote.html"
head -c 3000000 /dev/urandom >"$work/inputs/random.bin"

status=0
for input in "$work"/inputs/*; do
  "$build_dir/tagcase" <"$input" >"$work/expected"
  for program in filter filter_c ranges; do
    if ! "$work/build/$program" <"$input" >"$work/output" 2>"$work/messages"; then
      echo "FAIL examples/$program on $(basename "$input"): status $?, $(cat "$work/messages")"
      status=1
    elif ! cmp -s "$work/output" "$work/expected"; then
      echo "FAIL examples/$program on $(basename "$input"): its output is not tagcase's"
      status=1
    fi
  done
done
[[ $status == 0 ]] && echo "examples/: 3 programs built with $warnings, each converting as tagcase does"
exit $status
