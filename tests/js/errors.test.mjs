// Wrong input: a TypeError that says what was expected, and nothing
// converted.
import assert from "node:assert/strict";
import { test } from "node:test";

import { tagcase } from "./support/common.mjs";

const { convert, convertInPlace, Converter } = tagcase;

test("what is not a string or a Uint8Array", () => {
    const table = [
        [42, "a number"],
        [null, "null"],
        [undefined, "an undefined"],
        [{}, "an object (Object)"],
        [new ArrayBuffer(4), "an object (ArrayBuffer)"],
        [new Uint16Array(4), "an object (Uint16Array)"],
        [10n, "a bigint"],
    ];
    for (const [value, described] of table) {
        assert.throws(() => convert(value), {
            name: "TypeError",
            message: `tagcase: convert() expects a string or a Uint8Array, not ${described}`,
        });
        assert.throws(() => new Converter().convert(value), TypeError);
        assert.throws(() => convertInPlace(value), {
            name: "TypeError",
            message: `tagcase: convertInPlace() expects a Uint8Array (a string cannot change in place), not ${described}`,
        });
    }
    assert.throws(() => convertInPlace("<a>"), /not a string/);
});

test("a Uint8Array whose buffer was transferred", () => {
    const bytes = new TextEncoder().encode("<a>");
    structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
    for (const call of [() => convert(bytes), () => convertInPlace(bytes)]) {
        assert.throws(call, { name: "TypeError", message: /whose buffer is detached/ });
    }
    // An empty array is not a detached one.
    assert.deepEqual(convert(new Uint8Array(0)), new Uint8Array(0));
});

test("a wrong piece leaves a converter where it was", () => {
    const converter = new Converter();
    converter.convert("<a");
    assert.throws(() => converter.convert(7), TypeError);
    assert.deepEqual([converter.inTag, converter.inQuote], [true, false]);
    assert.equal(converter.convert("b>c"), "B>c");
});
