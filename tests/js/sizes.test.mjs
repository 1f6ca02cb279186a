// The sizes docs/architecture.md quotes are the built files' own: index.js, the two
// modules inside it, and the module memory they use, which every change to
// the package's source or modules may move.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { modulesDir, packageDir, sourceDir, tagcase } from "./support/common.mjs";

const guide = readFileSync(join(sourceDir, "docs", "architecture.md"), "utf8");
const javascript = guide.slice(guide.indexOf("\n## JavaScript\n"), guide.indexOf("\n## Python\n"));
const number = (text) => Number(text.replaceAll(",", ""));
const modules = {
    simd128: join(modulesDir, "tagcase-simd128.wasm"),
    scalar: join(modulesDir, "tagcase-scalar.wasm"),
};

test("the architecture guide's sizes of index.js and the modules are the build's", () => {
    const script = javascript.match(/\(index\.js,\s+([\d,]+) bytes as ([\d.]+) builds it\)/);
    assert.ok(script, "docs/architecture.md's JavaScript section no longer gives index.js's size in the form this test reads");
    assert.equal(script[2], tagcase.version, "docs/architecture.md names another version's build");
    assert.equal(number(script[1]), statSync(join(packageDir, "index.js")).size, "index.js");

    const wasm = javascript.match(/([\d,]+) bytes with\s+SIMD and ([\d,]+) without/);
    assert.ok(wasm, "docs/architecture.md's JavaScript section no longer gives the modules' sizes in the form this test reads");
    assert.equal(number(wasm[1]), statSync(modules.simd128).size, "the SIMD module");
    assert.equal(number(wasm[2]), statSync(modules.scalar).size, "the portable module");
    // Small enough for a browser to compile synchronously on its main thread.
    assert.match(javascript, /each in a module of less than 4 KiB/);
    for (const [name, path] of Object.entries(modules)) {
        assert.ok(statSync(path).size < 4096, `the ${name} module has grown to 4 KiB or more`);
    }
});

test("the module memory is the architecture guide's 128 KiB, with a 64 KiB piece", { skip: typeof WebAssembly !== "object" && "no WebAssembly here" }, () => {
    assert.match(javascript, /128 KiB of\s+WebAssembly memory, which never grows, because every input passes through a\s+64 KiB piece/);
    for (const path of Object.values(modules)) {
        const module = new WebAssembly.Module(readFileSync(path));
        const { exports } = new WebAssembly.Instance(module, {});
        assert.equal(exports.memory.buffer.byteLength, 128 * 1024);
        assert.throws(() => exports.memory.grow(1), RangeError, "the memory can grow");
        assert.equal(exports.buffer_size(), 64 * 1024);
    }
});
