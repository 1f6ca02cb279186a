// The package's types from CommonJS (this folder's package.json says
// "type": "commonjs"): the import compiles to require(), which gets the
// CommonJS declarations.
import { convert, Converter, TagCaseStream, kernel } from "tagcase";

const text: string = convert("<a>");
const bytes: Uint8Array = convert(new Uint8Array(3));
const converter = new Converter({ inTag: true, inQuote: false });
const kernelName: string = kernel;
// The stream's sides, whichever stream types the project has (the
// platform's, or the package's structural ones).
const { readable, writable } = new TagCaseStream();
export { text, bytes, converter, kernelName, readable, writable };
