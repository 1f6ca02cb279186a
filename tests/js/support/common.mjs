// What the package's tests share: the package under test, the rule's cases
// (tests/cases.txt, which the C++ tests read too), a byte-at-a-time
// statement of the rule, random markup and the native program.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

function required(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set: run the tests with ctest (preset wasm)`);
    }
    return value;
}

export const sourceDir = required("TAGCASE_SOURCE_DIR");
export const packageDir = required("TAGCASE_PACKAGE");
export const modulesDir = required("TAGCASE_MODULES");
export const expectedKernel = required("TAGCASE_EXPECT_KERNEL");
export const tagcase = await import(pathToFileURL(join(packageDir, "index.js")).href);

// \n \r \t \0 \\ and \xHH stand for bytes a line cannot hold.
function unescape(text) {
    const bytes = [];
    for (let i = 0; i < text.length; ++i) {
        if (text[i] !== "\\" || i + 1 === text.length) {
            bytes.push(text.charCodeAt(i));
            continue;
        }
        const code = text[++i];
        if (code === "x") {
            bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
            i += 2;
        } else {
            bytes.push({ n: 10, r: 13, t: 9, 0: 0 }[code] ?? code.charCodeAt(0));
        }
    }
    return Uint8Array.from(bytes);
}

export const cases = [];
for (const line of readFileSync(join(sourceDir, "tests", "cases.txt"), "latin1").split("\n")) {
    if (line.startsWith("in:")) {
        cases.push({ input: unescape(line.slice(3)), expected: null });
    } else if (line.startsWith("out:")) {
        cases.at(-1).expected = unescape(line.slice(4));
    }
}

// The rule, one byte (or code unit) at a time; `flags` as the package's
// Converter reports them. Returns [output, flags].
export function referenceConvert(input, flags = { inTag: false, inQuote: false }) {
    let { inTag, inQuote } = flags;
    const output = new input.constructor(input.length);
    for (let i = 0; i < input.length; ++i) {
        const unit = input[i];
        inTag = unit === 0x3c || (inTag && unit !== 0x3e);
        if (inTag && unit === 0x22) {
            inQuote = !inQuote;
        }
        output[i] = inTag && !inQuote && unit >= 0x61 && unit <= 0x7a ? unit - 0x20 : unit;
    }
    return [output, { inTag, inQuote }];
}

// A small, seedable generator: the same documents on every run.
export function randomSource(seed) {
    let state = BigInt(seed) | 1n;
    return (limit) => {
        state ^= state << 13n;
        state &= 0xffffffffffffffffn;
        state ^= state >> 7n;
        state ^= state << 17n;
        state &= 0xffffffffffffffffn;
        return Number(state % BigInt(limit));
    };
}

// Markup dense in what matters: delimiters, quotes, letters near the range,
// bytes from 0x80 up.
const ALPHABET = Uint8Array.from(Buffer.from('<<>>""abczyxAZ`{ =\'\n\0\x80\xc3\xa9\xff', "latin1"));
export function randomMarkup(random, length) {
    const bytes = new Uint8Array(length);
    for (let i = 0; i < length; ++i) {
        bytes[i] = random(4) === 0 ? random(256) : ALPHABET[random(ALPHABET.length)];
    }
    return bytes;
}

// The native program's output for `input`, the reference for large inputs.
export function nativeConvert(input) {
    const result = spawnSync(required("TAGCASE_PROGRAM"), { input, maxBuffer: input.length + 1024 });
    if (result.status !== 0) {
        throw new Error(`the native program failed: ${result.stderr}`);
    }
    return new Uint8Array(result.stdout.buffer, result.stdout.byteOffset, result.stdout.length);
}

// The same bytes as a string of code units 0 to 255, each standing for its
// byte: the rule gives the same on both.
export const asLatin1 = (bytes) => Buffer.from(bytes).toString("latin1");
export const fromLatin1 = (text) => Uint8Array.from(Buffer.from(text, "latin1"));

// A stream's bytes, joined. (Node's Response would do, but it needs
// WebAssembly itself, which one run of the tests takes away.)
export async function readAll(stream) {
    const chunks = [];
    for await (const chunk of stream) {
        chunks.push(chunk);
    }
    return new Uint8Array(Buffer.concat(chunks));
}
