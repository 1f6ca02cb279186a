// Times the npm package on one 64 MiB HTML document and on short strings,
// on each of its kernels (the SIMD module, the portable module, plain
// JavaScript), against what a JavaScript user would otherwise write (a byte
// loop, a loop on a string, the usual regex one-liner) and the native program from file to
// file, all in one run; then strings in headless Chromium and Firefox. Runs are
// interleaved (every measurement once per round) and medians compared, so
// that a noisy moment hits all alike; short strings, whose contenders differ
// by less than a loaded machine's noise between rounds, are timed apart in
// slices of a few milliseconds (timeShortStrings). Prints Markdown tables.
//
// usage: node bench/js_bench.mjs [--package DIR] [--program PATH] [--rounds N] [--no-browser]
//        node bench/js_bench.mjs --lone-surrogates [--package DIR] [--rounds N] [--no-browser]
// (defaults: build/wasm/package, build/release/tagcase, 7 rounds; Chromium
// and Firefox through web/'s puppeteer-core, `npm ci --prefix web` first).
// --lone-surrogates times only strings with lone surrogates at several
// densities against the same made well-formed, in Node and both browsers,
// with the suite's own measurement (tests/js/support/timing.mjs).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { loadavg, tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";
import v8 from "node:v8";
import vm from "node:vm";

const { values } = parseArgs({
    options: {
        package: { type: "string", default: "build/wasm/package" },
        program: { type: "string", default: "build/release/tagcase" },
        rounds: { type: "string", default: "7" },
        "no-browser": { type: "boolean", default: false },
        "lone-surrogates": { type: "boolean", default: false },
    },
});
const packageUrl = pathToFileURL(resolve(values.package, "index.js")).href;
const program = resolve(values.program);
const rounds = Number(values.rounds);
const load = loadavg()[0];

// The package three times, each import its own instance: as this runtime
// has it, as a runtime without SIMD sees it, and as one without WebAssembly.
const packages = { simd128: await import(packageUrl) };
const validate = WebAssembly.validate;
WebAssembly.validate = () => false;
packages.scalar = await import(`${packageUrl}?scalar`);
WebAssembly.validate = validate;
const webAssembly = globalThis.WebAssembly;
delete globalThis.WebAssembly;
packages.javascript = await import(`${packageUrl}?javascript`);
globalThis.WebAssembly = webAssembly;
for (const [name, tagcase] of Object.entries(packages)) {
    if (tagcase.kernel !== name) {
        throw new Error(`expected the ${name} kernel, got ${tagcase.kernel}`);
    }
}
const kernels = Object.keys(packages);
const browsers = values["no-browser"] ? [] : ["chromium", "firefox"];
const here = dirname(fileURLToPath(import.meta.url));

async function launchBrowser(browserName) {
    const webModules = createRequire(join(here, "..", "web", "package.json"));
    const { default: puppeteer } = await import(pathToFileURL(webModules.resolve("puppeteer-core")).href);
    return puppeteer.launch(
        browserName === "chromium"
            ? {
                  executablePath: "/usr/bin/chromium",
                  headless: true,
                  protocolTimeout: 1_800_000,
                  // gc(), so that each measurement starts on a collected heap, as in Node.
                  args: ["--js-flags=--expose-gc", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                      "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-quic"],
              }
            : // Firefox offers a page no gc(): its rounds run on the heap as they find it.
              { browser: "firefox", executablePath: "/usr/bin/firefox-esr", headless: true, protocolTimeout: 1_800_000 },
    );
}

// The package's script, and a blank page to import it into, from a local server.
async function servePackage() {
    const source = readFileSync(fileURLToPath(packageUrl));
    const server = createServer((request, response) => {
        if (request.url === "/tagcase.js") {
            return response.writeHead(200, { "content-type": "text/javascript" }).end(source);
        }
        response.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>bench</title>");
    });
    await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
    return server;
}

if (values["lone-surrogates"]) {
    const { timeLoneSurrogates } = await import(pathToFileURL(join(here, "..", "tests", "js", "support", "timing.mjs")).href);
    const units = 6 * 1024 * 1024;
    const densities = [3, 8, 16, 32, 64, 128, 256, 1024, 16384];
    v8.setFlagsFromString("--expose-gc");
    globalThis.gc = vm.runInNewContext("gc");
    const engines = { [`Node ${process.versions.node}`]: densities.map((every) => timeLoneSurrogates(packages.simd128, units, every, rounds)) };
    const server = browsers.length > 0 ? await servePackage() : null;
    for (const browserName of browsers) {
        const browser = await launchBrowser(browserName);
        const page = await browser.newPage();
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        const seen = await page.evaluate(
            `(async () => {
                const tagcase = await import("/tagcase.js");
                const timeLoneSurrogates = ${timeLoneSurrogates};
                const results = ${JSON.stringify(densities)}.map((every) => timeLoneSurrogates(tagcase, ${units}, every, ${rounds}));
                return { kernel: tagcase.kernel, results, userAgent: navigator.userAgent };
            })()`,
        );
        await browser.close();
        const release = seen.userAgent.match(/(Chrome|Firefox)\/([0-9]+)/)?.[2] ?? "?";
        engines[`${browserName === "chromium" ? "Chromium" : "Firefox ESR"} ${release} (${seen.kernel})`] = seen.results;
    }
    server?.close();
    console.log(
        `tagcase ${packages.simd128.version}, kernel simd128 in Node; 6 M code units of markup with a lone surrogate ` +
            `every N code units, against the same made well-formed; best of ${rounds} rounds; ` +
            `load average ${load.toFixed(2)} at the start. Each cell: lone ms / well-formed ms = ratio, for the call ` +
            `alone, then for the call and a first read of its result\n`,
    );
    const names = Object.keys(engines);
    console.log(`| one in | ${names.join(" | ")} |\n|---:|${names.map(() => "---|").join("")}`);
    const cell = (lone, wellFormed) => `${lone.toFixed(0)}/${wellFormed.toFixed(0)} = ${(lone / wellFormed).toFixed(1)}`;
    densities.forEach((every, i) => {
        const cells = names.map((name) => {
            const seen = engines[name][i];
            const wrong = seen.correct ? "" : " WRONG";
            return `${cell(seen.lone, seen.wellFormed)}; ${cell(seen.loneRead, seen.wellFormedRead)}${wrong}`;
        });
        console.log(`| ${every} | ${cells.join(" | ")} |`);
    });
    process.exit(0);
}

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

// What templates and servers convert most: strings of 20 to 100 characters.
const shortStrings = [
    '<a href="x">hello</a>!',
    "<td align=left class=num>42</td>",
    '<div class="note">Some <b>bold</b> text and <i>more</i> here</div>',
    '<img src="chart.png" width=640 height=480 alt="Chart of sales by region">',
];
// Short strings are timed in blocks: in each, every contender runs one
// slice of calls (each string this many times, a few milliseconds), in an
// order that turns from block to block, and then again in the reverse
// order, so that the contenders of a block are timed within milliseconds
// of each other and a change in the machine's load between them mostly
// cancels out. Each ratio is the median of its blocks' ratios. (Timed a
// contender at a time, 100 to 300 ms each, a second of 64 MiB work apart,
// the same two came out anywhere from 0.6 to 1.1 of each other in
// Chromium at load 9 or 10.) The first blocks warm every contender up.
// A slice is made at least 20 steps of the clock long where the clock is
// coarse (Firefox gives a page whole milliseconds).
const SLICE_CALLS = 2500;
const SHORT_BLOCKS = 200;
const WARM_BLOCKS = 20;
function timeShortStrings(contenders, strings, callsSource, blocks, warmBlocks, sliceCalls) {
    let copies = 0;
    const slices = contenders.map((convert) => {
        // Each contender from a function of its own (a call site that sees
        // several functions is one an engine no longer inlines); each
        // copy's source differs, so that no engine takes it for another.
        const calls = (0, eval)(`${callsSource} // copy ${++copies}`);
        return () => calls(strings, sliceCalls, convert);
    });
    let step = Infinity;
    for (let i = 0; i < 20; ++i) {
        const start = performance.now();
        let now = start;
        while (now === start) {
            now = performance.now();
        }
        step = Math.min(step, now - start);
    }
    slices.forEach((slice) => slice());
    let fastest = Infinity;
    for (const slice of slices) {
        const start = performance.now();
        slice();
        fastest = Math.min(fastest, performance.now() - start);
    }
    sliceCalls *= Math.max(1, Math.ceil((20 * step) / Math.max(fastest, step)));
    const times = contenders.map(() => []);
    for (let block = -warmBlocks; block < blocks; ++block) {
        const spent = new Array(slices.length).fill(0);
        const order = slices.map((_, i) => (i + block + warmBlocks) % slices.length);
        for (const i of [...order, ...order.reverse()]) {
            const start = performance.now();
            slices[i]();
            spent[i] += performance.now() - start;
        }
        if (block >= 0) {
            spent.forEach((milliseconds, i) => times[i].push(milliseconds));
        }
    }
    // Per contender, per block: ms for this many calls.
    return { times, callsPerBlock: 2 * sliceCalls * strings.length };
}
const regexOneLiner = (text) => text.replace(/<[^>]*>/g, (tag) => tag.toUpperCase());
// The rule on a string, a code unit at a time: the loop a user writes, its
// units gathered and made a string at once (a string grown a character at a
// time costs three to four times this in Node).
const stringLoopSource = `(text) => {
    let inTag = false;
    let inQuote = false;
    const codes = new Array(text.length);
    for (let i = 0; i < text.length; ++i) {
        let unit = text.charCodeAt(i);
        if (unit === 0x3c) {
            inTag = true;
        } else if (unit === 0x3e) {
            inTag = false;
        } else if (inTag && unit === 0x22) {
            inQuote = !inQuote;
        } else if (inTag && !inQuote && unit >= 0x61 && unit <= 0x7a) {
            unit -= 0x20;
        }
        codes[i] = unit;
    }
    return String.fromCharCode(...codes);
}`;
const stringLoop = (0, eval)(stringLoopSource);
// Short strings, each contender from a function of its own (a call site
// that sees several functions is one an engine no longer inlines), each
// result read once (a string an engine builds lazily is built then).
const shortStringCallsSource = `(strings, calls, convert) => {
    let read = 0;
    for (const text of strings) {
        for (let call = 0; call < calls; ++call) {
            const result = convert(text);
            read += result.charCodeAt(result.length >> 1);
        }
    }
    return read;
}`;

// The rule, a byte at a time: the loop a user writes.
function byteLoop(input, output) {
    let inTag = false;
    let inQuote = false;
    for (let i = 0; i < input.length; ++i) {
        const byte = input[i];
        inTag = byte === 0x3c || (inTag && byte !== 0x3e);
        if (inTag && byte === 0x22) {
            inQuote = !inQuote;
        }
        output[i] = inTag && !inQuote && byte >= 0x61 && byte <= 0x7a ? byte - 0x20 : byte;
    }
    return output;
}

async function throughStream(TagCaseStream, bytes) {
    const chunks = [];
    for (let start = 0; start < bytes.length; start += 65536) {
        chunks.push(bytes.subarray(start, start + 65536));
    }
    let total = 0;
    for await (const chunk of ReadableStream.from(chunks).pipeThrough(new TagCaseStream())) {
        total += chunk.length;
    }
    return total;
}


// Arrays made (and their memory touched) once, before any round.
const inPlace = documentBytes.slice();
const callersBuffer = new Uint8Array(size).fill(1);
const loopInPlace = documentBytes.slice();
const measurements = {};
for (const kernel of kernels) {
    const { convert, convertInPlace, Converter, TagCaseStream } = packages[kernel];
    Object.assign(measurements, {
        [`${kernel}: bytes in place`]: () => convertInPlace(inPlace),
        [`${kernel}: bytes into the caller's buffer`]: () => new Converter().convertInto(documentBytes, callersBuffer),
        [`${kernel}: bytes into a new array`]: () => convert(documentBytes),
        [`${kernel}: through a TagCaseStream`]: () => throughStream(TagCaseStream, documentBytes),
        [`${kernel}: a string`]: () => convert(documentString),
    });
}
Object.assign(measurements, {
    "JavaScript byte loop, in place": () => byteLoop(loopInPlace, loopInPlace),
    "JavaScript byte loop, into a new array": () => byteLoop(documentBytes, new Uint8Array(size)),
    "regex one-liner on a string": () => regexOneLiner(documentString),
    // Timed by the helper, around the program's run alone.
    "native program, file to file": () => runNative(documentPath),
    // What any new array costs: its memory, touched for the first time.
    "a new 64 MiB array, copied into": () => new Uint8Array(size).set(documentBytes),
});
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

// Short strings, after the 64 MiB rounds and apart from them.
const shortContenders = {
    ...Object.fromEntries(kernels.map((kernel) => [`${kernel}: short strings`, packages[kernel].convert])),
    "regex one-liner, short strings": regexOneLiner,
    "JavaScript loop, short strings": stringLoop,
};
collectGarbage();
const shortSeen = timeShortStrings(Object.values(shortContenders), shortStrings, shortStringCallsSource, SHORT_BLOCKS, WARM_BLOCKS, SLICE_CALLS);
const shortTimes = Object.fromEntries(shortSeen.times.map((list, i) => [Object.keys(shortContenders)[i], list]));

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = Object.fromEntries(names.map((name) => [name, median(times[name])]));
const perCall = (milliseconds, calls) => `${((milliseconds * 1e6) / calls).toFixed(0)} ns a call`;
// The median of the blocks' ratios: each block's two times were taken together.
const blockRatio = (slow, fast) => median(slow.map((time, block) => time / fast[block]));
const rate = (milliseconds) => `${(size / 1e6 / (milliseconds / 1000)).toFixed(0)} MB/s`;
console.log(
    `tagcase ${packages.simd128.version}, Node ${process.versions.node}; 64 MiB and ${shortStrings.length} strings of ` +
        `${Math.min(...shortStrings.map((s) => s.length))}-${Math.max(...shortStrings.map((s) => s.length))} ` +
        `characters; medians of ${rounds} rounds (short strings: of ${SHORT_BLOCKS} blocks); ` +
        `load average ${load.toFixed(2)} at the start\n`,
);
console.log("| measurement | time | rate |\n|---|---:|---:|");
for (const name of names) {
    console.log(`| ${name} | ${ms[name].toFixed(0)} ms | ${rate(ms[name])} |`);
}
for (const [name, list] of Object.entries(shortTimes)) {
    console.log(`| ${name} | ${median(list).toFixed(1)} ms a block | ${perCall(median(list), shortSeen.callsPerBlock)} |`);
}
const ratio = (slow, fast) => ms[slow] / ms[fast];
const shortRatio = (slow, fast) => blockRatio(shortTimes[slow], shortTimes[fast]);
console.log("\n| ratio | kernel | value | target |\n|---|---|---:|---:|");
for (const kernel of kernels) {
    // The byte loop's targets are the modules'; the plain JavaScript kernel is such a loop.
    const module = kernel !== "javascript";
    const targets = [
        ["byte loop in place / package in place", ratio("JavaScript byte loop, in place", `${kernel}: bytes in place`), module ? ">= 8" : ""],
        ["package into the caller's buffer / in place", ratio(`${kernel}: bytes into the caller's buffer`, `${kernel}: bytes in place`), "close to 1"],
        ["byte loop / package, into a new array", ratio("JavaScript byte loop, into a new array", `${kernel}: bytes into a new array`), ""],
        ["regex one-liner / package, 64 MiB string", ratio("regex one-liner on a string", `${kernel}: a string`), ">= 4"],
        ["regex one-liner / package, short strings", shortRatio("regex one-liner, short strings", `${kernel}: short strings`), ">= 1"],
        ["JavaScript loop / package, short strings", shortRatio("JavaScript loop, short strings", `${kernel}: short strings`), ">= 1"],
        ["package in place / native program", ratio(`${kernel}: bytes in place`, "native program, file to file"), module ? "<= 3" : ""],
    ];
    for (const [name, value, target] of targets) {
        console.log(`| ${name} | ${kernel} | ${value.toFixed(2)} | ${target} |`);
    }
}

// Strings in Chromium and Firefox: the package (as the page's policy allows
// it, with WebAssembly) against the regex one-liner, on the same 64 MiB
// string, rounds interleaved, and on the same short strings (and the loop
// on them), timed as in Node, in a page of their own, after.
if (browsers.length > 0) {
    const server = await servePackage();
    for (const browserName of browsers) {
        const browser = await launchBrowser(browserName);
        const url = `http://127.0.0.1:${server.address().port}/`;
        const page = await browser.newPage();
        await page.goto(url);
        const seen = await page.evaluate(
            async (rows, size, rounds) => {
                const tagcase = await import("/tagcase.js");
                let text = "";
                for (let i = 0; text.length < size; ++i) {
                    text += rows[i % rows.length];
                }
                text = text.slice(0, size);
                const regex = (value) => value.replace(/<[^>]*>/g, (tag) => tag.toUpperCase());
                const runs = {
                    "package, a string": () => tagcase.convert(text),
                    "regex one-liner on a string": () => regex(text),
                };
                const times = Object.fromEntries(Object.keys(runs).map((name) => [name, []]));
                const names = Object.keys(runs);
                for (let round = 0; round < rounds; ++round) {
                    for (let k = 0; k < names.length; ++k) {
                        const name = names[(k + round) % names.length];
                        globalThis.gc?.();
                        const start = performance.now();
                        runs[name]();
                        times[name].push(performance.now() - start);
                    }
                }
                return { kernel: tagcase.kernel, times, userAgent: navigator.userAgent };
            },
            rows,
            size,
            rounds,
        );
        await page.close();
        const shortPage = await browser.newPage();
        await shortPage.goto(url);
        const shortNames = ["package, short strings", "regex one-liner, short strings", "JavaScript loop, short strings"];
        const shortInPage = await shortPage.evaluate(
            `(async () => {
                const tagcase = await import("/tagcase.js");
                const regex = (value) => value.replace(/<[^>]*>/g, (tag) => tag.toUpperCase());
                const timeShortStrings = ${timeShortStrings};
                return timeShortStrings([tagcase.convert, regex, ${stringLoopSource}], ${JSON.stringify(shortStrings)},
                    ${JSON.stringify(shortStringCallsSource)}, ${SHORT_BLOCKS}, ${WARM_BLOCKS}, ${SLICE_CALLS});
            })()`,
        );
        await browser.close();
        const shortTimes = Object.fromEntries(shortNames.map((name, i) => [name, shortInPage.times[i]]));
        const release = seen.userAgent.match(/(Chrome|Firefox)\/([0-9.]+)/)?.[2] ?? "?";
        const medians = Object.fromEntries(Object.entries(seen.times).map(([name, list]) => [name, median(list)]));
        console.log(
            `\n${browserName === "chromium" ? "Chromium" : "Firefox"} ${release}, kernel ${seen.kernel}; ` +
                `medians of ${rounds} rounds (short strings: of ${SHORT_BLOCKS} blocks)\n`,
        );
        console.log("| measurement | time | rate |\n|---|---:|---:|");
        for (const [name, milliseconds] of Object.entries(medians)) {
            console.log(`| ${name} | ${milliseconds.toFixed(0)} ms | ${rate(milliseconds)} |`);
        }
        for (const [name, list] of Object.entries(shortTimes)) {
            console.log(`| ${name} | ${median(list).toFixed(1)} ms a block | ${perCall(median(list), shortInPage.callsPerBlock)} |`);
        }
        console.log("\n| ratio | value | target |\n|---|---:|---:|");
        const string = medians["regex one-liner on a string"] / medians["package, a string"];
        const short = blockRatio(shortTimes["regex one-liner, short strings"], shortTimes["package, short strings"]);
        console.log(`| regex one-liner / package, 64 MiB string | ${string.toFixed(2)} | >= 4 |`);
        console.log(`| regex one-liner / package, short strings | ${short.toFixed(2)} | >= 1 |`);
        const loop = blockRatio(shortTimes["JavaScript loop, short strings"], shortTimes["package, short strings"]);
        console.log(`| JavaScript loop / package, short strings | ${loop.toFixed(2)} | >= 1 |`);
    }
    server.close();
}
