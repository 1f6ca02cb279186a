// Wrong input: a TypeError that says what was expected, and nothing
// converted.
import assert from "node:assert/strict";
import { test } from "node:test";

import { tagcase } from "./support/common.mjs";

const { convert, convertInPlace, Converter } = tagcase;
const BYTES = "a Uint8Array, another ArrayBuffer view or an ArrayBuffer";

test("what is neither a string nor bytes", () => {
    const table = [
        [42, "a number"],
        [null, "null"],
        [undefined, "undefined"],
        [{}, "an object (Object)"],
        [[60, 97, 62], "an object (Array)"],
        [{ length: 3, 0: 60 }, "an object (Object)"],
        [{ byteLength: 4, [Symbol.toStringTag]: "ArrayBuffer" }, "an object (Object)"],
        [10n, "a bigint"],
        [Symbol("x"), "a symbol"],
        // What TextDecoder.decode refuses too: a proxy is not the view it wraps.
        [new Proxy(new Uint8Array([60, 97, 62]), {}), "an object (Uint8Array)"],
        [new Proxy({}, { get() { throw new Error("a trap"); } }), "an object"],
    ];
    for (const [value, described] of table) {
        assert.throws(() => convert(value), {
            name: "TypeError",
            message: `tagcase: convert() expects a string, ${BYTES}, not ${described}`,
        });
        assert.throws(() => new Converter().convert(value), TypeError);
        assert.throws(() => convertInPlace(value), {
            name: "TypeError",
            message: `tagcase: convertInPlace() expects ${BYTES} (a string cannot change in place), not ${described}`,
        });
        assert.throws(() => new Converter().convertInto(value, new Uint8Array(4)), {
            name: "TypeError",
            message: `tagcase: convertInto() expects ${BYTES}, not ${described}`,
        });
        assert.throws(() => new Converter().convertInto(new Uint8Array(4), value), TypeError);
    }
    assert.throws(() => convertInPlace("<a>"), /not a string/);
    assert.throws(() => new Converter().convertInto("<a>", new Uint8Array(3)), /not a string/);
});

test("bytes whose buffer was transferred", () => {
    const bytes = new TextEncoder().encode("<a>");
    const view = new DataView(bytes.buffer);
    const buffer = bytes.buffer;
    structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
    for (const detached of [bytes, view, buffer]) {
        for (const call of [() => convert(detached), () => convertInPlace(detached)]) {
            assert.throws(call, { name: "TypeError", message: /was given bytes whose buffer is detached/ });
        }
    }
    // An empty array is not a detached one.
    assert.deepEqual(convert(new Uint8Array(0)), new Uint8Array(0));
    assert.deepEqual(convert(new ArrayBuffer(0)), new Uint8Array(0));
});

test("a wrong piece leaves a converter where it was", () => {
    const converter = new Converter();
    converter.convert("<a");
    assert.throws(() => converter.convert(7), TypeError);
    assert.throws(() => converter.convertInto(new Uint8Array(2), 7), TypeError);
    assert.deepEqual([converter.inTag, converter.inQuote], [true, false]);
    assert.equal(converter.convert("b>c"), "B>c");
});

test("a state that is not one", () => {
    for (const state of [null, 1, "x", {}, { inTag: 1, inQuote: 0 }, { inTag: true }]) {
        assert.throws(() => new Converter(state), {
            name: "TypeError",
            message: /^tagcase: new Converter\(\) expects nothing or a state such as \{ inTag: false, inQuote: false \}, not /,
        });
    }
});
