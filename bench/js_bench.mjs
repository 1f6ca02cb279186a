// Times the npm package on one 64 MiB HTML document, against what a
// JavaScript user would otherwise write (a byte loop, the usual regex
// one-liner) and the native program from file to file, all in one run.
// Runs are interleaved (every measurement once per round) and medians
// compared, so that a noisy moment hits all alike. Prints a Markdown table.
//
// usage: node bench/js_bench.mjs [--package DIR] [--program PATH] [--rounds N]
// (defaults: build/wasm/package, build/release/tagcase, 7 rounds)
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";
import v8 from "node:v8";
import vm from "node:vm";

const { values } = parseArgs({
    options: {
        package: { type: "string", default: "build/wasm/package" },
        program: { type: "string", default: "build/release/tagcase" },
        rounds: { type: "string", default: "7" },
    },
});
const { convert, convertInPlace, TagCaseStream, kernel, version } = await import(
    pathToFileURL(resolve(values.package, "index.js")).href
);
const program = resolve(values.program);

// The native program runs from a helper process started now, while this one
// is small: a process that forks after filling its memory pays a page fault
// on its next write to every page, which would be charged to the package.
const helper = spawn(
    process.execPath,
    [
        "-e",
        `const { spawnSync } = require("node:child_process");
         require("node:readline").createInterface({ input: process.stdin }).on("line", (path) => {
             const start = performance.now();
             const result = spawnSync("sh", ["-c", '"$0" < "$1" > "$1.out"', ${JSON.stringify(program)}, path]);
             process.stdout.write(result.status === 0 ? (performance.now() - start) + "\\n" : "failed\\n");
         });`,
    ],
    { stdio: ["pipe", "pipe", "inherit"] },
);
const helperLines = createInterface({ input: helper.stdout })[Symbol.asyncIterator]();
async function runNative(path) {
    helper.stdin.write(`${path}\n`);
    const { value } = await helperLines.next();
    if (value === "failed") {
        throw new Error(`${program} failed`);
    }
    return Number(value);
}
const rounds = Number(values.rounds);
const size = 64 * 1024 * 1024;

// Markup as pages have it: tags with quoted and unquoted values, text,
// entities, a little UTF-8.
const rows = [
    '<tr class="row"><td align=left>North</td><td align=right>+4%</td></tr>\n',
    '<a href="page.html" title="Sales by region">Sales</a> and caf\u00e9 &amp; more text here.\n',
    "<img src=chart.png width=640 height=480 alt='Chart'><br>\n",
    "<p>Plain running text between the tags, as most of a document is.</p>\n",
];
const documentBytes = new Uint8Array(size);
const encodedRows = rows.map((row) => new TextEncoder().encode(row));
for (let filled = 0, i = 0; filled < size; ++i) {
    const row = encodedRows[i % rows.length].subarray(0, size - filled);
    documentBytes.set(row, filled);
    filled += row.length;
}
const documentString = new TextDecoder().decode(documentBytes);
const folder = mkdtempSync(join(tmpdir(), "tagcase-bench-"));
const documentPath = join(folder, "doc.html");
writeFileSync(documentPath, documentBytes);

// The rule, a byte at a time, into a new array: the loop a user writes.
function byteLoop(bytes) {
    const output = new Uint8Array(bytes.length);
    let inTag = false;
    let inQuote = false;
    for (let i = 0; i < bytes.length; ++i) {
        const byte = bytes[i];
        inTag = byte === 0x3c || (inTag && byte !== 0x3e);
        if (inTag && byte === 0x22) {
            inQuote = !inQuote;
        }
        output[i] = inTag && !inQuote && byte >= 0x61 && byte <= 0x7a ? byte - 0x20 : byte;
    }
    return output;
}

async function throughStream(bytes) {
    const chunks = [];
    for (let start = 0; start < bytes.length; start += 65536) {
        chunks.push(bytes.subarray(start, start + 65536));
    }
    const reader = ReadableStream.from(chunks).pipeThrough(new TagCaseStream()).getReader();
    let total = 0;
    for (let result = await reader.read(); !result.done; result = await reader.read()) {
        total += result.value.length;
    }
    return total;
}

const inPlace = documentBytes.slice();
const measurements = {
    "package, bytes in place": () => convertInPlace(inPlace),
    "package, bytes into a new array": () => convert(documentBytes),
    "package, a string": () => convert(documentString),
    "package, through a TagCaseStream": () => throughStream(documentBytes),
    "JavaScript byte loop, into a new array": () => byteLoop(documentBytes),
    "regex one-liner on a string": () => documentString.replace(/<[^>]*>/g, (tag) => tag.toUpperCase()),
    // Timed by the helper, around the program's run alone.
    "native program, file to file": () => runNative(documentPath),
    // What any new array costs: its memory, touched for the first time.
    "a new 64 MiB array, copied into": () => new Uint8Array(size).set(documentBytes),
};
const timedElsewhere = new Set(["native program, file to file"]);
// Each measurement starts on a collected heap, so that none pays for the
// garbage of the one before.
v8.setFlagsFromString("--expose-gc");
const collectGarbage = vm.runInNewContext("gc");
const names = Object.keys(measurements);
const times = Object.fromEntries(names.map((name) => [name, []]));
for (let round = 0; round < rounds; ++round) {
    for (let k = 0; k < names.length; ++k) {
        const name = names[(k + round) % names.length];
        collectGarbage();
        const start = performance.now();
        const reported = await measurements[name]();
        times[name].push(timedElsewhere.has(name) ? reported : performance.now() - start);
    }
}
helper.stdin.end();
rmSync(folder, { recursive: true });

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = Object.fromEntries(names.map((name) => [name, median(times[name])]));
const rate = (name) => `${(size / 1e6 / (ms[name] / 1000)).toFixed(0)} MB/s`;
console.log(`tagcase ${version}, kernel ${kernel}, Node ${process.versions.node}; 64 MiB; medians of ${rounds} rounds\n`);
console.log("| measurement | time | rate |\n|---|---:|---:|");
for (const name of names) {
    console.log(`| ${name} | ${ms[name].toFixed(0)} ms | ${rate(name)} |`);
}
const ratio = (slow, fast) => ms[slow] / ms[fast];
console.log("\n| ratio | value | target |\n|---|---:|---:|");
const targets = [
    ["byte loop / package in place", ratio("JavaScript byte loop, into a new array", "package, bytes in place"), ">= 8"],
    ["byte loop / package into a new array", ratio("JavaScript byte loop, into a new array", "package, bytes into a new array"), ">= 4"],
    ["regex one-liner / package on a string", ratio("regex one-liner on a string", "package, a string"), ">= 4"],
    ["package in place / native program", ratio("package, bytes in place", "native program, file to file"), "<= 3"],
];
for (const [name, value, target] of targets) {
    console.log(`| ${name} | ${value.toFixed(2)} | ${target} |`);
}
