// TagCaseStream: chunks of odd sizes, and the one-line way to use it with
// Node's pipeline and file streams.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Duplex } from "node:stream";
import { pipeline } from "node:stream/promises";
import { createReadStream, createWriteStream } from "node:fs";
import { test } from "node:test";

import { nativeConvert, randomMarkup, randomSource, readAll, tagcase } from "./support/common.mjs";

const { TagCaseStream } = tagcase;

function chunked(bytes, sizes) {
    const chunks = [];
    for (let start = 0, k = 0; start < bytes.length; ++k) {
        const size = sizes[k % sizes.length];
        chunks.push(bytes.slice(start, start + size));
        start += size;
    }
    return chunks;
}

test("chunks of odd sizes, as views and ArrayBuffers, come out as the native program's output", async () => {
    const random = randomSource(7);
    for (const sizes of [[1], [3, 1, 4, 1, 5], [63, 65], [65537], [1000, 131_073, 7]]) {
        // Small chunks of a small document; large ones across the module's buffer.
        const input = randomMarkup(random, sizes[0] < 10 ? 5000 : 300_000);
        const expected = nativeConvert(input);
        const chunks = chunked(input, sizes).map((chunk, k) =>
            k % 3 === 1 ? chunk.buffer : k % 3 === 2 ? new DataView(chunk.buffer) : chunk,
        );
        const output = await readAll(ReadableStream.from(chunks).pipeThrough(new TagCaseStream()));
        assert.ok(Buffer.compare(output, expected) === 0, `chunk sizes ${sizes}`);
    }
});

test("with Node's pipeline, from one file to another, as the README shows", async () => {
    const folder = mkdtempSync(join(tmpdir(), "tagcase-"));
    try {
        const input = randomMarkup(randomSource(8), 1_000_000);
        writeFileSync(join(folder, "in.html"), input);
        await pipeline(
            createReadStream(join(folder, "in.html")),
            Duplex.fromWeb(new TagCaseStream()),
            createWriteStream(join(folder, "out.html")),
        );
        assert.ok(Buffer.compare(readFileSync(join(folder, "out.html")), nativeConvert(input)) === 0);
    } finally {
        rmSync(folder, { recursive: true });
    }
});

test("a chunk that is not bytes errors the stream with a TypeError", async () => {
    const stream = ReadableStream.from(["<a>"]).pipeThrough(new TagCaseStream());
    await assert.rejects(readAll(stream), (error) => {
        assert.ok(error instanceof TypeError);
        assert.match(error.message, /TagCaseStream expects chunks of bytes \(a Uint8Array, another ArrayBuffer view or an ArrayBuffer\), not a string/);
        return true;
    });
});
