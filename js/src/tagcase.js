// tagcase for JavaScript: raise a-z to A-Z inside markup tags and outside
// double-quoted values, with the tagcase library compiled to WebAssembly.
//
// The build puts both modules in this file (base64): one with the SIMD
// kernel, and one with the portable kernel for runtimes without SIMD. Both
// are small enough to compile synchronously, even on a browser's main
// thread, so the package is ready as soon as it is imported.

const SIMD128_MODULE = "@SIMD128_MODULE@";
const SCALAR_MODULE = "@SCALAR_MODULE@";

function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) {
        bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
}

// The SIMD module where the runtime validates it, else the portable one.
function instantiate() {
    const simd128 = decodeBase64(SIMD128_MODULE);
    const bytes = WebAssembly.validate(simd128) ? simd128 : decodeBase64(SCALAR_MODULE);
    return new WebAssembly.Instance(new WebAssembly.Module(bytes), {}).exports;
}

const wasm = instantiate();
// The module's memory has a fixed size, so this view stays valid: every
// input passes through it, a piece at a time, whatever its length.
const piece = new Uint8Array(wasm.memory.buffer, wasm.buffer(), wasm.buffer_size());
const IN_TAG = 1;
const IN_QUOTE = 2;

function cString(address) {
    const bytes = new Uint8Array(wasm.memory.buffer, address);
    return String.fromCharCode(...bytes.subarray(0, bytes.indexOf(0)));
}

/** The kernel that converts here: "simd128" or "scalar". */
const kernel = cString(wasm.kernel_name());
/** The version of the tagcase library inside, such as "1.3.0". */
const version = cString(wasm.version());

// --- Checking what callers pass -------------------------------------------

function describe(value) {
    if (value === null) {
        return "null";
    }
    if (typeof value === "object") {
        const name = value.constructor && value.constructor.name;
        return name ? `an object (${name})` : "an object";
    }
    const type = typeof value;
    return /^[aeiou]/.test(type) ? `an ${type}` : `a ${type}`;
}

// A view whose ArrayBuffer was transferred or detached reads as empty:
// making another view of the buffer tells the two apart.
function isDetached(bytes) {
    if (bytes.byteLength !== 0) {
        return false;
    }
    try {
        new Uint8Array(bytes.buffer, 0, 0);
        return false;
    } catch {
        return true;
    }
}

function checkedBytes(value, caller, expected) {
    if (!(value instanceof Uint8Array)) {
        throw new TypeError(`tagcase: ${caller} expects ${expected}, not ${describe(value)}`);
    }
    if (isDetached(value)) {
        throw new TypeError(`tagcase: ${caller} was given a Uint8Array whose buffer is detached`);
    }
    return value;
}

// --- Conversion through the module's memory ---------------------------------

// Converts `input` into `output` (the same array, or one as long), from
// `flags`; returns the flags where the input ends.
function convertBytes(flags, input, output) {
    for (let offset = 0; offset < input.length; offset += piece.length) {
        const part = input.subarray(offset, offset + piece.length);
        piece.set(part);
        flags = wasm.convert(flags, part.length);
        output.set(piece.subarray(0, part.length), offset);
    }
    return flags;
}

const encoder = new TextEncoder();
// ignoreBOM keeps a leading U+FEFF, which is text like any other here.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

// A string without lone surrogates goes through UTF-8: for such text the
// rule gives the same on its bytes as on its UTF-16 code units, since every
// byte of a character beyond ASCII is 0x80 or above. Returns [flags, result].
function convertWellFormed(flags, text) {
    let result = "";
    let rest = text;
    while (rest.length > 0) {
        // encodeInto writes whole characters only, so a piece never ends
        // inside one.
        const { read, written } = encoder.encodeInto(rest, piece);
        flags = wasm.convert(flags, written);
        result += decoder.decode(piece.subarray(0, written));
        rest = rest.slice(read);
    }
    return [flags, result];
}

// A surrogate without its partner: UTF-8 cannot carry it, and the rule
// leaves it as it is.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const isWellFormed = String.prototype.isWellFormed
    ? (text) => text.isWellFormed()
    : (text) => !new RegExp(LONE_SURROGATE.source).test(text);

function convertString(flags, text) {
    if (isWellFormed(text)) {
        return convertWellFormed(flags, text);
    }
    let result = "";
    let start = 0;
    for (const match of text.matchAll(LONE_SURROGATE)) {
        const [after, converted] = convertWellFormed(flags, text.slice(start, match.index));
        flags = after;
        result += converted + match[0];
        start = match.index + 1;
    }
    const [after, converted] = convertWellFormed(flags, text.slice(start));
    return [after, result + converted];
}

// --- The interface ----------------------------------------------------------

/**
 * Converts a document handed over in pieces, split anywhere: the flags carry
 * from one piece to the next, so the pieces come out as the whole would.
 */
class Converter {
    #flags = 0;

    /** True after a `<` and up to the next `>`. */
    get inTag() {
        return (this.#flags & IN_TAG) !== 0;
    }

    /** True inside a double-quoted value, which the end of a tag leaves open. */
    get inQuote() {
        return (this.#flags & IN_QUOTE) !== 0;
    }

    /** Back to the start of a document, outside tags and quotes. */
    reset() {
        this.#flags = 0;
    }

    /**
     * Converts the next piece: a string gives a string, a Uint8Array a new
     * Uint8Array of the same length; the input is left as it is.
     */
    convert(input) {
        if (typeof input === "string") {
            const [flags, result] = convertString(this.#flags, input);
            this.#flags = flags;
            return result;
        }
        const bytes = checkedBytes(input, "convert()", "a string or a Uint8Array");
        const output = new Uint8Array(bytes.length);
        this.#flags = convertBytes(this.#flags, bytes, output);
        return output;
    }

    /** Converts the next piece of bytes in place, and returns the same array. */
    convertInPlace(bytes) {
        checkedBytes(bytes, "convertInPlace()", "a Uint8Array (a string cannot change in place)");
        this.#flags = convertBytes(this.#flags, bytes, bytes);
        return bytes;
    }
}

/** Converts a whole document: a string gives a string, a Uint8Array a new one. */
function convert(input) {
    return new Converter().convert(input);
}

/** Converts a whole document of bytes in place, and returns the same array. */
function convertInPlace(bytes) {
    return new Converter().convertInPlace(bytes);
}

/**
 * A stream of bytes in, the same bytes converted out, like the platform's
 * CompressionStream: `readable.pipeThrough(new TagCaseStream())`. Chunks are
 * Uint8Arrays (or other ArrayBuffer views, or ArrayBuffers).
 */
class TagCaseStream extends TransformStream {
    constructor() {
        const converter = new Converter();
        super({
            transform(chunk, controller) {
                let bytes = chunk;
                if (ArrayBuffer.isView(chunk) && !(chunk instanceof Uint8Array)) {
                    bytes = new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
                } else if (chunk instanceof ArrayBuffer) {
                    bytes = new Uint8Array(chunk);
                }
                controller.enqueue(
                    converter.convert(checkedBytes(bytes, "TagCaseStream", "chunks of bytes (Uint8Array)")),
                );
            },
        });
    }
}

export { convert, convertInPlace, Converter, TagCaseStream, kernel, version };
