#!/usr/bin/env bash
# Installs what building tagcase needs (only what is missing), builds it and
# runs it on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_missing cmake ninja-build g++ libgtest-dev
cmake --preset release
cmake --build --preset release
build/release/tagcase < examples/page.html
