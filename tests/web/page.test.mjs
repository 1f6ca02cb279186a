// The page in a real browser, headless: Debian's Chromium or Firefox ESR
// (TAGCASE_BROWSER=chromium|firefox), driven by puppeteer-core. Every
// download is caught at the link the page clicks and checked against the
// native program's output; every request the page makes is recorded, and
// none may leave it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";

import { browserName, chromium, launchBrowser, required } from "./browser.mjs";

const pagePath = required("TAGCASE_PAGE");
const program = required("TAGCASE_PROGRAM");
const sourceDir = required("TAGCASE_SOURCE_DIR");
const screenshots = required("TAGCASE_SCREENSHOTS");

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
let downloadFolder;
let bigDocument;
let bigExpectedSha256;
const requests = [];

async function openPage(url = pathToFileURL(pagePath).href, { width = 1280, height = 900, realDownloads = false, before } = {}) {
    const page = await browser.newPage();
    await page.setViewport({ width, height });
    page.on("request", (request) => requests.push(request.url()));
    if (!realDownloads) {
        await page.evaluateOnNewDocument(catchDownloads);
    }
    if (before) {
        await page.evaluateOnNewDocument(before);
    }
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
    downloadFolder = join(work, "downloads");
    mkdirSync(downloadFolder);
    browser = await launchBrowser({
        userDataDir: join(work, "profile"),
        // Firefox's downloads go straight into the test's folder, unasked
        // (Chromium's are set through the DevTools protocol below).
        extraPrefsFirefox: {
            "browser.download.dir": downloadFolder,
            "browser.download.folderList": 2,
            "browser.download.useDownloadDir": true,
            "browser.download.always_ask_before_handling_new_types": false,
            "browser.helperApps.neverAsk.saveToDisk": "application/zip,text/html,application/octet-stream",
        },
    });
    if (chromium) {
        const session = await browser.target().createCDPSession();
        await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloadFolder });
    }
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

// The page from a local server: the origin-private file system, which
// stands in for the folder picker, needs an origin that file:// lacks.
async function serve() {
    const server = createServer((request, response) => {
        response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
        response.end(readFileSync(pagePath));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { server, url: `http://127.0.0.1:${server.address().port}/tagcase.html` };
}

// In place of the folder picker: a folder of the origin-private file
// system, which the test reads and writes too.
function standInFolder() {
    window.showDirectoryPicker = async () =>
        (await navigator.storage.getDirectory()).getDirectoryHandle("chosen", { create: true });
}
const folderFiles = (page, entries) =>
    page.evaluate(async (entries) => {
        const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle("chosen", { create: true });
        for (const [name, text] of Object.entries(entries)) {
            const writable = await (await folder.getFileHandle(name, { create: true })).createWritable();
            await writable.write(text);
            await writable.close();
        }
        const found = {};
        for await (const [name, handle] of folder.entries()) {
            const file = await handle.getFile();
            found[name] = file.size > 1 << 20 ? `${file.size} bytes` : await file.text();
        }
        return found;
    }, entries);

test("cancel, from the keyboard and with Escape, leaves a file of the same name in the folder as it was", async () => {
    // 1 GiB (sparse, so quick to make): long enough to convert that Cancel
    // lands mid-way however fast or loaded the machine.
    const huge = join(work, "huge.html");
    writeFileSync(huge, "");
    truncateSync(huge, 1 << 30);
    const { server, url } = await serve();
    const page = await openPage(url, { before: standInFolder });
    assert.deepEqual(await folderFiles(page, { "huge.html": "the original" }), { "huge.html": "the original" });
    await (await page.$("#files")).uploadFile(huge);
    assert.match(await page.$eval("#file-list li", (item) => item.textContent), /1\.0 GiB/);
    await page.click('input[value="folder"]');
    for (const key of ["Enter", "Escape"]) {
        // Enter on Convert starts it and moves focus to Cancel, where Enter
        // cancels; Escape cancels wherever the focus is.
        await page.focus("#convert-files");
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => document.querySelector("#file-list progress").value > 0, { timeout: 60_000 });
        assert.equal(await page.evaluate(() => document.activeElement.id), "cancel-files");
        if (key === "Escape") {
            await page.focus("#markup");
        }
        await page.keyboard.press(key);
        await page.waitForFunction(() => /Cancelled/.test(document.getElementById("files-status").textContent), {
            timeout: 20_000,
        });
        const [value, max] = await page.$eval("#file-list progress", (bar) => [bar.value, bar.max]);
        assert.ok(value < max);
        assert.match(await page.$eval("#file-list li", (item) => item.textContent), /cancelled: not saved/);
        assert.deepEqual(await folderFiles(page, {}), { "huge.html": "the original" }, `after ${key}`);
        if (key === "Enter") {
            assert.equal(await page.evaluate(() => document.activeElement.id), "convert-files");
        }
    }
    await page.close();
    server.close();
});

test("a file that cannot be read is named as such, and the batch goes on", async () => {
    const names = ["first.html", "gone.html", "last.html"];
    const paths = names.map((name, k) => {
        const path = join(work, name);
        writeFileSync(path, `<p class=n${k}>file ${k}</p>`);
        return path;
    });
    const { server, url } = await serve();
    const page = await openPage(url, { before: standInFolder });
    await folderFiles(page, { "gone.html": "the original" });
    for (const how of ["download", "folder"]) {
        writeFileSync(paths[1], "<p>here when chosen</p>");
        await (await page.$("#files")).uploadFile(...paths);
        rmSync(paths[1]);
        await page.click(`input[value="${how}"]`);
        await page.click("#convert-files");
        await page.waitForFunction(() => document.getElementById("convert-files").disabled === false, { timeout: 60_000 });
        const rows = await page.$$eval("#file-list li", (items) => items.map((item) => item.textContent));
        assert.match(rows[1], /failed: could not be read: it was moved, deleted or changed after it was chosen/);
        assert.doesNotMatch(rows[0] + rows[2], /failed/);
        const status = await page.$eval("#files-status", (element) => element.textContent);
        if (how === "download") {
            assert.equal(status, "2 of 3 files in tagcase-converted.zip, offered as a download. 1 file failed: see below.");
            const [caught] = await downloads(page, 1);
            const zip = join(work, "partly.zip");
            writeFileSync(zip, Buffer.from(caught.head));
            const listed = spawnSync("unzip", ["-Z1", zip]).stdout.toString().trim().split("\n");
            assert.deepEqual(listed, ["first.html", "last.html"]);
        } else {
            assert.equal(status, "2 of 3 saved into the folder. 1 file failed: see below.");
            assert.deepEqual(await folderFiles(page, {}), {
                "first.html": "<P CLASS=N0>file 0</P>",
                "gone.html": "the original",
                "last.html": "<P CLASS=N2>file 2</P>",
            });
        }
    }
    await page.close();
    server.close();
});

test("one batch at a time: choosing and dropping wait until it ends; cancelling a zip saves nothing", async () => {
    const huge = join(work, "huge-zip.html");
    writeFileSync(huge, "");
    truncateSync(huge, 200 << 20);
    const small = join(work, "small.html");
    writeFileSync(small, "<b>s</b>");
    const page = await openPage();
    await (await page.$("#files")).uploadFile(small, huge);
    await page.click("#convert-files");
    await page.waitForFunction(() => document.querySelectorAll("#file-list progress")[1].value > 0, { timeout: 60_000 });
    assert.equal(await page.$eval("#files", (input) => input.disabled), true);
    // A drop while it runs changes nothing, and says why.
    await page.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["<i>x</i>"], "dropped.html"));
        document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => /cancel them, or wait/.test(document.getElementById("files-status").textContent));
    assert.equal(await page.$$eval("#file-list li", (items) => items.length), 2);
    await page.click("#cancel-files");
    await page.waitForFunction(() => document.getElementById("files-status").textContent === "Cancelled: nothing saved.");
    const rows = await page.$$eval("#file-list li", (items) => items.map((item) => item.textContent));
    for (const row of rows) {
        assert.match(row, /cancelled: nothing saved/);
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(await page.evaluate(() => window.caughtDownloads), []);
    // Dropped anywhere on the page once it has ended, files are taken.
    await page.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["<i>x</i>"], "dropped.html"));
        document.querySelector("h1").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.querySelector("#file-list .name")?.textContent === "dropped.html");
    await page.close();
});

test("20 and 300 files through the default flow all land on disk, in one zip", async () => {
    for (const count of [20, 300]) {
        const folder = join(work, `batch-${count}`);
        mkdirSync(folder);
        const paths = Array.from({ length: count }, (_, k) => {
            const path = join(folder, `file-${k}.html`);
            writeFileSync(path, `<p class=n${k}>file ${k}</p>`);
            return path;
        });
        rmSync(downloadFolder, { recursive: true, force: true });
        mkdirSync(downloadFolder);
        const page = await openPage(undefined, { realDownloads: true });
        await (await page.$("#files")).uploadFile(...paths);
        await page.click("#convert-files");
        await page.waitForFunction(() => document.getElementById("convert-files").disabled === false, { timeout: 120_000 });
        assert.equal(
            await page.$eval("#files-status", (element) => element.textContent),
            `${count} of ${count} files in tagcase-converted.zip, offered as a download.`,
        );
        // What the browser wrote, once it has finished writing it.
        const zip = join(downloadFolder, "tagcase-converted.zip");
        const deadline = Date.now() + 60_000;
        while (!(existsSync(zip) && readdirSync(downloadFolder).length === 1) && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 200));
        }
        assert.deepEqual(readdirSync(downloadFolder), ["tagcase-converted.zip"]);
        const listed = spawnSync("unzip", ["-Z1", zip]).stdout.toString().trim().split("\n");
        assert.equal(listed.length, count);
        for (const k of [0, count - 1]) {
            assert.equal(spawnSync("unzip", ["-p", zip, `file-${k}.html`]).stdout.toString(), `<P CLASS=N${k}>file ${k}</P>`);
        }
        await page.close();
    }
});

// The longest the main thread went without running a 10 ms timer, from
// now until `until` holds in the page: what a person typing or pressing
// Cancel would wait.
async function longestStall(page, start, until) {
    await page.evaluate(() => {
        window.stall = { longest: 0, last: performance.now() };
        window.stall.timer = setInterval(() => {
            const now = performance.now();
            window.stall.longest = Math.max(window.stall.longest, now - window.stall.last);
            window.stall.last = now;
        }, 10);
    });
    await start();
    await page.waitForFunction(until, { timeout: 300_000, polling: 100 });
    return page.evaluate(() => {
        clearInterval(window.stall.timer);
        return Math.max(window.stall.longest, performance.now() - window.stall.last);
    });
}

test("never a locked tab: 20 MB pasted, and a 256 MiB file converting", async () => {
    const pasteMegabytes = (megabytes) => {
        const area = document.querySelector("textarea");
        const unit = "<td align=left class=x>North &amp; caf\u00e9</td>\n";
        area.value = unit.repeat(Math.ceil((megabytes * 1e6) / unit.length));
        area.dispatchEvent(new Event("input", { bubbles: true }));
    };
    // What the same browser's own text box costs for the same text: a page
    // with a plain textarea, given the text.
    const plain = await browser.newPage();
    await plain.setContent("<textarea></textarea>");
    const plainStall = await longestStall(
        plain,
        () => plain.evaluate(pasteMegabytes, 20),
        () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(true), 500))),
    );
    await plain.close();
    const page = await openPage();
    const pasteStall = await longestStall(
        page,
        () => page.evaluate(pasteMegabytes, 20),
        () => /Showing the first/.test(document.getElementById("result-note").textContent),
    );
    assert.match(await page.$eval("#result-note", (note) => note.textContent), /^Showing the first 300,000 of 20,000,0[0-9]{2} characters/);
    await page.close();

    const big = join(work, "stall.html");
    const unit = Buffer.from('<td align=left class="x y">North &amp; caf\u00e9</td>\n');
    writeFileSync(big, Buffer.concat(Array(Math.ceil((256 << 20) / unit.length)).fill(unit)).subarray(0, 256 << 20));
    const { server, url } = await serve();
    const filePage = await openPage(url, { before: standInFolder });
    await (await filePage.$("#files")).uploadFile(big);
    await filePage.click('input[value="folder"]');
    const fileStall = await longestStall(
        filePage,
        () => filePage.click("#convert-files"),
        () => /1 of 1 saved/.test(document.getElementById("files-status").textContent),
    );
    await filePage.close();
    server.close();
    rmSync(big);
    console.log(
        `# longest stall, ${browserName}: 20 MB pasted ${pasteStall.toFixed(0)} ms (a plain textarea ` +
            `${plainStall.toFixed(0)} ms), 256 MiB file converting ${fileStall.toFixed(0)} ms`,
    );
    // The two stalls are long and noisy on a loaded machine (seconds each), so the
    // margin is relative; converting or rebuilding the whole result on the main
    // thread would add its own seconds on top of the text box's.
    assert.ok(pasteStall <= plainStall * 1.5 + 500, `20 MB pasted: ${pasteStall} ms, a plain textarea ${plainStall} ms`);
    assert.ok(fileStall <= 200, `a 256 MiB file: ${fileStall} ms`);
});

test("several files go as one zip, by default", async () => {
    const page = await openPage();
    const paths = ["one.html", "two.html"].map((name, k) => {
        const path = join(work, name);
        writeFileSync(path, `<p class=n${k}>file ${k}</p>`);
        return path;
    });
    await (await page.$("#files")).uploadFile(...paths);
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
    // Its worker is made from its own script, through a blob: URL.
    const asked = requests.slice(seen).filter((address) => !address.startsWith("blob:"));
    assert.deepEqual(asked, [url], "the page asked for more than itself");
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
        // A click anywhere in the dashed box opens it too.
        const clicked = new Promise((resolve, reject) => {
            session.once("Page.fileChooserOpened", resolve);
            setTimeout(() => reject(new Error("a click on the dashed box opened no file chooser")), 30_000);
        });
        await page.click("#drop-zone p.note");
        await clicked;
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
            if (label === "desktop") {
                // Convert is in view without scrolling, and the folder option
                // shows only where the browser can write to a folder.
                const bottom = await page.$eval("#convert-files", (button) => button.getBoundingClientRect().bottom);
                assert.ok(bottom <= height, `Convert ends at ${bottom} pixels`);
                const [folderShown, canPick] = await page.evaluate(() => [
                    document.getElementById("folder-option").getClientRects().length > 0,
                    typeof window.showDirectoryPicker === "function",
                ]);
                assert.equal(folderShown, canPick);
            }
            await page.screenshot({ path: join(screenshots, `page-${browserName}-${label}-${scheme}.png`), fullPage: true });
            await page.close();
        }
    }
});
