// The package's types under a TypeScript older than 5.7, whose Uint8Array
// is not generic: checked by tsc 5.4 --strict --noEmit.
import { convert, convertInPlace, Converter, TagCaseStream } from "tagcase";

const bytes: Uint8Array = convert(new Uint8Array(3));
const blob = new Blob([convert(bytes)]);
const text: string = convert("<a>");
declare const either: string | Uint8Array;
const converted: string | Uint8Array = convert(either);
const same: Uint8Array = convertInPlace(bytes);
const state = new Converter().state;
const stream: TransformStream<ArrayBufferView | ArrayBuffer, Uint8Array> = new TagCaseStream();
export { blob, text, converted, same, state, stream };
