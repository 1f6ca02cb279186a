// Makes the page: one HTML file with its styles, the npm package's code
// (the WebAssembly modules inside it), fflate and the page's own script, so
// that it works from disk, from any host and offline, and asks nothing of
// any server. The one script is the page's and its worker's: the page makes
// the worker from its own text, and each runs its own part.
// Usage: node build.mjs PACKAGE_DIR OUTPUT_FILE
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const [packageDir, output] = process.argv.slice(2);
if (!output) {
    console.error("usage: node build.mjs PACKAGE_DIR OUTPUT_FILE");
    process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const read = (path) => readFileSync(path, "utf8");

// The package's ESM without its export list: the page uses its names in scope.
const tagcase = read(join(packageDir, "index.js")).replace(/^export \{[^}]*\};\n$/m, "");
// fflate's UMD build, which defines the global `fflate`.
const fflateDir = dirname(createRequire(join(here, "package.json")).resolve("fflate/package.json"));
const fflate = read(join(fflateDir, "umd", "index.js"));
const fflateLicence = read(join(fflateDir, "LICENSE"));
const script =
    `/* fflate, the zip library (${JSON.parse(read(join(fflateDir, "package.json"))).version}):\n` +
    `${fflateLicence.replaceAll("*/", "* /")}*/\n${fflate}\n` +
    `(() => {\n"use strict";\n${tagcase}\n` +
    `if (typeof document === "undefined") {\n${read(join(here, "worker.js"))}\n} else {\n${read(join(here, "page.js"))}\n}\n})();\n`;
if (/<\/script/i.test(script)) {
    throw new Error("the page's script holds </script, which would end it early");
}
const page = read(join(here, "page.html"))
    .replace("/*@STYLE@*/", () => read(join(here, "page.css")))
    .replace("/*@SCRIPT@*/", () => script);
writeFileSync(output, page);
