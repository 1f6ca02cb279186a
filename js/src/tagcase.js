// tagcase for JavaScript: raise a-z to A-Z inside markup tags and outside
// double-quoted values, with the tagcase library compiled to WebAssembly.
//
// The build puts both modules in this file (base64): one with the SIMD
// kernel, and one with the portable kernel for runtimes without SIMD. Both
// are small enough to compile synchronously, even on a browser's main
// thread, so the package is ready as soon as it is imported. Where no
// module may run (a runtime without WebAssembly, a page whose
// Content-Security-Policy lacks 'wasm-unsafe-eval'), the same rule runs in
// plain JavaScript instead: importing the package never fails.

const SIMD128_MODULE = "@SIMD128_MODULE@";
const SCALAR_MODULE = "@SCALAR_MODULE@";
const LIBRARY_VERSION = "@LIBRARY_VERSION@";

function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) {
        bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
}

// The SIMD module where the runtime validates it, else the portable one;
// null where WebAssembly is missing or compiling is refused.
function instantiate() {
    if (typeof WebAssembly !== "object" || WebAssembly === null) {
        return null;
    }
    try {
        const simd128 = decodeBase64(SIMD128_MODULE);
        const bytes = WebAssembly.validate(simd128) ? simd128 : decodeBase64(SCALAR_MODULE);
        return new WebAssembly.Instance(new WebAssembly.Module(bytes), {}).exports;
    } catch {
        return null;
    }
}

const wasm = instantiate();
// The module's memory has a fixed size, so this view stays valid: every
// input passes through it, a piece at a time, whatever its length.
const piece = wasm ? new Uint8Array(wasm.memory.buffer, wasm.buffer(), wasm.buffer_size()) : null;

function cString(address) {
    const bytes = new Uint8Array(wasm.memory.buffer, address);
    return String.fromCharCode(...bytes.subarray(0, bytes.indexOf(0)));
}

/** The kernel that converts here: "simd128", "scalar" or "javascript". */
const kernel = wasm ? cString(wasm.kernel_name()) : "javascript";
/** The version of the tagcase library inside, such as "1.5.0". */
const version = LIBRARY_VERSION;

// The flags cross into the module as one number.
const IN_TAG = 1;
const IN_QUOTE = 2;
const LESS_THAN = 0x3c;
const GREATER_THAN = 0x3e;
const QUOTE = 0x22;
const isLower = (unit) => unit >= 0x61 && unit <= 0x7a;

// Below this many bytes or code units, a plain JavaScript loop costs less
// than the copies into the module and out of it.
const SHORT = 256;

// --- Checking what callers pass -------------------------------------------

function describe(value) {
    if (value === null || value === undefined) {
        return String(value);
    }
    if (typeof value === "object") {
        let name;
        try {
            name = value.constructor && value.constructor.name;
        } catch {
            // a getter or proxy that throws: the message names no class
        }
        return typeof name === "string" && name ? `an object (${name})` : "an object";
    }
    const type = typeof value;
    return /^[aeiou]/.test(type) ? `an ${type}` : `a ${type}`;
}

// SharedArrayBuffer's prototype, also where the global is hidden (a page
// that is not cross-origin isolated), where shared WebAssembly memory still
// hands out SharedArrayBuffers; null where none can exist.
function sharedArrayBufferPrototype() {
    if (typeof SharedArrayBuffer === "function") {
        return SharedArrayBuffer.prototype;
    }
    try {
        return Object.getPrototypeOf(new WebAssembly.Memory({ initial: 0, maximum: 0, shared: true }).buffer);
    } catch {
        return null; // no WebAssembly, or no shared memory
    }
}
const sharedPrototype = sharedArrayBufferPrototype();

// These getters throw for anything but the real thing, whichever realm
// (iframe, vm context) made it.
const byteLengthOf = {
    ArrayBuffer: Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get,
    SharedArrayBuffer: sharedPrototype ? Object.getOwnPropertyDescriptor(sharedPrototype, "byteLength").get : null,
};
function isBuffer(value) {
    for (const getter of Object.values(byteLengthOf)) {
        try {
            if (getter) {
                getter.call(value);
                return true;
            }
        } catch {
            // not this kind
        }
    }
    return false;
}

function isShared(buffer) {
    if (!byteLengthOf.SharedArrayBuffer) {
        return false;
    }
    try {
        byteLengthOf.SharedArrayBuffer.call(buffer);
        return true;
    } catch {
        return false;
    }
}

const BYTES = "a Uint8Array, another ArrayBuffer view or an ArrayBuffer";

// A view's memory, read through the platform's own getters, taken here
// once: a view's own properties, or a subclass's, may say anything (another
// buffer, another offset), which would hide an overlap or point the
// conversion at other memory. The getters work on views from any realm.
const callGetter = (prototype, name) =>
    Function.prototype.call.bind(Object.getOwnPropertyDescriptor(prototype, name).get);
const TypedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
const typedArrayMemory = {
    buffer: callGetter(TypedArrayPrototype, "buffer"),
    byteOffset: callGetter(TypedArrayPrototype, "byteOffset"),
    byteLength: callGetter(TypedArrayPrototype, "byteLength"),
};
const dataViewMemory = {
    buffer: callGetter(DataView.prototype, "buffer"),
    byteOffset: callGetter(DataView.prototype, "byteOffset"),
    byteLength: callGetter(DataView.prototype, "byteLength"),
};
const isView = ArrayBuffer.isView;

// A plain Uint8Array of this realm over exactly the memory a view covers.
function bytesOfView(view) {
    let memory = typedArrayMemory;
    try {
        memory.buffer(view);
    } catch {
        memory = dataViewMemory; // not a typed array: the other kind of view
    }
    return new Uint8Array(memory.buffer(view), memory.byteOffset(view), memory.byteLength(view));
}

// The bytes of any ArrayBuffer view or ArrayBuffer, from any realm, as a
// plain Uint8Array of this one over the same memory (never the caller's
// object, whose methods and properties may be its own); a TypeError for
// anything else.
function bytesOf(value, caller, expected = BYTES) {
    let bytes;
    try {
        if (isView(value)) {
            bytes = bytesOfView(value);
        } else if (isBuffer(value)) {
            bytes = new Uint8Array(value);
        }
    } catch {
        // A view of a buffer that was transferred (detached) cannot be viewed again.
        throw new TypeError(`tagcase: ${caller} was given bytes whose buffer is detached`);
    }
    if (!bytes) {
        throw new TypeError(`tagcase: ${caller} expects ${expected}, not ${describe(value)}`);
    }
    // A transferred buffer reads as empty: making another view tells the two apart.
    if (bytes.byteLength === 0) {
        try {
            new Uint8Array(typedArrayMemory.buffer(bytes), 0, 0);
        } catch {
            throw new TypeError(`tagcase: ${caller} was given bytes whose buffer is detached`);
        }
    }
    return bytes;
}

// --- The rule in plain JavaScript -------------------------------------------

// Converts `input` into `output` (the same array, or one at least as long),
// from `flags`; returns the flags where the input ends.
function convertBytesPlain(flags, input, output) {
    let inTag = (flags & IN_TAG) !== 0;
    let inQuote = (flags & IN_QUOTE) !== 0;
    for (let i = 0; i < input.length; ++i) {
        const byte = input[i];
        if (byte === LESS_THAN) {
            inTag = true;
        } else if (byte === GREATER_THAN) {
            inTag = false;
        } else if (inTag && byte === QUOTE) {
            inQuote = !inQuote;
        }
        output[i] = inTag && !inQuote && isLower(byte) ? byte - 0x20 : byte;
    }
    return (inTag ? IN_TAG : 0) | (inQuote ? IN_QUOTE : 0);
}

// The string functions return the converted text and leave the flags where
// it ends here: on short strings, an array or object per call to carry both
// would cost as much as the conversion.
let flagsAfter = 0;

// Any string, a code unit at a time, through arrays of code units: engines
// build a string from a plain array of numbers faster than from a typed
// one, or from slices joined. A step of 8192 stays far below every engine's
// limit on the arguments of a call. A string that nothing changes comes
// back as it is.
const UNITS_PER_STEP = 8192;
const units = new Array(UNITS_PER_STEP).fill(0);
function convertStringPlain(flags, text) {
    let inTag = (flags & IN_TAG) !== 0;
    let inQuote = (flags & IN_QUOTE) !== 0;
    let result = "";
    let raised = false;
    for (let start = 0; start < text.length; start += UNITS_PER_STEP) {
        const count = Math.min(UNITS_PER_STEP, text.length - start);
        const codes = count === UNITS_PER_STEP ? units : units.slice(0, count);
        for (let i = 0; i < count; ++i) {
            let unit = text.charCodeAt(start + i);
            if (unit === LESS_THAN) {
                inTag = true;
            } else if (unit === GREATER_THAN) {
                inTag = false;
            } else if (inTag) {
                if (unit === QUOTE) {
                    inQuote = !inQuote;
                } else if (!inQuote && isLower(unit)) {
                    unit -= 0x20;
                    raised = true;
                }
            }
            codes[i] = unit;
        }
        result += String.fromCharCode.apply(null, codes);
    }
    flagsAfter = (inTag ? IN_TAG : 0) | (inQuote ? IN_QUOTE : 0);
    return raised ? result : text;
}

// --- Conversion through the module's memory ---------------------------------

function convertBytesWasm(flags, input, output) {
    for (let offset = 0; offset < input.length; offset += piece.length) {
        const part = input.subarray(offset, offset + piece.length);
        piece.set(part);
        flags = wasm.convert(flags, part.length);
        output.set(piece.subarray(0, part.length), offset);
    }
    return flags;
}

// The flags alone, for advance(): long bytes through the module's kernel
// (what it writes into its own piece stays there), anything else a code
// unit at a time (only ASCII units move the flags, so a string needs no
// encoding).
function advanceBytes(flags, input) {
    if (wasm && input.length >= SHORT) {
        for (let offset = 0; offset < input.length; offset += piece.length) {
            const part = input.subarray(offset, offset + piece.length);
            piece.set(part);
            flags = wasm.convert(flags, part.length);
        }
        return flags;
    }
    let inTag = (flags & IN_TAG) !== 0;
    let inQuote = (flags & IN_QUOTE) !== 0;
    for (let i = 0; i < input.length; ++i) {
        const byte = input[i];
        if (byte === LESS_THAN) {
            inTag = true;
        } else if (byte === GREATER_THAN) {
            inTag = false;
        } else if (inTag && byte === QUOTE) {
            inQuote = !inQuote;
        }
    }
    return (inTag ? IN_TAG : 0) | (inQuote ? IN_QUOTE : 0);
}

function advanceString(flags, text) {
    let inTag = (flags & IN_TAG) !== 0;
    let inQuote = (flags & IN_QUOTE) !== 0;
    for (let i = 0; i < text.length; ++i) {
        const unit = text.charCodeAt(i);
        if (unit === LESS_THAN) {
            inTag = true;
        } else if (unit === GREATER_THAN) {
            inTag = false;
        } else if (inTag && unit === QUOTE) {
            inQuote = !inQuote;
        }
    }
    return (inTag ? IN_TAG : 0) | (inQuote ? IN_QUOTE : 0);
}

const convertBytes = (flags, input, output) =>
    wasm && input.length >= SHORT ? convertBytesWasm(flags, input, output) : convertBytesPlain(flags, input, output);

const encoder = new TextEncoder();
// ignoreBOM keeps a leading U+FEFF, which is text like any other here.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

const isWellFormed = String.prototype.isWellFormed
    ? (text) => text.isWellFormed()
    : (text) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);

// A code unit becomes at most 3 bytes of UTF-8 (a pair of them, 4), so a
// stretch this long always fits the module's piece whole.
const UNITS_PER_PIECE = wasm ? Math.floor(piece.length / 3) : 0;

// UTF-8 carries a lone surrogate as U+FFFD (three bytes, as many as the
// surrogate would take), which converts like any character beyond ASCII and
// decodes back to one code unit: the converted stretch has the original's
// length, with U+FFFD wherever the original has a lone surrogate. Putting
// them back costs in proportion to how many there are, so the way depends
// on that: a few go back between slices of the converted stretch (no copy
// of the rest), more into one joined string (a string of thousands of
// pieces costs the garbage collector more than the copy), and a stretch
// dense with them goes a code unit at a time instead (convertStringPlain),
// which costs less than putting that many back.
const FEW_SHIFT = 8; // up to one lone surrogate in 256 code units
const DENSE_SHIFT = 5; // more than one in 32
const lonePlaces = new Int32Array(wasm ? (UNITS_PER_PIECE >> DENSE_SHIFT) + 1 : 0);
const loneUnits = new Array(0x800); // each lone surrogate as a string, made once

// Where a stretch's lone surrogates stand, into lonePlaces; how many, or
// -1 if there are more than one in 32 code units. A search for any
// surrogate runs in the engine's regex code, far faster than a loop here,
// and test() makes no match object; pairs are few in most text.
const SURROGATE = /[\uD800-\uDFFF]/g;
function findLoneSurrogates(stretch) {
    const most = stretch.length >> DENSE_SHIFT;
    let count = 0;
    SURROGATE.lastIndex = 0;
    while (SURROGATE.test(stretch)) {
        const place = SURROGATE.lastIndex - 1;
        if (stretch.charCodeAt(place) < 0xdc00 && (stretch.charCodeAt(place + 1) & 0xfc00) === 0xdc00) {
            SURROGATE.lastIndex = place + 2; // a pair
        } else if (count === most) {
            return -1;
        } else {
            lonePlaces[count++] = place;
        }
    }
    return count;
}

function loneUnit(original, place) {
    const unit = original.charCodeAt(place);
    return (loneUnits[unit - 0xd800] ??= String.fromCharCode(unit));
}

function restoreLoneSurrogates(original, converted, count) {
    if (count <= original.length >> FEW_SHIFT) {
        let result = "";
        let from = 0;
        for (let i = 0; i < count; ++i) {
            const place = lonePlaces[i];
            result += converted.slice(from, place) + loneUnit(original, place);
            from = place + 1;
        }
        return result + converted.slice(from);
    }
    const parts = [];
    let from = 0;
    for (let i = 0; i < count; ++i) {
        const place = lonePlaces[i];
        parts.push(converted.slice(from, place), loneUnit(original, place));
        from = place + 1;
    }
    parts.push(converted.slice(from));
    return parts.join("");
}

// A long string, in stretches of bounded length (never the rest of the
// string: some engines' encodeInto costs in proportion to the string it is
// given), each through UTF-8 and the module: for well-formed text the rule
// gives the same on its bytes as on its code units, since every byte of a
// character beyond ASCII is 0x80 or above. A stretch with lone surrogates,
// which UTF-8 cannot carry, has them put back after.
function convertStringWasm(flags, text) {
    let result = "";
    for (let start = 0; start < text.length; ) {
        let end = Math.min(text.length, start + UNITS_PER_PIECE);
        // Never between the halves of a pair: each half alone would read as lone.
        if (end < text.length && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) {
            --end;
        }
        const stretch = text.slice(start, end);
        const loneSurrogates = isWellFormed(stretch) ? 0 : findLoneSurrogates(stretch);
        if (loneSurrogates >= 0) {
            const { written } = encoder.encodeInto(stretch, piece);
            flags = wasm.convert(flags, written);
            const converted = decoder.decode(piece.subarray(0, written));
            result += loneSurrogates === 0 ? converted : restoreLoneSurrogates(stretch, converted, loneSurrogates);
        } else {
            result += convertStringPlain(flags, stretch);
            flags = flagsAfter;
        }
        start = end;
    }
    flagsAfter = flags;
    return result;
}

// A short string's code units go into an array of exactly its length, kept
// for the next string of that length (at most one array of each length
// below SHORT, made on first use): making a fresh array for each call cost
// Firefox a third of the call, and V8 a little.
const codeArrays = new Array(SHORT).fill(null);
const codesOfLength = (length) => (codeArrays[length] ??= new Array(length).fill(0));

// A short string: the same loop as convertStringPlain's, kept apart so that
// the engine optimises it for short strings alone.
function convertShortString(flags, text) {
    let inTag = (flags & IN_TAG) !== 0;
    let inQuote = (flags & IN_QUOTE) !== 0;
    let raised = false;
    const codes = codesOfLength(text.length);
    for (let i = 0; i < text.length; ++i) {
        let unit = text.charCodeAt(i);
        if (unit === LESS_THAN) {
            inTag = true;
        } else if (unit === GREATER_THAN) {
            inTag = false;
        } else if (inTag) {
            if (unit === QUOTE) {
                inQuote = !inQuote;
            } else if (!inQuote && isLower(unit)) {
                unit -= 0x20;
                raised = true;
            }
        }
        codes[i] = unit;
    }
    flagsAfter = (inTag ? IN_TAG : 0) | (inQuote ? IN_QUOTE : 0);
    return raised ? String.fromCharCode(...codes) : text;
}

// A whole short string, as convert() takes it: the same loop without flags
// in or out, its characters as literals (not the module's constants, which
// Firefox reads afresh in each turn), and its codes spread, not passed by
// apply(): so it keeps up with a loop of the caller's own.
function convertWholeShortString(text) {
    let inTag = false;
    let inQuote = false;
    let raised = false;
    const codes = codesOfLength(text.length);
    for (let i = 0; i < text.length; ++i) {
        let unit = text.charCodeAt(i);
        if (unit === 0x3c) {
            inTag = true;
        } else if (unit === 0x3e) {
            inTag = false;
        } else if (inTag) {
            if (unit === 0x22) {
                inQuote = !inQuote;
            } else if (!inQuote && unit >= 0x61 && unit <= 0x7a) {
                unit -= 0x20;
                raised = true;
            }
        }
        codes[i] = unit;
    }
    return raised ? String.fromCharCode(...codes) : text;
}

function convertString(flags, text) {
    if (text.length < SHORT) {
        return convertShortString(flags, text);
    }
    return wasm ? convertStringWasm(flags, text) : convertStringPlain(flags, text);
}

// --- The interface ----------------------------------------------------------

function flagsOf(state) {
    if (state === undefined) {
        return 0;
    }
    if (state === null || typeof state !== "object" ||
        typeof state.inTag !== "boolean" || typeof state.inQuote !== "boolean") {
        throw new TypeError(
            `tagcase: new Converter() expects nothing or a state such as { inTag: false, inQuote: false }, not ${describe(state)}`,
        );
    }
    return (state.inTag ? IN_TAG : 0) | (state.inQuote ? IN_QUOTE : 0);
}

/**
 * Converts a document handed over in pieces, split anywhere: the flags carry
 * from one piece to the next, so the pieces come out as the whole would.
 */
class Converter {
    #flags;

    /** Starts at the beginning of a document, or from a `state` read off another converter. */
    constructor(state) {
        this.#flags = flagsOf(state);
    }

    /** True after a `<` and up to the next `>`. */
    get inTag() {
        return (this.#flags & IN_TAG) !== 0;
    }

    /** True inside a double-quoted value, which the end of a tag leaves open. */
    get inQuote() {
        return (this.#flags & IN_QUOTE) !== 0;
    }

    /** Both flags, as a plain object that `new Converter(state)` resumes from. */
    get state() {
        return { inTag: this.inTag, inQuote: this.inQuote };
    }

    /** Back to the start of a document, outside tags and quotes. */
    reset() {
        this.#flags = 0;
    }

    /**
     * Converts the next piece: a string gives a string; bytes (a Uint8Array,
     * another ArrayBuffer view or an ArrayBuffer) give a new Uint8Array of
     * the same length. The input is left as it is.
     */
    convert(input) {
        if (typeof input === "string") {
            const result = convertString(this.#flags, input);
            this.#flags = flagsAfter;
            return result;
        }
        const bytes = bytesOf(input, "convert()", `a string, ${BYTES}`);
        const output = new Uint8Array(bytes.length);
        this.#flags = convertBytes(this.#flags, bytes, output);
        return output;
    }

    /** Converts the next piece of bytes in place, and returns what it was given. */
    convertInPlace(input) {
        const bytes = bytesOf(input, "convertInPlace()", `${BYTES} (a string cannot change in place)`);
        this.#flags = convertBytes(this.#flags, bytes, bytes);
        return input;
    }

    /**
     * Moves the flags over the next piece (a string or bytes) as converting
     * it would, and converts nothing: where each range of a document split
     * into ranges starts, so that the ranges convert apart exactly as in
     * the whole. The flags compose: after a range, inTag is set by its last
     * `<` or `>` (or is inTag before, if it has neither), and inQuote is
     * inQuote before, flipped by the range's quotes inside tags, which
     * depend only on inTag at its start; so ranges advanced apart from
     * either inTag give, scanned in order, every range's start.
     */
    advance(input) {
        this.#flags =
            typeof input === "string"
                ? advanceString(this.#flags, input)
                : advanceBytes(this.#flags, bytesOf(input, "advance()", `a string, ${BYTES}`));
    }

    /**
     * Converts the next piece of bytes into `output`, which the caller owns,
     * as TextEncoder's encodeInto does: as many bytes as fit, from the
     * start. Returns how many were read and written (the same number). The
     * output is the input itself or memory apart from it.
     */
    convertInto(input, output) {
        let source = bytesOf(input, "convertInto()");
        const target = bytesOf(output, "convertInto()");
        const count = Math.min(source.length, target.length);
        source = source.subarray(0, count);
        const sourceBuffer = typedArrayMemory.buffer(source);
        const targetBuffer = typedArrayMemory.buffer(target);
        if (sourceBuffer === targetBuffer) {
            const sourceOffset = typedArrayMemory.byteOffset(source);
            const targetOffset = typedArrayMemory.byteOffset(target);
            if (
                sourceOffset !== targetOffset &&
                sourceOffset < targetOffset + count &&
                targetOffset < sourceOffset + count
            ) {
                throw new RangeError("tagcase: convertInto() was given an output that overlaps its input");
            }
        } else if (isShared(sourceBuffer) && isShared(targetBuffer)) {
            // Two SharedArrayBuffer objects may be one memory (one is a
            // structuredClone of the other, or came through postMessage),
            // at offsets nothing reveals: the input is read whole before
            // anything is written, so that the output is right whatever the
            // overlap. (slice() copied shared memory at about 190 MB/s in
            // Node; set() is a plain copy.)
            const copy = new Uint8Array(count);
            copy.set(source);
            source = copy;
        }
        this.#flags = convertBytes(this.#flags, source, target);
        return { read: count, written: count };
    }
}

/** Converts a whole document: a string gives a string, bytes a new Uint8Array. */
function convert(input) {
    // A string needs no Converter; a short one goes straight to its loop.
    if (typeof input === "string") {
        return input.length < SHORT ? convertWholeShortString(input) : convertString(0, input);
    }
    return new Converter().convert(input);
}

/** Converts a whole document of bytes in place, and returns what it was given. */
function convertInPlace(input) {
    return new Converter().convertInPlace(input);
}

/**
 * A stream of bytes in, the same bytes converted out, like the platform's
 * CompressionStream: `readable.pipeThrough(new TagCaseStream())`. Chunks are
 * Uint8Arrays, other ArrayBuffer views or ArrayBuffers.
 */
class TagCaseStream extends TransformStream {
    constructor() {
        const converter = new Converter();
        super({
            transform(chunk, controller) {
                const bytes = bytesOf(chunk, "TagCaseStream", `chunks of bytes (${BYTES})`);
                controller.enqueue(converter.convert(bytes));
            },
        });
    }
}

export { convert, convertInPlace, Converter, TagCaseStream, kernel, version };
