// The package's types in a project with neither the DOM library nor
// @types/node ("lib": ["ES2022"], "types": []): TagCaseStream is the
// package's own structural stream type, typed as the platform's would be.
// Checked by tsc 5.9 and 5.4 --strict --noEmit, ESM under Node16 and
// bundler resolution.
import { convert, Converter, TagCaseStream } from "tagcase";
import type { Bytes, StreamPair } from "tagcase";

const text: string = convert("<a>");
const bytes: Uint8Array = convert(new Uint8Array(3));
const state = new Converter().state;
const pair: StreamPair<Bytes, Uint8Array> = new TagCaseStream();

async function convertChunks(chunks: Bytes[]): Promise<Uint8Array[]> {
    const stream = new TagCaseStream();
    const writer = stream.writable.getWriter();
    const writing = (async () => {
        for (const chunk of chunks) {
            await writer.write(chunk);
        }
        await writer.close();
    })();
    const converted: Uint8Array[] = [];
    for await (const chunk of stream.readable) {
        converted.push(chunk);
    }
    const reader = new TagCaseStream().readable.getReader();
    const first = await reader.read();
    if (!first.done) {
        converted.push(first.value);
    }
    // @ts-expect-error: the stream takes bytes, not strings
    await new TagCaseStream().writable.getWriter().write("<a>");
    await writing;
    return converted;
}
export { text, bytes, state, pair, convertChunks };
