// The npm package in a real browser, headless: Debian's Chromium or Firefox
// ESR (TAGCASE_BROWSER=chromium|firefox), driven by puppeteer-core from web/.
// A local server sends the package with a Content-Security-Policy: without
// 'wasm-unsafe-eval' the import must still work (in plain JavaScript); with
// it, the module runs, long strings convert in linear time, and lone
// surrogates cost little more than well-formed text.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
    LINEAR_BOUND,
    LONE_SURROGATE_BOUND,
    LONE_SURROGATE_DENSITIES,
    textHash,
    timeLinear,
    timeLoneSurrogates,
} from "../js/support/timing.mjs";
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
    // The same measurement as under Node (tests/js/support/timing.mjs), run
    // in the page: the whole against its sixteen pieces of 4 MiB.
    const seen = await page.evaluate(
        `${textHash}\n(${timeLinear})(window.tagcase, ${JSON.stringify(UNIT)}, ${64 * MiB}, 16, 5)`,
    );
    const result = spawnSync(program, { input: Buffer.from(documentOf(64 * MiB)), maxBuffer: 256 * MiB });
    assert.equal(result.status, 0);
    assert.equal(seen.hash, textHash(result.stdout.toString()));
    assert.ok(seen.joined, "the pieces did not join into the whole");
    console.log(`${browserName}: 64 MiB in ${seen.wholeTime.toFixed(0)} ms, 4 MiB in ${seen.pieceTime.toFixed(1)} ms`);
    assert.ok(seen.wholeTime <= LINEAR_BOUND * seen.pieceTime, `64 MiB took ${seen.wholeTime} ms, 4 MiB ${seen.pieceTime} ms`);
    await page.close();
});

test("a string with lone surrogates, converted and read, costs no more than four times a well-formed one", async () => {
    const page = await openPage("wasm");
    for (const every of LONE_SURROGATE_DENSITIES) {
        const seen = await page.evaluate(`(${timeLoneSurrogates})(window.tagcase, ${6 * MiB}, ${every}, 5)`);
        console.log(
            `${browserName}: 6 M code units, one in ${every} a lone surrogate: ${seen.lone.toFixed(0)} ms, ` +
                `${seen.loneRead.toFixed(0)} ms with a first read; well-formed ${seen.wellFormed.toFixed(0)} ms, ` +
                `${seen.wellFormedRead.toFixed(0)} ms`,
        );
        assert.ok(seen.correct, `one in ${every}`);
        assert.ok(
            seen.loneRead <= LONE_SURROGATE_BOUND * seen.wellFormedRead,
            `one in ${every}: lone surrogates ${seen.loneRead} ms, well-formed ${seen.wellFormedRead} ms`,
        );
    }
    await page.close();
});
