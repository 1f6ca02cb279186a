// The package's types, checked by tsc --strict --noEmit.
import { convert, convertInPlace, Converter, TagCaseStream, kernel, version } from "tagcase";

const text: string = convert("<a>");
const bytes: Uint8Array = convert(new Uint8Array(3));
const same: Uint8Array = convertInPlace(bytes);
const converter = new Converter();
const flags: [boolean, boolean] = [converter.inTag, converter.inQuote];
const piece: string = converter.convert(text);
converter.reset();
const kernelName: "simd128" | "scalar" = kernel;
const libraryVersion: string = version;
const stream: TransformStream<BufferSource, Uint8Array> = new TagCaseStream();
export { flags, piece, same, kernelName, libraryVersion, stream };
