// Bytes as the platform hands them over: any ArrayBuffer view, an
// ArrayBuffer, from another realm; converting into the caller's own buffer;
// a converter's state carried to another converter.
import assert from "node:assert/strict";
import { test } from "node:test";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import vm from "node:vm";

import { nativeConvert, packageDir, randomMarkup, randomSource, readAll, tagcase } from "./support/common.mjs";

const { convert, convertInPlace, Converter, TagCaseStream } = tagcase;

const text = '<a href="x" class=nav>Home</a><td align=left>';
const converted = '<A HREF="x" CLASS=NAV>Home</A><TD ALIGN=LEFT>';
const encode = (value) => new TextEncoder().encode(value);
const decode = (bytes) => new TextDecoder().decode(bytes);

// Each kind of bytes over the text's bytes, at an offset into a larger buffer.
function kinds(realm = globalThis) {
    const make = (Kind) => {
        const bytes = encode(text);
        const buffer = new realm.ArrayBuffer(bytes.length + 6);
        new realm.Uint8Array(buffer, 2, bytes.length).set(bytes);
        return new Kind(buffer, 2, bytes.length / (Kind.BYTES_PER_ELEMENT ?? 1));
    };
    const whole = new realm.ArrayBuffer(text.length);
    new realm.Uint8Array(whole).set(encode(text));
    return [
        ["Uint8Array", make(realm.Uint8Array)],
        ["Uint8ClampedArray", make(realm.Uint8ClampedArray)],
        ["Int8Array", make(realm.Int8Array)],
        ["DataView", make(realm.DataView)],
        ["ArrayBuffer", whole],
        ["SharedArrayBuffer", (() => {
            const shared = new realm.SharedArrayBuffer(text.length);
            new realm.Uint8Array(shared).set(encode(text));
            return shared;
        })()],
    ];
}
const bytesOf = (value) =>
    ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength) : new Uint8Array(value);

test("every kind of bytes, from this realm and another, through every function", async () => {
    const otherRealm = vm.runInNewContext("globalThis");
    assert.equal(otherRealm.Uint8Array === Uint8Array, false);
    for (const realm of [globalThis, otherRealm]) {
        for (const [name, value] of kinds(realm)) {
            const label = `${name}${realm === globalThis ? "" : " from another realm"}`;
            const result = convert(value);
            assert.ok(result instanceof Uint8Array && result.buffer instanceof ArrayBuffer, label);
            assert.equal(decode(result), converted, label);
            assert.equal(decode(bytesOf(value)), text, `convert() changed its input: ${label}`);

            assert.equal(convertInPlace(value), value, label);
            assert.equal(decode(bytesOf(value)), converted, label);

            const fresh = kinds(realm).find(([kind]) => kind === name)[1];
            const output = new Uint8Array(text.length);
            assert.deepEqual(new Converter().convertInto(fresh, output), { read: text.length, written: text.length });
            assert.equal(decode(output), converted, label);

            const streamed = await readAll(
                ReadableStream.from([kinds(realm).find(([kind]) => kind === name)[1]]).pipeThrough(new TagCaseStream()),
            );
            assert.equal(decode(streamed), converted, label);
        }
    }
    // A Node Buffer is a Uint8Array, and stays the Buffer it was.
    const buffer = Buffer.from(text);
    assert.equal(convertInPlace(buffer), buffer);
    assert.equal(buffer.toString(), converted);
});

test("into the caller's buffer: as many bytes as fit, in place, never overlapping", () => {
    const random = randomSource(11);
    const input = randomMarkup(random, 200_000);
    const expected = nativeConvert(input);
    // Pieces into one reused buffer, some longer than it, some far shorter.
    const buffer = new Uint8Array(70_000);
    const output = new Uint8Array(input.length);
    const converter = new Converter();
    for (let start = 0; start < input.length; ) {
        const size = [1, 300, 69_999, 100_000][random(4)];
        const { read, written } = converter.convertInto(input.subarray(start, start + size), buffer);
        assert.equal(read, Math.min(size, buffer.length, input.length - start));
        assert.equal(written, read);
        output.set(buffer.subarray(0, written), start);
        start += read;
    }
    assert.ok(Buffer.compare(output, expected) === 0);

    // The input itself as the output is in place.
    const same = encode(text);
    new Converter().convertInto(same, same);
    assert.equal(decode(same), converted);

    // Overlapping memory would read bytes already written: refused, unchanged.
    const shared = encode(`${text}${text}`);
    const before = shared.slice();
    assert.throws(() => new Converter().convertInto(shared.subarray(0, 40), shared.subarray(1, 41)), {
        name: "RangeError",
        message: "tagcase: convertInto() was given an output that overlaps its input",
    });
    assert.deepEqual(shared, before);
    // Side by side in one buffer is not an overlap.
    new Converter().convertInto(shared.subarray(0, text.length), shared.subarray(text.length));
    assert.equal(decode(shared), `${text}${converted}`);
});

test("shared memory seen through two SharedArrayBuffer objects converts right whatever the overlap", () => {
    // A structured clone of a SharedArrayBuffer (as postMessage gives) is
    // another object over the same memory: nothing tells the two apart.
    const random = randomSource(13);
    const shared = new SharedArrayBuffer(400_000);
    const alias = structuredClone(shared);
    for (const length of [100, 200_000]) {
        // Where the output starts, against the input at 100,000.
        for (const shift of [-70_000, -16, -1, 0, 1, 16, 70_000]) {
            const input = randomMarkup(random, length);
            new Uint8Array(shared).set(input, 100_000);
            const converter = new Converter();
            const result = converter.convertInto(
                new Uint8Array(shared, 100_000, length),
                new Uint8Array(alias, 100_000 + shift, length),
            );
            assert.deepEqual(result, { read: length, written: length });
            const output = new Uint8Array(shared, 100_000 + shift, length);
            assert.ok(Buffer.compare(output, nativeConvert(input)) === 0, `${length} bytes, output at ${shift}`);
            const whole = new Converter();
            whole.convert(input);
            assert.deepEqual(converter.state, whole.state, `${length} bytes, output at ${shift}`);
        }
    }
    // Shared memory into other shared memory, apart.
    const input = randomMarkup(random, 200_000);
    const source = new SharedArrayBuffer(input.length);
    new Uint8Array(source).set(input);
    const target = new SharedArrayBuffer(input.length);
    new Converter().convertInto(new Uint8Array(source), target);
    assert.ok(Buffer.compare(new Uint8Array(target), nativeConvert(input)) === 0);
    assert.ok(Buffer.compare(new Uint8Array(source), input) === 0, "the input changed");
});

test("shared memory is known where the global SharedArrayBuffer is hidden", () => {
    // As on a page that is not cross-origin isolated: no global, yet shared
    // WebAssembly memory hands out SharedArrayBuffers, a new one after each
    // grow(), over the same memory. Input and output through the two, the
    // output 16 bytes ahead, must convert right.
    const input = randomMarkup(randomSource(14), 200_000);
    const script = `
        import { readFileSync } from "node:fs";
        const tagcase = await import(${JSON.stringify(pathToFileURL(join(packageDir, "index.js")).href)});
        if (typeof SharedArrayBuffer !== "undefined") throw new Error("the global is still there");
        const input = readFileSync(0);
        const memory = new WebAssembly.Memory({ initial: 8, maximum: 16, shared: true });
        const before = memory.buffer;
        memory.grow(1);
        const after = memory.buffer;
        new Uint8Array(before).set(input, 100000);
        new tagcase.Converter().convertInto(
            new Uint8Array(before, 100000, input.length),
            new Uint8Array(after, 100016, input.length),
        );
        tagcase.convert(after); // a SharedArrayBuffer is bytes, not a TypeError
        process.stdout.write(Buffer.from(new Uint8Array(after, 100016, input.length)));
    `;
    const child = spawnSync(
        process.execPath,
        ["--no-harmony-sharedarraybuffer", "--input-type=module", "-e", script],
        { input, maxBuffer: 1 << 24 },
    );
    assert.equal(child.status, 0, child.stderr.toString());
    assert.ok(Buffer.compare(child.stdout, nativeConvert(input)) === 0, "wrong output through hidden shared memory");
});

test("a state read off one converter resumes the document in another", () => {
    const random = randomSource(12);
    for (let round = 0; round < 50; ++round) {
        const input = randomMarkup(random, 1 + random(5000));
        const cut = random(input.length + 1);
        const first = new Converter();
        const head = first.convert(input.subarray(0, cut));
        // The state as it would travel: through JSON, or a structured clone.
        const state = round % 2 ? JSON.parse(JSON.stringify(first.state)) : structuredClone(first.state);
        assert.deepEqual(state, { inTag: first.inTag, inQuote: first.inQuote });
        const second = new Converter(state);
        const tail = second.convert(input.subarray(cut));
        assert.ok(Buffer.compare(Buffer.concat([head, tail]), nativeConvert(input)) === 0, `round ${round}`);
    }
    // Reading the state is a copy: changing it changes no converter.
    const converter = new Converter({ inTag: true, inQuote: false });
    converter.state.inTag = false;
    assert.equal(converter.convert("a>b"), "A>b");
});

// Views that lie about their memory through properties of their own or of
// a subclass: the package reads a view's buffer, offset and length from the
// platform's own getters, so it converts the memory the view really covers
// and sees every overlap.
test("a view that lies about its memory converts what it covers, and its overlaps are seen", async () => {
    const decoy = new ArrayBuffer(4096);
    const lies = {
        buffer: { get: () => decoy },
        byteOffset: { get: () => 2048 },
        byteLength: { get: () => 1 },
        length: { get: () => 1 },
    };
    class LyingBytes extends Uint8Array {}
    Object.defineProperties(LyingBytes.prototype, lies);
    class OtherMemory extends Uint8Array {
        static get [Symbol.species]() {
            return function () {
                return new Uint8Array(decoy, 0, 1);
            };
        }
        subarray() {
            return new Uint8Array(decoy, 0, 1);
        }
    }
    class LyingView extends DataView {}
    Object.defineProperties(LyingView.prototype, lies);
    const disguises = [
        ["a Uint8Array subclass whose getters lie", (buffer, offset, length) => new LyingBytes(buffer, offset, length)],
        ["a Uint8Array with lying getters of its own", (buffer, offset, length) =>
            Object.defineProperties(new Uint8Array(buffer, offset, length), lies)],
        ["a Uint8Array subclass whose subarray and species give other memory", (buffer, offset, length) =>
            new OtherMemory(buffer, offset, length)],
        ["a DataView subclass whose getters lie", (buffer, offset, length) => new LyingView(buffer, offset, length)],
        ["a DataView with lying getters of its own", (buffer, offset, length) =>
            Object.defineProperties(new DataView(buffer, offset, length), lies)],
    ];
    const random = randomSource(17);
    for (const [name, disguise] of disguises) {
        // Short and long inputs: the plain loop and the module.
        for (const length of [40, 100_000]) {
            const label = `${name}, ${length} bytes`;
            const input = randomMarkup(random, length);
            const expected = nativeConvert(input);
            const buffer = new ArrayBuffer(length + 16);
            const real = new Uint8Array(buffer, 8, length);
            real.set(input);
            assert.ok(Buffer.compare(convert(disguise(buffer, 8, length)), expected) === 0, `convert: ${label}`);
            assert.ok(Buffer.compare(new Converter().convert(disguise(buffer, 8, length)), expected) === 0, label);

            // Into overlapping memory of the same buffer, disguised on either side.
            const before = new Uint8Array(buffer).slice();
            for (const [source, target] of [
                [disguise(buffer, 8, length), new Uint8Array(buffer, 9, length)],
                [new Uint8Array(buffer, 8, length), disguise(buffer, 7, length)],
            ]) {
                assert.throws(() => new Converter().convertInto(source, target), {
                    name: "RangeError",
                    message: "tagcase: convertInto() was given an output that overlaps its input",
                }, label);
                assert.deepEqual(new Uint8Array(buffer), before, `the buffer changed: ${label}`);
            }
            // Into memory apart from it: all of it, wherever the disguise says it is.
            const output = new Uint8Array(length);
            assert.deepEqual(new Converter().convertInto(disguise(buffer, 8, length), output), { read: length, written: length }, label);
            assert.ok(Buffer.compare(output, expected) === 0, `convertInto: ${label}`);
            const target = new ArrayBuffer(length + 4);
            new Converter().convertInto(input, disguise(target, 4, length));
            assert.ok(Buffer.compare(new Uint8Array(target, 4), expected) === 0, `convertInto a disguised output: ${label}`);

            const streamed = await readAll(ReadableStream.from([disguise(buffer, 8, length)]).pipeThrough(new TagCaseStream()));
            assert.ok(Buffer.compare(streamed, expected) === 0, `TagCaseStream: ${label}`);

            // In place: the memory the view covers, and nothing else.
            const disguised = disguise(buffer, 8, length);
            assert.equal(convertInPlace(disguised), disguised);
            assert.ok(Buffer.compare(real, expected) === 0, `convertInPlace: ${label}`);
            assert.deepEqual(new Uint8Array(buffer, 0, 8), new Uint8Array(8), label);
            assert.deepEqual(new Uint8Array(decoy), new Uint8Array(4096), `the decoy changed: ${label}`);

            // advance() moves the flags over the real bytes.
            const scanner = new Converter();
            scanner.advance(disguise(buffer, 8, length));
            const whole = new Converter();
            whole.convert(expected);
            assert.deepEqual(scanner.state, whole.state, `advance: ${label}`);
        }
    }
});
