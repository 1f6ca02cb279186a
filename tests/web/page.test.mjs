// The page in a real browser, headless: Debian's Chromium or Firefox ESR
// (TAGCASE_BROWSER=chromium|firefox), driven by puppeteer-core. Every
// download is caught at the link the page clicks and checked against the
// native program's output; every request the page makes is recorded, and
// none may leave it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

function required(name) {
    const value = process.env[name];
    if (!value) {
        throw new Error(`${name} is not set: run the tests with ctest (preset wasm)`);
    }
    return value;
}
const browserName = required("TAGCASE_BROWSER");
const pagePath = required("TAGCASE_PAGE");
const program = required("TAGCASE_PROGRAM");
const sourceDir = required("TAGCASE_SOURCE_DIR");
const screenshots = required("TAGCASE_SCREENSHOTS");
const chromium = browserName === "chromium";
// The browser driver is web/'s, pinned in its package-lock.json.
const webModules = createRequire(join(sourceDir, "web", "package.json"));
const { default: puppeteer } = await import(pathToFileURL(webModules.resolve("puppeteer-core")).href);

const native = (input) => {
    const result = spawnSync(program, { input, maxBuffer: input.length + 1024 });
    assert.equal(result.status, 0, String(result.stderr));
    return result.stdout;
};
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// Catches each download at the link the page clicks: its name and the
// SHA-256 and length of the Blob behind it (the first 64 KiB as text too).
function catchDownloads() {
    window.caughtDownloads = [];
    const blobs = new Map();
    const createObjectURL = URL.createObjectURL;
    URL.createObjectURL = (object) => {
        const url = createObjectURL.call(URL, object);
        blobs.set(url, object);
        return url;
    };
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
        const blob = blobs.get(this.href);
        if (!this.download || !blob) {
            return click.call(this);
        }
        const caught = { name: this.download, size: blob.size, done: false };
        window.caughtDownloads.push(caught);
        blob.arrayBuffer().then(async (buffer) => {
            caught.head = Array.from(new Uint8Array(buffer, 0, Math.min(buffer.byteLength, 65536)));
            const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", buffer));
            caught.sha256 = Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
            caught.done = true;
        });
    };
}

let browser;
let work;
let bigDocument;
let bigExpectedSha256;
const requests = [];

async function openPage(url = pathToFileURL(pagePath).href, { width = 1280, height = 900 } = {}) {
    const page = await browser.newPage();
    await page.setViewport({ width, height });
    page.on("request", (request) => requests.push(request.url()));
    await page.evaluateOnNewDocument(catchDownloads);
    await page.goto(url, { waitUntil: "load" });
    // The page is ready once it shows its kernel (the floor page has none).
    await page.waitForFunction(() => document.getElementById("kernel")?.textContent !== "?");
    return page;
}

async function paste(page, text) {
    await page.$eval(
        "#markup",
        (area, value) => {
            area.value = value;
            area.dispatchEvent(new Event("input", { bubbles: true }));
        },
        text,
    );
    await page.waitForFunction(
        (value) => document.getElementById("result").textContent.length === value.length,
        {},
        text,
    );
    return page.$eval("#result", (element) => element.textContent);
}

async function downloads(page, count) {
    await page.waitForFunction(
        (wanted) => window.caughtDownloads.length >= wanted && window.caughtDownloads.every((d) => d.done),
        { timeout: 120_000 },
        count,
    );
    return page.evaluate(() => window.caughtDownloads);
}

before(async () => {
    work = mkdtempSync(join(tmpdir(), `tagcase-page-${browserName}-`));
    mkdirSync(screenshots, { recursive: true });
    const options = {
        headless: true,
        userDataDir: join(work, "profile"),
        args: [],
    };
    if (chromium) {
        options.executablePath = "/usr/bin/chromium";
        // As root in a container, without the background services that would
        // try to reach the network.
        options.args.push("--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--no-first-run", "--disable-sync", "--disable-quic");
    } else {
        options.browser = "firefox";
        options.executablePath = "/usr/bin/firefox-esr";
    }
    browser = await puppeteer.launch(options);
    // A generated 64 MiB document, dense in tags, quotes and UTF-8.
    const unit = Buffer.from('<td align=left class="x y">North &amp; caf\u00e9</td><IMG src=a.png alt=\'z\'>\r\n\0');
    bigDocument = join(work, "big.html");
    writeFileSync(bigDocument, Buffer.concat(Array(Math.ceil((64 << 20) / unit.length)).fill(unit)).subarray(0, 64 << 20));
    bigExpectedSha256 = sha256(native(readFileSync(bigDocument)));
});

after(async () => {
    await browser?.close();
    rmSync(work, { recursive: true, force: true });
    // No request ever left the page: it and the Blob URLs it makes are all.
    const outside = requests.filter((url) => !/^(file|blob|data):/.test(url) && !url.startsWith("http://127.0.0.1:"));
    assert.deepEqual(outside, [], "requests left the page");
});

test("the README's example, pasted, gives the README's result", async () => {
    const readme = readFileSync(join(sourceDir, "README.md"), "utf8");
    const [, before, afterText] = readme.match(/Before:\n\n```html\n([^`]*)```\n\nAfter:\n\n```html\n([^`]*)```/);
    const page = await openPage();
    assert.equal(await paste(page, before), afterText);
    assert.equal(await paste(page, '<a href="page.html" class=nav>Home</a>\n'), '<A HREF="page.html" CLASS=NAV>Home</A>\n');
    // The letters that changed are marked: exactly those.
    const marked = await page.$$eval("#result b.changed", (letters) => letters.map((b) => b.textContent).join(""));
    assert.equal(marked, "AHREFCLASSNAVA");
    await page.close();
});

test("tricky text matches the native program; lone surrogates come back as typed", async () => {
    const page = await openPage();
    const table = [
        '<a title="x>y">z</a><b c="d">e</b>',
        '<input value="a"b">ok<br><p>next',
        "<p>1 < 2 and 3 > 2</p>",
        "<p class=é lang=日本>Grüße</p> <ÄÖ ü=ß>",
        "<a\uD800b>text\uDC00<c d=\uDBFF>",
        "\uFEFF<emoji 😀=x😀y>",
    ];
    for (const text of table) {
        // The native program gets the text without its lone surrogates,
        // which the rule leaves in place and which UTF-8 cannot carry.
        const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
        const positions = [...text.matchAll(lone)];
        let expected = native(Buffer.from(text.replace(lone, ""))).toString();
        for (const match of positions) {
            expected = expected.slice(0, match.index) + match[0] + expected.slice(match.index);
        }
        assert.equal(await paste(page, text), expected, JSON.stringify(text));
    }
    await page.close();
});

test("bytes no text box holds (NUL, CR LF, 0xFF) through the file path", async () => {
    const bytes = Buffer.from("<a\0b>\r\n<c\r\nd=\xff\x1a>e\0\r\n", "latin1");
    const path = join(work, "bytes.html");
    writeFileSync(path, bytes);
    const page = await openPage();
    await (await page.$("#files")).uploadFile(path);
    await page.click("#convert-files");
    const [caught] = await downloads(page, 1);
    assert.equal(caught.name, "bytes.html");
    assert.deepEqual(Buffer.from(caught.head), native(bytes));
    await page.close();
});

test("a 64 MiB file downloads converted, with the progress bar at its end", async () => {
    const page = await openPage();
    const started = performance.now();
    await (await page.$("#files")).uploadFile(bigDocument);
    await page.click("#convert-files");
    const [caught] = await downloads(page, 1);
    const pageTime = performance.now() - started;
    assert.equal(caught.name, "big.html");
    assert.equal(caught.size, 64 << 20);
    assert.equal(caught.sha256, bigExpectedSha256);
    const [value, max] = await page.$eval("#file-list progress", (bar) => [bar.value, bar.max]);
    assert.equal(value, max);
    await page.close();

    // The floor, in the same run: a page that only reads the file and saves it.
    const floor = await openPage(pathToFileURL(join(sourceDir, "tests", "web", "floor.html")).href);
    const floorStarted = performance.now();
    await (await floor.$("#files")).uploadFile(bigDocument);
    await downloads(floor, 1);
    const floorTime = performance.now() - floorStarted;
    await floor.close();
    const nativeStarted = performance.now();
    spawnSync("sh", ["-c", `"$0" < "$1" > "$1.out"`, program, bigDocument]);
    const nativeTime = performance.now() - nativeStarted;
    console.log(
        `# speed, ${browserName}, 64 MiB from choosing to downloaded: page ${pageTime.toFixed(0)} ms, ` +
            `read-and-save floor ${floorTime.toFixed(0)} ms (ratio ${(pageTime / floorTime).toFixed(2)}), ` +
            `native program file to file ${nativeTime.toFixed(0)} ms`,
    );
});

test("cancel, from the keyboard, stops a conversion and leaves no download", async () => {
    // 1 GiB (sparse, so quick to make): long enough to convert that Cancel
    // lands mid-way however fast or loaded the machine.
    const huge = join(work, "huge.html");
    writeFileSync(huge, "");
    truncateSync(huge, 1 << 30);
    const page = await openPage();
    await (await page.$("#files")).uploadFile(huge);
    // Enter on Convert starts it and moves focus to Cancel; the page keeps
    // answering keys while it converts, so Enter there cancels it.
    await page.focus("#convert-files");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#file-list progress").value > 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), "cancel-files");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /cancelled/.test(document.querySelector("#file-list li").textContent), {
        timeout: 20_000,
    });
    // A second more, in which a download could still appear.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const [value, max] = await page.$eval("#file-list progress", (bar) => [bar.value, bar.max]);
    assert.ok(value < max);
    assert.match(await page.$eval("#file-list li", (item) => item.textContent), /cancelled: nothing saved/);
    assert.deepEqual(await page.evaluate(() => window.caughtDownloads), []);
    assert.equal(await page.evaluate(() => document.activeElement.id), "convert-files");
    await page.close();
});

test("several files as one zip", async () => {
    const page = await openPage();
    const paths = ["one.html", "two.html"].map((name, k) => {
        const path = join(work, name);
        writeFileSync(path, `<p class=n${k}>file ${k}</p>`);
        return path;
    });
    await (await page.$("#files")).uploadFile(...paths);
    await page.click('input[value="zip"]');
    await page.click("#convert-files");
    const [caught] = await downloads(page, 1);
    assert.equal(caught.name, "tagcase-converted.zip");
    const zip = join(work, "out.zip");
    writeFileSync(zip, Buffer.from(caught.head));
    for (const [k, name] of ["one.html", "two.html"].entries()) {
        const member = spawnSync("unzip", ["-p", zip, name]);
        assert.equal(member.stdout.toString(), `<P CLASS=N${k}>file ${k}</P>`);
    }
    await page.close();
});

test("from a static host, and on with the network off", async () => {
    const server = createServer((request, response) => {
        response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
        response.end(readFileSync(pagePath));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const url = `http://127.0.0.1:${server.address().port}/tagcase.html`;
    const seen = requests.length;
    const page = await openPage(url);
    server.close();
    if (chromium) {
        await page.setOfflineMode(true);
    }
    assert.equal(await paste(page, "<p a=b>c"), "<P A=B>c");
    assert.deepEqual(requests.slice(seen), [url], "the page asked for more than itself");
    await page.close();
});

test("keyboard alone: reach the paste area, the buttons and the file input with Tab, use them with Enter", async () => {
    let page = await openPage();
    const order = [];
    for (let presses = 0; presses < 12; ++presses) {
        await page.keyboard.press("Tab");
        order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.name));
    }
    for (const id of ["markup", "result", "copy", "download", "files", "save"]) {
        assert.ok(order.includes(id), `${id} is not reached by Tab: ${order}`);
    }
    // On a fresh page (Tab past the last control leaves the page for the
    // browser's own), type into the paste area, then Tab to Download and
    // press Enter.
    await page.close();
    page = await openPage();
    while ((await page.evaluate(() => document.activeElement.id)) !== "markup") {
        await page.keyboard.press("Tab");
    }
    await page.keyboard.type("<td align=left>x");
    while ((await page.evaluate(() => document.activeElement.id)) !== "download") {
        await page.keyboard.press("Tab");
    }
    await page.keyboard.press("Enter");
    const [caught] = await downloads(page, 1);
    assert.equal(Buffer.from(caught.head).toString(), "<TD ALIGN=LEFT>x");
    if (chromium) {
        // The file input opens the file chooser on Enter.
        while ((await page.evaluate(() => document.activeElement.id)) !== "files") {
            await page.keyboard.press("Tab");
        }
        const path = join(work, "keyboard.html");
        writeFileSync(path, "<b>k</b>");
        // Catch the chooser through the DevTools protocol, switched on before
        // the key is pressed (puppeteer's waitForFileChooser may switch it on
        // only after the press has arrived).
        const session = await page.createCDPSession();
        await session.send("Page.enable");
        await session.send("Page.setInterceptFileChooserDialog", { enabled: true });
        const opened = new Promise((resolve, reject) => {
            session.once("Page.fileChooserOpened", resolve);
            setTimeout(() => reject(new Error("Enter opened no file chooser")), 30_000);
        });
        await page.keyboard.press("Enter");
        const { backendNodeId } = await opened;
        await session.send("DOM.setFileInputFiles", { files: [path], backendNodeId });
        while ((await page.evaluate(() => document.activeElement.id)) !== "convert-files") {
            await page.keyboard.press("Tab");
        }
        await page.keyboard.press("Enter");
        const caughtFiles = await downloads(page, 2);
        assert.equal(Buffer.from(caughtFiles[1].head).toString(), "<B>k</B>");
    }
    // Focus is visible, on whatever Tab reaches. (Headless Firefox never
    // gives its window focus, so nothing there is :focus-visible: Chromium
    // checks it.)
    while ((await page.evaluate(() => document.activeElement.id)) !== "copy") {
        await page.keyboard.press("Tab");
    }
    const [outline, windowHasFocus] = await page.evaluate(() => [
        getComputedStyle(document.activeElement).outlineStyle,
        document.hasFocus(),
    ]);
    if (chromium) {
        assert.ok(windowHasFocus);
    }
    if (windowHasFocus) {
        assert.notEqual(outline, "none");
    }
    await page.close();
});

test("accessibility (axe-core finds nothing), 320 pixels wide, light and dark, screenshots", async () => {
    const axe = readFileSync(join(sourceDir, "web", "node_modules", "axe-core", "axe.min.js"), "utf8");
    for (const scheme of ["light", "dark"]) {
        for (const [label, width, height] of [["desktop", 1280, 900], ["phone", 320, 640]]) {
            const page = await openPage(undefined, { width, height });
            if (chromium) {
                await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
            } else if (scheme === "dark") {
                await page.close();
                continue; // Firefox is checked in its own scheme
            }
            await paste(page, '<table id=t border=1><tr><td align=left>North</td></tr>\n<img src="c.png" alt="Chart">');
            await page.evaluate(axe);
            const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
            assert.deepEqual(
                violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(", ")}`),
                [],
                `${scheme}, ${label}`,
            );
            const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(scrollWidth <= width, `${scheme}, ${label}: the page is ${scrollWidth} pixels wide`);
            await page.screenshot({ path: join(screenshots, `page-${browserName}-${label}-${scheme}.png`), fullPage: true });
            await page.close();
        }
    }
});
