// The package's types in a Node project without the DOM library ("lib":
// ["ES2022"], "types": ["node"]), ESM, with the README's file-to-file
// example; checked by tsc --strict --noEmit.
import { createReadStream, createWriteStream } from "node:fs";
import { Duplex } from "node:stream";
import { pipeline } from "node:stream/promises";
import { convert, convertInPlace, Converter, TagCaseStream, kernel } from "tagcase";

const text: string = convert("<a>");
const bytes: Uint8Array<ArrayBuffer> = convert(Buffer.from("<a>"));
const buffer: Buffer = convertInPlace(Buffer.from("<b>"));
declare const either: string | Uint8Array;
const converted: string | Uint8Array = convert(either);
const blob = new Blob([convert(bytes)]);
const resumed = new Converter(new Converter().state);
const kernelName: "simd128" | "scalar" | "javascript" = kernel;
await pipeline(createReadStream("in.html"), Duplex.fromWeb(new TagCaseStream()), createWriteStream("out.html"));
export { text, buffer, converted, blob, resumed, kernelName };
