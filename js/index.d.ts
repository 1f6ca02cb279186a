// tagcase: raise a-z to A-Z inside markup tags and outside double-quoted
// values. Every other byte, or UTF-16 code unit, is left as it is.

/** The kernel that converts here: "simd128" where the runtime has WebAssembly SIMD, else "scalar". */
export declare const kernel: "simd128" | "scalar";

/** The version of the tagcase library inside, such as "1.3.0". */
export declare const version: string;

/** Converts a whole document; the input is left as it is. */
export declare function convert(input: string): string;
export declare function convert(input: Uint8Array): Uint8Array;

/** Converts a whole document of bytes in place, and returns the same array. */
export declare function convertInPlace<T extends Uint8Array>(bytes: T): T;

/**
 * Converts a document handed over in pieces, split anywhere: the flags carry
 * from one piece to the next, so the pieces come out as the whole would.
 */
export declare class Converter {
    /** True after a `<` and up to the next `>`. */
    readonly inTag: boolean;
    /** True inside a double-quoted value, which the end of a tag leaves open. */
    readonly inQuote: boolean;
    /** Back to the start of a document, outside tags and quotes. */
    reset(): void;
    /** Converts the next piece; the input is left as it is. */
    convert(input: string): string;
    convert(input: Uint8Array): Uint8Array;
    /** Converts the next piece of bytes in place, and returns the same array. */
    convertInPlace<T extends Uint8Array>(bytes: T): T;
}

/**
 * Bytes in, the same bytes converted out, like the platform's
 * CompressionStream: `readable.pipeThrough(new TagCaseStream())`.
 */
export declare class TagCaseStream extends TransformStream<BufferSource, Uint8Array> {
    constructor();
}
