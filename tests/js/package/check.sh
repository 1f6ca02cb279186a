#!/usr/bin/env bash
# Packs the npm package as it would be published, installs the tarball into
# an empty project and uses it as its users do: from ESM and CommonJS under
# Node (also without WebAssembly), from TypeScript (tsc --strict: a browser
# project, a Node project without the DOM library, a project with neither
# the DOM library nor @types/node, CommonJS, an older TypeScript), and under
# Deno and Bun; the package's shape is checked by arethetypeswrong and
# publint. The tools come from npm, at the versions
# pinned in consumer/package-lock.json.
# Usage: check.sh PACKAGE_DIR WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
package=$(cd "$1" && pwd) work=$2
rm -rf "$work"
mkdir -p "$work"

step() { printf -- '-- %s\n' "$*"; }

step "npm pack"
tarball=$(cd "$work" && npm pack --silent "$package")
tar -tzf "$work/$tarball" | sort | tr '\n' ' '
echo

step "installed into an empty project, with the pinned tools"
project=$work/project
mkdir -p "$project"
cp -r "$here/consumer/." "$project/"
(cd "$project" && npm ci --silent --no-audit --no-fund && npm install --silent --no-audit --no-fund "$work/$tarball")

step "Node: ESM and CommonJS, and without WebAssembly"
(cd "$project" && node esm.mjs simd128 && node cjs.cjs && node --noexpose-wasm esm.mjs javascript)

step "TypeScript: tsc --strict --noEmit, with and without the DOM library, ESM and CommonJS, 5.9 and 5.4"
(cd "$project" && node_modules/.bin/tsc -p tsconfig.json && node_modules/.bin/tsc -p tsconfig.node.json &&
  node node_modules/typescript-5.4/bin/tsc -p tsconfig.older.json)

step "TypeScript with neither the DOM library nor @types/node: Node16 (ESM and CommonJS) and bundler, 5.9 and 5.4"
(cd "$project" && for tsc in node_modules/typescript/bin/tsc node_modules/typescript-5.4/bin/tsc; do
  node "$tsc" -p tsconfig.bare.json && node "$tsc" -p tsconfig.bundler.json || exit 1
done)

step "the published shape: arethetypeswrong and publint"
(cd "$project" && node_modules/.bin/attw "$work/$tarball" && node_modules/.bin/publint --strict "$package")

step "Deno"
(cd "$project" && DENO_NO_UPDATE_CHECK=1 node_modules/.bin/deno run --quiet --allow-read --allow-env esm.mjs)

step "Bun"
(cd "$project" && node_modules/.bin/bun esm.mjs)
echo "check.sh: the packed package works everywhere"
