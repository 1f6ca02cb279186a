// The package's types in a browser project (the DOM library), ESM, checked
// by tsc --strict --noEmit.
import { convert, convertInPlace, Converter, TagCaseStream, kernel, version } from "tagcase";
import type { Bytes, State } from "tagcase";

const text: string = convert("<a>");
// A new array has an ArrayBuffer of its own: it goes into a Blob.
const bytes: Uint8Array<ArrayBuffer> = convert(new Uint8Array(3));
const blob = new Blob([convert(bytes), convert(new ArrayBuffer(2))]);
declare const either: string | Uint8Array;
const converted: string | Uint8Array = convert(either);
const same: Uint8Array<ArrayBuffer> = convertInPlace(bytes);
const view: DataView = convertInPlace(new DataView(new ArrayBuffer(2)));
const converter = new Converter();
const flags: [boolean, boolean] = [converter.inTag, converter.inQuote];
const state: State = converter.state;
const resumed = new Converter(state);
const piece: string = resumed.convert(text);
const { read, written }: { read: number; written: number } = resumed.convertInto(bytes, new Uint8Array(8));
converter.reset();
const kernelName: "simd128" | "scalar" | "javascript" = kernel;
const libraryVersion: string = version;
const chunk: Bytes = new Uint16Array(2);
const stream: TransformStream<Bytes, Uint8Array> = new TagCaseStream();
declare const file: File;
const upper: ReadableStream<Uint8Array> = file.stream().pipeThrough(new TagCaseStream());
export { blob, converted, flags, piece, same, view, read, written, kernelName, libraryVersion, chunk, stream, upper };
