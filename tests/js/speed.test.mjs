// Long strings convert in time linear in their length, and a string with
// lone surrogates, converted and read, costs little more than a
// well-formed one, on each kernel;
// the browsers run the same checks (tests/web/package.test.mjs).
import assert from "node:assert/strict";
import { test } from "node:test";
import v8 from "node:v8";
import vm from "node:vm";

import { nativeConvert, tagcase } from "./support/common.mjs";
import {
    LINEAR_BOUND,
    LONE_SURROGATE_BOUND,
    LONE_SURROGATE_DENSITIES,
    textHash,
    timeLinear,
    timeLoneSurrogates,
} from "./support/timing.mjs";

const UNIT =
    '<tr class="row"><td align=left>North</td><td align=right>+4%</td></tr>\n' +
    '<a href="page.html" title="Sales by region">Sales</a> and caf\u00e9 &amp; more.\n' +
    "<img src=chart.png width=640 alt='Chart \u00bd'><br>\n";
const MiB = 1 << 20;
// Each timed run starts on a collected heap, so that none pays for the
// garbage of the one before.
v8.setFlagsFromString("--expose-gc");
globalThis.gc = vm.runInNewContext("gc");

test("a 32 MiB string converts correctly, in time linear in its length", () => {
    const seen = timeLinear(tagcase, UNIT, 32 * MiB, 16, 5);
    const text = UNIT.repeat(Math.ceil((32 * MiB) / UNIT.length)).slice(0, 32 * MiB);
    const native = new TextDecoder().decode(nativeConvert(new TextEncoder().encode(text)));
    assert.equal(seen.hash, textHash(native));
    assert.ok(seen.joined, "the pieces did not join into the whole");
    console.log(`${tagcase.kernel}: 32 MiB in ${seen.wholeTime.toFixed(0)} ms, 2 MiB in ${seen.pieceTime.toFixed(1)} ms`);
    assert.ok(seen.wholeTime <= LINEAR_BOUND * seen.pieceTime, `32 MiB took ${seen.wholeTime} ms, 2 MiB ${seen.pieceTime} ms`);
});

test("a string with lone surrogates, converted and read, costs no more than four times a well-formed one", () => {
    for (const every of LONE_SURROGATE_DENSITIES) {
        const seen = timeLoneSurrogates(tagcase, 6 * MiB, every, 5);
        console.log(
            `${tagcase.kernel}: 6 M code units, one in ${every} a lone surrogate: ${seen.lone.toFixed(0)} ms, ` +
                `${seen.loneRead.toFixed(0)} ms with a first read; well-formed ${seen.wellFormed.toFixed(0)} ms, ` +
                `${seen.wellFormedRead.toFixed(0)} ms`,
        );
        assert.ok(seen.correct, `one in ${every}`);
        assert.ok(
            seen.loneRead <= LONE_SURROGATE_BOUND * seen.wellFormedRead,
            `one in ${every}: lone surrogates ${seen.loneRead} ms, well-formed ${seen.wellFormedRead} ms`,
        );
    }
});
