#!/usr/bin/env bash
# Installs what building tagcase needs (only what is missing), builds it (the
# program, the library and the Python package's extension) and runs it on the
# bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

# Python's headers for the Python package, which is otherwise left out;
# pytest and hypothesis for its tests.
install_missing cmake ninja-build g++ libgtest-dev python3-dev python3-pytest python3-hypothesis
cmake --preset release
cmake --build --preset release
build/release/tagcase < examples/page.html
