// The rule's cases through every entry point of the package, and what the
// package says of itself.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { asLatin1, cases, expectedKernel, modulesDir, sourceDir, readAll, tagcase } from "./support/common.mjs";

const { convert, convertInPlace, Converter, TagCaseStream } = tagcase;

test("the fixture holds the rule's cases", () => {
    assert.ok(cases.length >= 17, `only ${cases.length} cases read`);
    assert.ok(cases.every((c) => c.expected !== null && c.expected.length === c.input.length));
});

test("each case, whole, through every function", () => {
    for (const { input, expected } of cases) {
        const label = asLatin1(input);
        const kept = input.slice();
        assert.deepEqual(convert(input), expected, label);
        assert.deepEqual(input, kept, `convert() changed its input: ${label}`);
        const copy = input.slice();
        assert.equal(convertInPlace(copy), copy);
        assert.deepEqual(copy, expected, label);
        assert.equal(convert(asLatin1(input)), asLatin1(expected), label);
    }
});

test("each case split at every place, by a Converter, as bytes, in place and as strings", () => {
    for (const { input, expected } of cases) {
        for (let cut = 0; cut <= input.length; ++cut) {
            const label = `${asLatin1(input)} cut at ${cut}`;
            const copying = new Converter();
            const joined = new Uint8Array(input.length);
            joined.set(copying.convert(input.subarray(0, cut)));
            joined.set(copying.convert(input.subarray(cut)), cut);
            assert.deepEqual(joined, expected, label);

            const inPlace = new Converter();
            const text = input.slice();
            inPlace.convertInPlace(text.subarray(0, cut));
            inPlace.convertInPlace(text.subarray(cut));
            assert.deepEqual(text, expected, label);

            const strings = new Converter();
            const latin1 = asLatin1(input);
            assert.equal(strings.convert(latin1.slice(0, cut)) + strings.convert(latin1.slice(cut)), asLatin1(expected));
            assert.deepEqual([strings.inTag, strings.inQuote], [copying.inTag, copying.inQuote], label);
        }
    }
});

test("each case through a TagCaseStream, a byte at a time", async () => {
    for (const { input, expected } of cases) {
        const chunks = [...input].map((byte) => Uint8Array.of(byte));
        const output = await readAll(ReadableStream.from(chunks).pipeThrough(new TagCaseStream()));
        assert.deepEqual(output, expected, asLatin1(input));
    }
});

test("the flags say where the text left off, and reset starts over", () => {
    const table = [
        ["text <abc", true, false],
        ["<a>", false, false],
        ['<input value="a"b">ok<br>', false, true],
        ['<a title="x', true, true],
        ['x"y', false, false],
    ];
    for (const [input, inTag, inQuote] of table) {
        const converter = new Converter();
        converter.convert(input);
        assert.deepEqual([converter.inTag, converter.inQuote], [inTag, inQuote], input);
        converter.reset();
        assert.deepEqual([converter.inTag, converter.inQuote], [false, false]);
        assert.equal(converter.convert("<p>"), "<P>");
    }
});

test("the kernel, the version, and modules small enough to compile on a browser's main thread", () => {
    assert.equal(tagcase.kernel, expectedKernel);
    const project = readFileSync(join(sourceDir, "CMakeLists.txt"), "utf8").match(/^project\(tagcase VERSION ([0-9.]+)/m);
    assert.equal(tagcase.version, project[1]);
    // Chromium refuses to compile a module of more than 4 KiB synchronously
    // on the main thread; the package compiles synchronously on import.
    for (const kernel of ["simd128", "scalar"]) {
        const size = statSync(join(modulesDir, `tagcase-${kernel}.wasm`)).size;
        assert.ok(size <= 4096, `tagcase-${kernel}.wasm has ${size} bytes`);
    }
});
