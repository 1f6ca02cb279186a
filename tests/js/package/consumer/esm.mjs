// The package from ESM, under whichever runtime runs this file. With an
// argument, the kernel it must report.
import { convert, convertInPlace, Converter, TagCaseStream, kernel, version } from "tagcase";

const failures = [];
const expect = (what, actual, wanted) => {
    if (actual !== wanted) {
        failures.push(`${what}: ${JSON.stringify(actual)}, not ${JSON.stringify(wanted)}`);
    }
};
expect("a string", convert('<a href="page.html" class=nav>Home</a>'), '<A HREF="page.html" CLASS=NAV>Home</A>');
const bytes = new TextEncoder().encode("<p class=é>é");
expect("bytes", new TextDecoder().decode(convert(bytes)), "<P CLASS=é>é");
expect("in place", new TextDecoder().decode(convertInPlace(bytes)), "<P CLASS=é>é");
const converter = new Converter();
expect("pieces", converter.convert("<a ti") + converter.convert('tle="x'), '<A TITLE="x');
expect("flags", `${converter.inTag} ${converter.inQuote}`, "true true");
// Read chunk by chunk: Node's own Response needs WebAssembly, which one run
// of this file takes away.
let streamed = "";
const decoder = new TextDecoder();
for await (const chunk of new Blob(["<td ", "align=left>x</td>"]).stream().pipeThrough(new TagCaseStream())) {
    streamed += decoder.decode(chunk, { stream: true });
}
expect("a stream", streamed, "<TD ALIGN=LEFT>x</TD>");
let error = null;
try {
    convert(42);
} catch (caught) {
    error = caught;
}
expect("wrong input", error instanceof TypeError, true);
if (typeof process !== "undefined" && process.argv[2]) {
    expect("kernel", kernel, process.argv[2]);
}
if (failures.length > 0) {
    console.error(failures.join("\n"));
    throw new Error("the package failed from ESM");
}
console.log(`ESM: tagcase ${version}, kernel ${kernel}`);
