// The package from CommonJS.
const assert = require("node:assert/strict");
const { convert, Converter, TagCaseStream, kernel, version } = require("tagcase");

assert.equal(convert("<a href=x>y</a>"), "<A HREF=X>y</A>");
assert.deepEqual(convert(Uint8Array.of(0x3c, 0x61, 0x3e)), Uint8Array.of(0x3c, 0x41, 0x3e));
assert.equal(new Converter().inTag, false);
assert.equal(typeof TagCaseStream, "function");
console.log(`CommonJS: tagcase ${version}, kernel ${kernel}`);
