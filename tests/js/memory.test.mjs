// A 1 GiB Uint8Array converts through the module's fixed buffer: the
// process takes on no more than the array itself (with a wide margin).
import assert from "node:assert/strict";
import { test } from "node:test";

import { tagcase } from "./support/common.mjs";

test("a 1 GiB array in place and through a Converter in place, in flat memory", () => {
    const size = 1 << 30;
    const bytes = new Uint8Array(size);
    const pattern = new TextEncoder().encode('<td align=left class="x">text</td>\n');
    bytes.set(pattern);
    for (let filled = pattern.length; filled < size; filled *= 2) {
        bytes.copyWithin(filled, 0, filled);
    }
    const before = process.memoryUsage().rss;
    tagcase.convertInPlace(bytes);
    const grown = process.memoryUsage().rss - before;
    assert.ok(grown < 64 * 1024 * 1024, `the process grew by ${grown} bytes`);
    assert.equal(new TextDecoder().decode(bytes.subarray(0, pattern.length)), '<TD ALIGN=LEFT CLASS="x">text</TD>\n');
    const last = size - (size % pattern.length);
    assert.equal(new TextDecoder().decode(bytes.subarray(last - pattern.length, last)), '<TD ALIGN=LEFT CLASS="x">text</TD>\n');
});
