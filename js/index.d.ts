// tagcase: raise a-z to A-Z inside markup tags and outside double-quoted
// values. Every other byte, or UTF-16 code unit, is left as it is.
//
// Only ECMAScript's own types are named here, so that a project with neither
// the DOM library nor @types/node (a project with "lib": ["ES2022"] and
// "types": []) type-checks as well. The stream is the platform's
// TransformStream where the project declares one, else the structural type
// below.

/** The kernel that converts here: "simd128" where the runtime has WebAssembly SIMD, "scalar" where it has WebAssembly without SIMD, "javascript" where no WebAssembly may run. */
export declare const kernel: "simd128" | "scalar" | "javascript";

/** The version of the tagcase library inside, such as "1.5.0". */
export declare const version: string;

/** Bytes as the package takes them: a Uint8Array (or a Node Buffer), another ArrayBuffer view such as a DataView, or an ArrayBuffer. */
export type Bytes = ArrayBufferView | ArrayBufferLike;

/**
 * A new Uint8Array over an ArrayBuffer of its own: `Uint8Array<ArrayBuffer>`
 * from TypeScript 5.7 on (so that it goes into a Blob or a postMessage
 * transfer list), plain `Uint8Array` before.
 */
export type NewBytes = ReturnType<Uint8Array["slice"]>;

/** A converter's two flags, as `Converter.state` gives them and `new Converter(state)` takes them. */
export interface State {
    /** True after a `<` and up to the next `>`. */
    inTag: boolean;
    /** True inside a double-quoted value, which the end of a tag leaves open. */
    inQuote: boolean;
}

/** Converts a whole document: a string gives a string, bytes a new Uint8Array; the input is left as it is. */
export declare function convert(input: string): string;
export declare function convert(input: Bytes): NewBytes;
export declare function convert(input: string | Bytes): string | NewBytes;

/** Converts a whole document of bytes in place, and returns what it was given. */
export declare function convertInPlace<T extends Bytes>(bytes: T): T;

/**
 * Converts a document handed over in pieces, split anywhere: the flags carry
 * from one piece to the next, so the pieces come out as the whole would.
 */
export declare class Converter {
    /** Starts at the beginning of a document, or from a state read off another converter. */
    constructor(state?: State);
    /** True after a `<` and up to the next `>`. */
    readonly inTag: boolean;
    /** True inside a double-quoted value, which the end of a tag leaves open. */
    readonly inQuote: boolean;
    /** Both flags, as a plain object (JSON, structuredClone) that `new Converter(state)` resumes from. */
    readonly state: State;
    /** Back to the start of a document, outside tags and quotes. */
    reset(): void;
    /** Converts the next piece; the input is left as it is. */
    convert(input: string): string;
    convert(input: Bytes): NewBytes;
    convert(input: string | Bytes): string | NewBytes;
    /** Converts the next piece of bytes in place, and returns what it was given. */
    convertInPlace<T extends Bytes>(bytes: T): T;
    /**
     * Converts the next piece of bytes into `output`, as many as fit, as
     * TextEncoder's encodeInto does; the output is the input itself or
     * memory apart from it (an overlap within one buffer is a RangeError).
     * Between two SharedArrayBuffer objects, which may be one memory, the
     * input is read whole before anything is written.
     */
    convertInto(input: Bytes, output: Bytes): { read: number; written: number };
    /**
     * Moves the flags over the next piece as converting it would, and
     * converts nothing: where each range of a document split into ranges
     * starts, so that the ranges convert apart (in workers, on other
     * machines) exactly as in the whole.
     */
    advance(input: string | Bytes): void;
}

/** What is read from a stream: a chunk, or the end. */
export type StreamRead<T> = { done: false; value: T } | { done: true; value?: undefined };

/** The readable side of a TransformStream, as a project without the platform's stream types sees it. */
export interface StreamReadable<T> {
    readonly locked: boolean;
    cancel(reason?: unknown): Promise<void>;
    getReader(): {
        readonly closed: Promise<undefined>;
        read(): Promise<StreamRead<T>>;
        cancel(reason?: unknown): Promise<void>;
        releaseLock(): void;
    };
    pipeTo(destination: StreamWritable<T>, options?: { preventClose?: boolean; preventAbort?: boolean; preventCancel?: boolean }): Promise<void>;
    pipeThrough<O>(transform: { readable: StreamReadable<O>; writable: StreamWritable<T> }): StreamReadable<O>;
    [Symbol.asyncIterator](): AsyncIterableIterator<T>;
}

/** The writable side of a TransformStream, as a project without the platform's stream types sees it. */
export interface StreamWritable<T> {
    readonly locked: boolean;
    abort(reason?: unknown): Promise<void>;
    close(): Promise<void>;
    getWriter(): {
        readonly closed: Promise<undefined>;
        readonly ready: Promise<undefined>;
        readonly desiredSize: number | null;
        write(chunk: T): Promise<void>;
        close(): Promise<void>;
        abort(reason?: unknown): Promise<void>;
        releaseLock(): void;
    };
}

/** A TransformStream, as a project without the platform's stream types sees it. */
export interface StreamPair<I, O> {
    readonly readable: StreamReadable<O>;
    readonly writable: StreamWritable<I>;
}

// The platform's TransformStream class where the project declares one (the
// DOM library, @types/node), looked up on globalThis so that its absence is
// no error; else a class of the structural type.
declare const TransformStreamBase: typeof globalThis extends { TransformStream: infer Class extends new () => unknown }
    ? Class
    : new <I, O>() => StreamPair<I, O>;

/**
 * Bytes in, the same bytes converted out, like the platform's
 * CompressionStream: `readable.pipeThrough(new TagCaseStream())`. It is the
 * platform's TransformStream (with the DOM library or @types/node), or, for
 * a project with neither, a structural type of one.
 */
export declare class TagCaseStream extends TransformStreamBase<Bytes, NewBytes> {
    constructor();
}

// Nothing above is exported but what says `export`.
export {};
