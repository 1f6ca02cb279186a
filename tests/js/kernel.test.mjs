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

test("ranges convert from the states their effects scan to, exactly as the whole", () => {
    // A document cut into 1 to 64 ranges: each range advanced from both
    // inTag starts gives its effect; scanned in order, the effects give each
    // range's start, which advancing range after range reaches too; every
    // range converted from it gives the native program's output. As bytes
    // and as a string of the same code units.
    const random = randomSource(28);
    // Each byte as the code unit of the same value (TextDecoder's "latin1" is windows-1252).
    const latin1 = (bytes) => {
        let text = "";
        for (let i = 0; i < bytes.length; i += 8192) {
            text += String.fromCharCode(...bytes.subarray(i, i + 8192));
        }
        return text;
    };
    for (let round = 0; round < 60; ++round) {
        const bytes = randomMarkup(random, random(round % 5 === 0 ? 300_000 : 3000));
        const expected = nativeConvert(bytes);
        const cuts = Array.from({ length: random(64) }, () => random(bytes.length + 1)).sort((a, b) => a - b);
        const bounds = [0, ...cuts, bytes.length];
        const asText = round % 2 === 1;
        const text = asText ? latin1(bytes) : null;
        const range = (k) => (asText ? text.slice(bounds[k], bounds[k + 1]) : bytes.subarray(bounds[k], bounds[k + 1]));
        let state = { inTag: false, inQuote: false };
        const sequential = new Converter();
        const output = [];
        for (let k = 0; k + 1 < bounds.length; ++k) {
            assert.deepEqual(state, sequential.state, `round ${round}, range ${k}`);
            output.push(new Converter(state).convert(range(k)));
            const effect = [false, true].map((inTag) => {
                const converter = new Converter({ inTag, inQuote: false });
                converter.advance(range(k));
                return converter.state;
            });
            const fromHere = effect[state.inTag ? 1 : 0];
            state = { inTag: fromHere.inTag, inQuote: state.inQuote !== fromHere.inQuote };
            sequential.advance(range(k));
        }
        const converted = asText
            ? Uint8Array.from(output.join(""), (unit) => unit.charCodeAt(0))
            : Buffer.concat(output);
        assert.ok(Buffer.compare(converted, expected) === 0, `round ${round}, ${bounds.length - 1} ranges`);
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
