// The WebAssembly kernel in use (SIMD, or the portable one when Node is made
// to look like a runtime without SIMD) against the rule: every length around
// the 64-byte block split everywhere, random documents across the module's
// 64 KiB buffer split at random against the native program, and the fuzzer's
// seeds.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { nativeConvert, randomMarkup, randomSource, referenceConvert, sourceDir, tagcase } from "./support/common.mjs";

const { convert, Converter } = tagcase;

// Short inputs go a plain JavaScript way and long ones through the module:
// lengths on both sides, split so that the flags pass from one way to the other.
test("every length from 0 to 200 and from 256 to 400, whole and split at every place", () => {
    const random = randomSource(64);
    const lengths = [...Array(201).keys(), ...Array.from({ length: 145 }, (_, k) => 256 + k)];
    for (const length of lengths) {
        const input = randomMarkup(random, length);
        for (const start of [{ inTag: false, inQuote: false }, { inTag: true, inQuote: false }]) {
            const [expected] = referenceConvert(input, start);
            for (let cut = 0; cut <= length; ++cut) {
                const converter = new Converter();
                if (start.inTag) {
                    converter.convert("<");
                }
                const output = new Uint8Array(length);
                output.set(converter.convert(input.subarray(0, cut)));
                output.set(converter.convert(input.subarray(cut)), cut);
                assert.deepEqual(output, expected, `length ${length}, cut at ${cut}`);
                const [, flags] = referenceConvert(input, start);
                assert.deepEqual([converter.inTag, converter.inQuote], [flags.inTag, flags.inQuote]);
            }
        }
    }
});

test("random documents split at random places give the native program's output", () => {
    const random = randomSource(2026);
    for (let round = 0; round < 40; ++round) {
        const input = randomMarkup(random, random(round % 5 === 0 ? 400_000 : 3000));
        const expected = nativeConvert(input);
        const cuts = Array.from({ length: random(6) }, () => random(input.length + 1)).sort((a, b) => a - b);
        const converter = new Converter();
        const output = new Uint8Array(input.length);
        let start = 0;
        for (const cut of [...cuts, input.length]) {
            if (round % 2 === 0) {
                output.set(converter.convert(input.subarray(start, cut)), start);
            } else {
                output.set(input.subarray(start, cut), start);
                converter.convertInPlace(output.subarray(start, cut));
            }
            start = cut;
        }
        assert.ok(Buffer.compare(output, expected) === 0, `round ${round}, ${input.length} bytes, cuts ${cuts}`);
    }
});

test("the fuzzer's seeds give the native program's output", () => {
    const seeds = join(sourceDir, "fuzz", "seeds");
    const files = readdirSync(seeds);
    assert.ok(files.length > 0);
    for (const file of files) {
        const input = new Uint8Array(readFileSync(join(seeds, file)));
        assert.ok(Buffer.compare(convert(input), nativeConvert(input)) === 0, file);
    }
});
