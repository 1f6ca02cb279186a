// Makes the npm package's folder from the two WebAssembly modules:
//   index.js    ESM, with both modules inside (base64)
//   index.cjs   the same for require()
//   index.d.ts and index.d.cts, the types for each (the same declarations)
//   package.json, README.md and the project's LICENSE
// VERSION, when given, is the package's version instead of package.json's
// (a snapshot's, such as 1.4.0-dev.120+g1a2b3c4).
// Usage: node build.mjs SIMD128_MODULE SCALAR_MODULE OUTPUT_DIR [VERSION]
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [simd128Path, scalarPath, output, version] = process.argv.slice(2);
if (!output) {
    console.error("usage: node build.mjs SIMD128_MODULE SCALAR_MODULE OUTPUT_DIR");
    process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));

// The library's version, as the module itself reports it: the package knows
// it even where no module can run.
const scalar = readFileSync(scalarPath);
const { exports: module } = new WebAssembly.Instance(new WebAssembly.Module(scalar), {});
const memory = new Uint8Array(module.memory.buffer);
const libraryVersion = Buffer.from(memory.subarray(module.version(), memory.indexOf(0, module.version()))).toString();

const source = readFileSync(join(here, "src", "tagcase.js"), "utf8")
    .replace("@SIMD128_MODULE@", readFileSync(simd128Path).toString("base64"))
    .replace("@SCALAR_MODULE@", scalar.toString("base64"))
    .replace("@LIBRARY_VERSION@", libraryVersion);
// The source ends in one export list, which CommonJS writes as an object.
const exportList = /^export \{ ([^}]+) \};\n$/m;
if (!exportList.test(source) || source.match(/^export /gm).length !== 1) {
    throw new Error("src/tagcase.js must end in one `export { ... };` and export nothing else");
}
const commonJs = source.replace(exportList, "module.exports = { $1 };\n");

mkdirSync(output, { recursive: true });
writeFileSync(join(output, "index.js"), source);
writeFileSync(join(output, "index.cjs"), commonJs);
for (const file of ["index.d.ts", "README.md"]) {
    copyFileSync(join(here, file), join(output, file));
}
// The same declarations for require(): TypeScript reads a .d.cts as
// CommonJS, as index.cjs is.
copyFileSync(join(here, "index.d.ts"), join(output, "index.d.cts"));
const manifest = readFileSync(join(here, "package.json"), "utf8");
writeFileSync(
    join(output, "package.json"),
    version ? manifest.replace(/^  "version": "[^"]*",$/m, `  "version": "${version}",`) : manifest,
);
copyFileSync(join(here, "..", "LICENSE"), join(output, "LICENSE"));
// npm packs the files' own modes: plain ones, whatever the checkout's umask.
for (const file of readdirSync(output)) {
    chmodSync(join(output, file), 0o644);
}
