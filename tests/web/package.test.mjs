// The npm package in a real browser, headless: Debian's Chromium or Firefox
// ESR (TAGCASE_BROWSER=chromium|firefox), driven by puppeteer-core from web/.
// A local server sends the package with a Content-Security-Policy: without
// 'wasm-unsafe-eval' the import must still work (in plain JavaScript); with
// it, the module runs, and long strings convert in linear time, lone
// surrogates or not.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { browserName, launchBrowser, required } from "./browser.mjs";

const packageDir = required("TAGCASE_PACKAGE");
const program = required("TAGCASE_PROGRAM");
const sourceDir = required("TAGCASE_SOURCE_DIR");

const POLICIES = {
    strict: "default-src 'none'; script-src 'self'",
    wasm: "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'",
};
// The probe imports the package and says how that went; an inline script
// would break the policy, so it is a file of its own.
const PROBE = `import("/tagcase.js").then(
    (module) => { window.tagcase = module; window.outcome = "imported"; },
    (error) => { window.outcome = "import failed: " + error; });`;

let browser;
let server;
let origin;
let work;

before(async () => {
    const packageSource = readFileSync(join(packageDir, "index.js"));
    server = createServer((request, response) => {
        const url = new URL(request.url, "http://localhost");
        const script = (body) => response.writeHead(200, { "content-type": "text/javascript" }).end(body);
        if (url.pathname === "/tagcase.js") {
            return script(packageSource);
        }
        if (url.pathname === "/probe.js") {
            return script(PROBE);
        }
        const policy = POLICIES[url.pathname.slice(1)];
        if (!policy) {
            return response.writeHead(404).end();
        }
        response
            .writeHead(200, { "content-type": "text/html; charset=utf-8", "content-security-policy": policy })
            .end('<!doctype html><title>tagcase</title><script type="module" src="/probe.js"></script>');
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${server.address().port}`;

    work = mkdtempSync(join(tmpdir(), `tagcase-js-${browserName}-`));
    browser = await launchBrowser({ userDataDir: join(work, "profile") });
});

after(async () => {
    await browser?.close();
    server?.close();
    rmSync(work, { recursive: true, force: true });
});

async function openPage(policy) {
    const page = await browser.newPage();
    await page.goto(`${origin}/${policy}`, { waitUntil: "load" });
    await page.waitForFunction(() => window.outcome !== undefined);
    return page;
}

test("under a policy without 'wasm-unsafe-eval' the import works, in plain JavaScript", async () => {
    const page = await openPage("strict");
    assert.equal(await page.evaluate(() => window.outcome), "imported");
    const seen = await page.evaluate(() => {
        const { convert, convertInPlace, Converter, kernel, version } = window.tagcase;
        const converter = new Converter();
        return {
            kernel,
            version,
            text: convert('<a href="page.html" class=nav>Home</a>'),
            bytes: new TextDecoder().decode(convertInPlace(new TextEncoder().encode("<p class=é>é"))),
            long: convert(`<td align=left>${"x".repeat(100_000)}`).slice(0, 16),
            pieces: converter.convert("<a ti") + converter.convert('tle="x'),
        };
    });
    const project = readFileSync(join(sourceDir, "CMakeLists.txt"), "utf8").match(/^project\(tagcase VERSION ([0-9.]+)/m);
    assert.deepEqual(seen, {
        kernel: "javascript",
        version: project[1],
        text: '<A HREF="page.html" CLASS=NAV>Home</A>',
        bytes: "<P CLASS=é>é",
        long: "<TD ALIGN=LEFT>x",
        pieces: '<A TITLE="x',
    });
    await page.close();
});

test("with 'wasm-unsafe-eval' the SIMD module runs", async () => {
    const page = await openPage("wasm");
    assert.equal(await page.evaluate(() => window.outcome), "imported");
    assert.equal(await page.evaluate(() => window.tagcase.kernel), "simd128");
    await page.close();
});

// Markup as pages have it, a little of it beyond ASCII (but within
// Latin-1, which engines store a byte to a character, as they store most
// pages).
const UNIT =
    '<tr class="row"><td align=left>North</td><td align=right>+4%</td></tr>\n' +
    '<a href="page.html" title="Sales by region">Sales</a> and caf\u00e9 &amp; more.\n' +
    "<img src=chart.png width=640 alt='Chart \u00bd'><br>\n";
const MiB = 1 << 20;
const documentOf = (length) => UNIT.repeat(Math.ceil(length / UNIT.length)).slice(0, length);

test("a 64 MiB string converts correctly, in time linear in its length", async () => {
    const page = await openPage("wasm");
    // The 64 MiB string converted whole, and in its sixteen pieces of 4 MiB
    // one after another through one Converter (so that both read the same
    // memory, cold): five rounds, interleaved, keeping no result, and each
    // way's best round. Then once more, kept: the pieces must join into the
    // whole.
    const seen = await page.evaluate(
        async (unit, length, pieces) => {
            const text = unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
            const { convert, Converter } = window.tagcase;
            const step = length / pieces;
            const inPieces = (keep) => {
                const converter = new Converter();
                const parts = [];
                for (let offset = 0; offset < length; offset += step) {
                    const part = converter.convert(text.slice(offset, offset + step));
                    if (keep) {
                        parts.push(part);
                    }
                }
                return parts;
            };
            let wholeTime = Infinity;
            let pieceTime = Infinity;
            for (let round = 0; round < 5; ++round) {
                let start = performance.now();
                convert(text);
                wholeTime = Math.min(wholeTime, performance.now() - start);
                start = performance.now();
                inPieces(false);
                pieceTime = Math.min(pieceTime, (performance.now() - start) / pieces);
            }
            const whole = convert(text);
            const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(whole)));
            return {
                wholeTime,
                pieceTime,
                joined: inPieces(true).join("") === whole,
                sha256: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""),
            };
        },
        UNIT,
        64 * MiB,
        16,
    );
    const result = spawnSync(program, { input: Buffer.from(documentOf(64 * MiB)), maxBuffer: 256 * MiB });
    assert.equal(result.status, 0);
    assert.equal(seen.sha256, createHash("sha256").update(result.stdout).digest("hex"));
    assert.ok(seen.joined, "the pieces did not join into the whole");
    console.log(`${browserName}: 64 MiB in ${seen.wholeTime.toFixed(0)} ms, 4 MiB in ${seen.pieceTime.toFixed(1)} ms`);
    // Linear is 16 times; the quadratic path this replaces took 256.
    assert.ok(seen.wholeTime <= 20 * seen.pieceTime, `64 MiB took ${seen.wholeTime} ms, 4 MiB ${seen.pieceTime} ms`);
    await page.close();
});

test("lone surrogates cost no more than twice well-formed text of the same length", async () => {
    const page = await openPage("wasm");
    const seen = await page.evaluate(() => {
        const units = 6 * (1 << 20);
        const lone = "<a\ud800".repeat(units / 3);
        // The same text made well-formed: each lone surrogate as U+FFFD.
        const wellFormed = lone.toWellFormed();
        const best = { lone: Infinity, wellFormed: Infinity };
        let correct = true;
        for (let run = 0; run < 4; ++run) {
            for (const [name, text] of [["lone", lone], ["wellFormed", wellFormed]]) {
                const start = performance.now();
                const result = window.tagcase.convert(text);
                best[name] = Math.min(best[name], performance.now() - start);
                correct &&= result === (name === "lone" ? "<A\ud800" : "<A\ufffd").repeat(units / 3);
            }
        }
        return { ...best, correct };
    });
    console.log(`${browserName}: 6 M code units with lone surrogates in ${seen.lone.toFixed(0)} ms, well-formed in ${seen.wellFormed.toFixed(0)} ms`);
    assert.ok(seen.correct);
    assert.ok(seen.lone <= 2 * seen.wellFormed, `lone surrogates ${seen.lone} ms, well-formed ${seen.wellFormed} ms`);
    await page.close();
});
