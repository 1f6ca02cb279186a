// The page in a real browser, headless: Debian's Chromium or Firefox ESR
// (TAGCASE_BROWSER=chromium|firefox), driven by puppeteer-core. Every
// download is caught at the link the page clicks and checked against the
// native program's output; every request the page makes is recorded, and
// none may leave it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
    closeSync,
    existsSync,
    mkdirSync,
    mkdtempSync,
    openSync,
    readdirSync,
    readFileSync,
    rmSync,
    truncateSync,
    writeFileSync,
    writeSync,
} from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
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

// A new tab, brought to the front. Its waits poll on a timer: puppeteer's
// default polls on animation frames, which headless Chromium never gives a
// tab that is not in front, and such a wait would hang.
async function newPage() {
    const page = await browser.newPage();
    const waitForFunction = page.waitForFunction.bind(page);
    page.waitForFunction = (predicate, options = {}, ...args) =>
        waitForFunction(predicate, { polling: 50, ...options }, ...args);
    await page.bringToFront();
    return page;
}

async function openPage(url = pathToFileURL(pagePath).href, { width = 1280, height = 900, realDownloads = false, before } = {}) {
    const page = await newPage();
    await page.setViewport({ width, height });
    page.on("request", (request) => requests.push(request.url()));
    if (!realDownloads) {
        await page.evaluateOnNewDocument(catchDownloads);
    }
    for (const script of [before ?? []].flat()) {
        await page.evaluateOnNewDocument(script);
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

// Until the batch has ended and said how. (Convert is enabled too while a
// click on it waits for the folder picker, before the batch starts.)
const batchEnded = (page, timeout = 120_000) =>
    page.waitForFunction(
        () =>
            !document.getElementById("convert-files").disabled &&
            /saved into the folder|Nothing saved|offered as a download|Nothing to save|Cancelled/.test(
                document.getElementById("files-status").textContent,
            ),
        { timeout },
    );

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
    for (const server of servers) {
        server.closeAllConnections();
        server.close();
    }
    await browser?.close();
    rmSync(work, { recursive: true, force: true });
    // No request ever left the page: it and the Blob URLs it makes are all.
    const outside = requests.filter((url) => !/^(file|blob|data):/.test(url) && !url.startsWith("http://127.0.0.1:"));
    assert.deepEqual(outside, [], "requests left the page");
});

test("the README's example, pasted, gives the README's result", async () => {
    const readme = readFileSync(join(sourceDir, "README.md"), "utf8");
    const [, before, afterText] = readme.match(/\n\$ cat report\.html\n([^$`]*)\$ tagcase < report\.html\n([^`]*)```/);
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
// Every server is closed by after() too, so that a failed test leaves none
// listening (one would keep the test process alive).
const servers = new Set();
async function serve() {
    const server = createServer((request, response) => {
        response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
        response.end(readFileSync(pagePath));
    });
    servers.add(server);
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { server, url: `http://127.0.0.1:${server.address().port}/tagcase.html` };
}

// In place of the folder picker: a folder of the origin-private file
// system, which the test reads and writes too.
function standInFolder() {
    window.showDirectoryPicker = async () =>
        (await navigator.storage.getDirectory()).getDirectoryHandle("chosen", { create: true });
}

// Lets the test hold the worker's file reads after their first chunk, so
// that it can change a file while the page is part-way through it: the
// worker is made from a Blob of the page's script, and this goes first in
// it. The worker takes { type: "hold-file-reads", hold } from the test
// (the page's own handler ignores it); `false` lets held reads go on.
function holdFileReads() {
    const prelude = `(${() => {
        if (typeof document !== "undefined") {
            return;
        }
        let holding = false;
        const held = [];
        self.addEventListener("message", ({ data }) => {
            if (data?.type === "hold-file-reads") {
                holding = data.hold;
                if (!holding) {
                    held.splice(0).forEach((resume) => resume());
                }
            }
        });
        const stream = Blob.prototype.stream;
        Blob.prototype.stream = function () {
            const reader = stream.call(this).getReader();
            let first = true;
            return new ReadableStream({
                async pull(controller) {
                    if (!first && holding) {
                        await new Promise((resume) => held.push(resume));
                    }
                    first = false;
                    const { done, value } = await reader.read();
                    if (done) {
                        controller.close();
                    } else {
                        controller.enqueue(value);
                    }
                },
                cancel: (reason) => reader.cancel(reason),
            });
        };
    }})();\n`;
    const PageBlob = Blob;
    window.Blob = class extends PageBlob {
        constructor(parts = [], options = {}) {
            super(options.type === "text/javascript" ? [prelude, ...parts] : parts, options);
        }
    };
    const PageWorker = Worker;
    window.Worker = class extends PageWorker {
        constructor(...args) {
            super(...args);
            window.pageWorker = this;
        }
    };
}
const holdReads = (page, hold) =>
    page.evaluate((hold) => window.pageWorker.postMessage({ type: "hold-file-reads", hold }), hold);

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
            if (handle.kind === "directory") {
                found[name] = "a folder";
                continue;
            }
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

// The page's temporary name for a file saved into a folder as NAME (for
// the first of its attempts): NAME.CHECK.tagcase-partial, the check 8 hex
// digits of FNV-1a over "tagcase-partial:" and NAME in UTF-8.
function partialName(name) {
    let hash = 0x811c9dc5;
    for (const byte of Buffer.from(`tagcase-partial:${name}`, "utf8")) {
        hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
    }
    return `${name}.${hash.toString(16).padStart(8, "0")}.tagcase-partial`;
}

test("a tab closed while a file is saved into the folder: the browser asks first, no file takes the name, the next save clears what it left", async () => {
    const huge = join(work, "cut-off.html");
    writeFileSync(huge, "");
    truncateSync(huge, 1 << 30);
    const { server, url } = await serve();
    const page = await openPage(url, { before: standInFolder });
    // Besides the file the save leaves: an empty temporary file of an
    // earlier cut-off save, a file named so that is not empty, and an empty
    // one named like a temporary file but without its check (a file of the
    // person's, or one the page saved under that name): only the first is
    // the page's.
    const before = {
        "kept.html": "the original",
        [partialName("old.html")]: "",
        "notes.tagcase-partial": "mine",
        "mine.html.tagcase-partial": "",
    };
    await folderFiles(page, before);
    await (await page.$("#files")).uploadFile(huge);
    await page.click('input[value="folder"]');
    await page.click("#convert-files");
    await page.waitForFunction(() => document.querySelector("#file-list progress").value > 0, { timeout: 60_000 });
    // Asked, the person stays: the save goes on. (puppeteer cannot close a
    // Firefox tab with its beforeunload handlers run: there the page's
    // handler is asked by an event of the test's.)
    if (chromium) {
        const asked = new Promise((resolve) => page.once("dialog", resolve));
        await page.close({ runBeforeUnload: true });
        const dialog = await asked;
        assert.equal(dialog.type(), "beforeunload");
        await dialog.dismiss();
    } else {
        const cancelled = await page.evaluate(() => {
            const leaving = new Event("beforeunload", { cancelable: true });
            window.dispatchEvent(leaving);
            return leaving.defaultPrevented;
        });
        assert.equal(cancelled, true, "the page lets the tab close mid-save unasked");
    }
    const progress = await page.$eval("#file-list progress", (bar) => bar.value);
    await page.waitForFunction((before) => document.querySelector("#file-list progress").value > before, {}, progress);
    // Closed all the same: nothing takes the file's name, and what was
    // there stays; the temporary file the save was writing may stay, empty.
    await page.close();
    const look = await openPage(url, { before: standInFolder });
    const found = await folderFiles(look, {});
    const partial = found[partialName("cut-off.html")];
    delete found[partialName("cut-off.html")];
    assert.deepEqual(found, before);
    assert.ok(partial === undefined || partial === "", `the temporary file holds ${partial}`);
    console.log(`# ${browserName}, a tab closed mid-save: its temporary file ${partial === undefined ? "is gone" : "stays, empty"}`);

    // The next save into the folder removes the empty temporary files left
    // there, but not one just made (a save in another tab starting), one
    // open for writing (a save in another tab under way: the browser
    // refuses), nor one with something in it.
    await look.evaluate(async (name) => {
        const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle("chosen");
        window.busy = await (await folder.getFileHandle(name, { create: true })).createWritable();
    }, partialName("busy.html"));
    // Once every one there is 10 seconds old (Firefox changes the cut-off
    // one a moment after the tab closed).
    await look.waitForFunction(
        async () => {
            const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle("chosen");
            for await (const [name, handle] of folder.entries()) {
                if (name.endsWith(".tagcase-partial") && Date.now() - (await handle.getFile()).lastModified < 10_500) {
                    return false;
                }
            }
            return true;
        },
        { timeout: 60_000, polling: 500 },
    );
    await folderFiles(look, { [partialName("young.html")]: "" });
    const next = join(work, "next.html");
    writeFileSync(next, "<p class=next>");
    await (await look.$("#files")).uploadFile(next);
    await look.click('input[value="folder"]');
    await look.click("#convert-files");
    await batchEnded(look);
    const removed = [partialName("old.html"), ...(partial === undefined ? [] : [partialName("cut-off.html")])];
    assert.equal(
        await look.$eval("#files-status", (status) => status.textContent),
        "1 of 1 saved into the folder. Removed what saves cut off earlier had left there, empty: " +
            `${removed.sort().map((name) => `“${name}”`).join(", ")}.`,
    );
    // (Chromium keeps what is written in a file of its own beside it, which
    // goes with the writing.)
    await look.evaluate(() => window.busy.abort());
    assert.deepEqual(await folderFiles(look, {}), {
        "kept.html": "the original",
        "next.html": "<P CLASS=NEXT>",
        "notes.tagcase-partial": "mine",
        "mine.html.tagcase-partial": "",
        [partialName("young.html")]: "",
        [partialName("busy.html")]: "",
    });
    await look.close();
    server.close();
});

test("files that cannot be read are named as such, leave nothing in the folder, and the batch goes on", async () => {
    // One gone whose name the folder holds, and three whose names it does not.
    const names = ["first.html", "gone.html", "vanished-1.html", "vanished-2.html", "vanished-3.html", "last.html"];
    const gone = [1, 2, 3, 4];
    const paths = names.map((name, k) => {
        const path = join(work, name);
        writeFileSync(path, `<p class=n${k}>file ${k}</p>`);
        return path;
    });
    const { server, url } = await serve();
    const page = await openPage(url, { before: standInFolder });
    await folderFiles(page, { "gone.html": "the original" });
    for (const how of ["download", "folder"]) {
        for (const k of gone) {
            writeFileSync(paths[k], "<p>here when chosen</p>");
        }
        await (await page.$("#files")).uploadFile(...paths);
        for (const k of gone) {
            rmSync(paths[k]);
        }
        await page.click(`input[value="${how}"]`);
        await page.$eval("#files-status", (status) => {
            status.textContent = ""; // the last round's summary
        });
        await page.click("#convert-files");
        await batchEnded(page);
        const rows = await page.$$eval("#file-list li", (items) => items.map((item) => item.textContent));
        for (const k of gone) {
            assert.match(rows[k], /failed: could not be read: it was moved, deleted or changed after it was chosen$/);
        }
        assert.doesNotMatch(rows[0] + rows[5], /failed/);
        const status = await page.$eval("#files-status", (element) => element.textContent);
        if (how === "download") {
            assert.equal(status, "2 of 6 files in tagcase-converted.zip, offered as a download. 4 files failed: see below.");
            const [caught] = await downloads(page, 1);
            const zip = join(work, "partly.zip");
            writeFileSync(zip, Buffer.from(caught.head));
            const listed = spawnSync("unzip", ["-Z1", zip]).stdout.toString().trim().split("\n");
            assert.deepEqual(listed, ["first.html", "last.html"]);
        } else {
            assert.equal(status, "2 of 6 saved into the folder. 4 files failed: see below.");
            assert.deepEqual(await folderFiles(page, {}), {
                "first.html": "<P CLASS=N0>file 0</P>",
                "gone.html": "the original",
                "last.html": "<P CLASS=N5>file 5</P>",
            });
        }
    }
    await page.close();
    server.close();
});

test("a file that changes while it converts, or after it was chosen, fails and leaves the folder's file as it was", async () => {
    const { server, url } = await serve();
    const page = await openPage(url, { before: [standInFolder, holdFileReads] });
    const path = join(work, "changing.html");
    const rowAndStatus = () =>
        page.evaluate(() => [
            document.querySelector("#file-list li").textContent,
            document.getElementById("files-status").textContent,
        ]);
    const finished = () => batchEnded(page);
    // The same path chosen again is a change only once the input is cleared.
    const choose = async () => {
        await page.$eval("#files", (input) => {
            input.value = "";
        });
        await (await page.$("#files")).uploadFile(path);
    };
    // Shrunk from 64 MiB to 1 MiB, or written over near its end and past
    // it (where a browser that stops at the chosen length would save a mix
    // of two versions), once the bar moves, the reading held after its
    // first chunk until then: into a folder and as a download.
    const changes = {
        truncated: () => truncateSync(path, 1 << 20),
        "written over": () => {
            const file = openSync(path, "r+");
            writeSync(file, Buffer.alloc(1 << 20, "<q r=s>"), 0, 1 << 20, (64 << 20) - (512 << 10));
            closeSync(file);
        },
    };
    for (const [how, change] of [
        ["folder", "truncated"],
        ["download", "truncated"],
        ["folder", "written over"],
        ["download", "written over"],
    ]) {
        await folderFiles(page, { "changing.html": "the original" });
        writeFileSync(path, "");
        truncateSync(path, 64 << 20);
        await choose();
        await page.click(`input[value="${how}"]`);
        await holdReads(page, true);
        await page.click("#convert-files");
        await page.waitForFunction(() => document.querySelector("#file-list progress").value > 0, { timeout: 60_000 });
        changes[change]();
        await holdReads(page, false);
        await finished();
        const [row, status] = await rowAndStatus();
        // A browser may notice the change itself and refuse the read.
        assert.match(row, /failed: (changed while it was read( \(\d+ bytes when chosen, \d+( or more)? read\))?:|could not be read)/, `${how}, ${change}`);
        assert.equal(status, how === "folder" ? "0 of 1 saved into the folder. 1 file failed: see below." : "Nothing saved. 1 file failed: see below.");
        assert.deepEqual(await folderFiles(page, {}), { "changing.html": "the original" }, how);
    }
    // Removed while it is read: saved whole where the browser still reads
    // it to its end and after (Chromium), or failing as removed where it
    // does not (Firefox reads it to its end, then refuses it), never
    // called changed.
    await folderFiles(page, { "changing.html": "the original" });
    writeFileSync(path, "");
    truncateSync(path, 64 << 20);
    await choose();
    await page.click('input[value="folder"]');
    await holdReads(page, true);
    await page.click("#convert-files");
    await page.waitForFunction(() => document.querySelector("#file-list progress").value > 0, { timeout: 60_000 });
    rmSync(path);
    await holdReads(page, false);
    await finished();
    const [removedRow] = await rowAndStatus();
    console.log(`# ${browserName}, a file removed while it is read: ${removedRow}`);
    if (/failed/.test(removedRow)) {
        assert.match(
            removedRow,
            /failed: could not be read: “changing\.html” was removed or moved while it was read, or can no longer be read; nothing saved of it$/,
        );
        assert.deepEqual(await folderFiles(page, {}), { "changing.html": "the original" }, "removed");
    } else {
        assert.match(removedRow, /saved, 64\.0 MiB/);
        assert.deepEqual(await folderFiles(page, {}), { "changing.html": `${64 << 20} bytes` }, "removed");
    }

    // Rewritten, longer and shorter, between choosing and converting.
    for (const rewritten of ["<p>a longer text than was chosen</p>", "<p>"]) {
        writeFileSync(path, "<p>as chosen</p>");
        await choose();
        writeFileSync(path, rewritten);
        await page.click('input[value="folder"]');
        await page.click("#convert-files");
        await finished();
        const [row] = await rowAndStatus();
        assert.match(row, /failed: (changed while it was read|could not be read)/, rewritten);
        assert.deepEqual(await folderFiles(page, {}), { "changing.html": "the original" }, rewritten);
    }
    assert.deepEqual(await page.evaluate(() => window.caughtDownloads), []);
    await page.close();
    server.close();
});

test("a save into a folder that fails before a byte is written shows why", async () => {
    const { server, url } = await serve();
    const page = await openPage(url, { before: standInFolder });
    // A folder of the file's name where the file would go.
    await page.evaluate(async () => {
        const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle("chosen", { create: true });
        await folder.getDirectoryHandle("big.html", { create: true });
    });
    await (await page.$("#files")).uploadFile(bigDocument);
    await page.click('input[value="folder"]');
    await page.click("#convert-files");
    await batchEnded(page);
    // Long enough for any progress still on its way to have landed.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const [row, status] = await page.evaluate(() => [
        document.querySelector("#file-list li > span:nth-child(2)").textContent,
        document.getElementById("files-status").textContent,
    ]);
    assert.equal(row, "failed: could not be saved: a folder named “big.html”, or a file where a folder on its path goes, is in the way");
    assert.equal(status, "0 of 1 saved into the folder. 1 file failed: see below.");
    if (chromium) {
        // A name Chromium's folders refuse (a backslash), in plain words.
        const refused = join(work, "a\\b.html");
        writeFileSync(refused, "<p>");
        await (await page.$("#files")).uploadFile(refused);
        await page.click("#convert-files");
        await batchEnded(page);
        assert.equal(
            await page.$eval("#file-list li > span:nth-child(2)", (state) => state.textContent),
            "failed: could not be saved: the folder does not accept the name “a\\b.html”",
        );
        assert.deepEqual(Object.keys(await folderFiles(page, {})), ["big.html"]);
    }
    await page.close();
    server.close();
});

test("Escape while a zip is compressed stops it at once; the bar shows compression", async () => {
    const small = join(work, "small-zip.html");
    writeFileSync(small, "<b>s</b>");
    const page = await openPage();
    await (await page.$("#files")).uploadFile(small, bigDocument);
    await page.click("#convert-files");
    // The bar's second half is compression, and says so.
    await page.waitForFunction(
        () => {
            const bar = document.querySelectorAll("#file-list progress")[1];
            return bar.value > bar.max / 2 && bar.value < bar.max;
        },
        { timeout: 120_000, polling: 20 },
    );
    assert.match(await page.$$eval("#file-list li", (items) => items[1].textContent), /compressing into the zip: [\d.]+ (KiB|MiB) of 64\.0 MiB/);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.getElementById("files-status").textContent === "Cancelled: nothing saved.", {
        timeout: 60_000,
    });
    // Stopped where it was: compression never reached the end.
    const [value, max] = await page.$$eval("#file-list progress", (bars) => [bars[1].value, bars[1].max]);
    assert.ok(value < max, `the bar at ${value} of ${max}`);
    assert.match(await page.$$eval("#file-list li", (items) => items[1].textContent), /cancelled: nothing saved/);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(await page.evaluate(() => window.caughtDownloads), []);
    await page.close();
});

test("text dropped into the box is the box's; text dropped elsewhere changes nothing", async () => {
    const page = await openPage();
    const path = join(work, "kept.html");
    writeFileSync(path, "<i>kept</i>");
    await (await page.$("#files")).uploadFile(path);
    // The page lets the browser take a text drop into the box, and cancels
    // one elsewhere, which then changes nothing.
    const dropText = (selector) =>
        page.evaluate((selector) => {
            const transfer = new DataTransfer();
            transfer.setData("text/plain", "<p a=b>");
            const target = document.querySelector(selector);
            const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
            target.dispatchEvent(over);
            const drop = new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true });
            target.dispatchEvent(drop);
            return { overCancelled: over.defaultPrevented, dropCancelled: drop.defaultPrevented };
        }, selector);
    assert.deepEqual(await dropText("#markup"), { overCancelled: false, dropCancelled: false });
    await dropText("h1");
    await dropText("#drop-zone");
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(
        await page.evaluate(() => [
            [...document.querySelectorAll("#file-list .name")].map((name) => name.textContent),
            document.getElementById("convert-files").disabled,
        ]),
        [["kept.html"], false],
    );
    if (chromium) {
        // A real drag of text, by the browser, onto the box.
        const session = await page.createCDPSession();
        const box = await page.$eval("#markup", (area) => {
            const rect = area.getBoundingClientRect();
            return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
        });
        const data = { items: [{ mimeType: "text/plain", data: "<p a=b>" }], dragOperationsMask: 1 };
        for (const type of ["dragEnter", "dragOver", "drop"]) {
            await session.send("Input.dispatchDragEvent", { type, ...box, data });
        }
        await page.waitForFunction(() => document.getElementById("result").textContent === "<P A=B>");
        assert.equal(await page.$eval("#markup", (area) => area.value), "<p a=b>");
    }
    await page.close();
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

test("a name too long for a download is shortened, keeping its extension, and the file lands on disk under it", async () => {
    // 250 bytes of UTF-8: more than Chromium saves (it drops the download,
    // saying nothing), as much as Firefox does. Without an extension, the
    // shortened name gets none from the browser either (Chromium gave an
    // untyped download ".txt").
    const cases = [
        ["\u00e9".repeat(100) + "x".repeat(45) + ".html", "\u00e9".repeat(100) + "x".repeat(25) + ".html"],
        ["\u00e9".repeat(100) + "x".repeat(50), "\u00e9".repeat(100) + "x".repeat(30)],
        // A cut that would end in a space loses it (Chromium saved it as "_").
        ["x".repeat(229) + " " + "y".repeat(20), "x".repeat(229)],
    ];
    for (const [k, [long, shortened]] of cases.entries()) {
        assert.equal(Buffer.byteLength(long), 250);
        const folder = join(work, `long-name-${k}`);
        mkdirSync(folder);
        writeFileSync(join(folder, long), "<p class=long>");
        rmSync(downloadFolder, { recursive: true, force: true });
        mkdirSync(downloadFolder);
        const page = await openPage(undefined, { realDownloads: true });
        await (await page.$("#files")).uploadFile(join(folder, long));
        await page.click("#convert-files");
        await batchEnded(page);
        assert.equal(
            await page.$eval("#files-status", (status) => status.textContent),
            `${long}: converted and offered as a download named “${shortened}”, its name shortened.`,
        );
        assert.match(
            await page.$eval("#file-list li > span:nth-child(2)", (state) => state.textContent),
            new RegExp(`, offered as a download named “${shortened}”: its own name, 250 bytes long, is more than a browser saves$`),
        );
        const deadline = Date.now() + 30_000;
        while (readdirSync(downloadFolder).join() !== shortened && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
        assert.deepEqual(readdirSync(downloadFolder), [shortened]);
        assert.equal(readFileSync(join(downloadFolder, shortened), "utf8"), "<P CLASS=LONG>");
        await page.close();
    }
});

test("a shortened download name keeps its extension however long, unless the extension leaves no room", async () => {
    const folder = join(work, "long-extensions");
    mkdirSync(folder);
    const page = await openPage();
    const cases = [
        ["n".repeat(220) + ".a-twenty-two-char-ext", "n".repeat(208) + ".a-twenty-two-char-ext"],
        ["a." + "e".repeat(240), "a." + "e".repeat(228)],
        // A dot at the very end is no extension (browsers drop it).
        ["\u00e9".repeat(127) + ".", "\u00e9".repeat(115)],
    ];
    for (const [k, [name, shortened]] of cases.entries()) {
        writeFileSync(join(folder, name), "<p class=x>");
        await (await page.$("#files")).uploadFile(join(folder, name));
        await page.click("#convert-files");
        await batchEnded(page);
        const caught = await downloads(page, k + 1);
        assert.equal(caught[k].name, shortened);
        assert.equal(
            await page.$eval("#files-status", (status) => status.textContent),
            `${name}: converted and offered as a download named “${shortened}”, its name shortened.`,
        );
    }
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
        // Every change of the page's live region, from Convert on.
        const liveRegions = await page.evaluate(() => {
            const regions = document.querySelectorAll('[role="status"], [role="alert"], [role="log"], [aria-live]');
            window.liveChanges = [];
            new MutationObserver(() => window.liveChanges.push(regions[0].textContent)).observe(regions[0], {
                childList: true,
                characterData: true,
                subtree: true,
            });
            return regions.length;
        });
        assert.equal(liveRegions, 1);
        const started = performance.now();
        await page.click("#convert-files");
        await page.waitForFunction(() => document.getElementById("convert-files").disabled === false, { timeout: 120_000 });
        const took = performance.now() - started;
        const summary = `${count} of ${count} files in tagcase-converted.zip, offered as a download.`;
        assert.equal(await page.$eval("#files-status", (element) => element.textContent), summary);
        // The start, a summary at most every 5 seconds, the end: never one
        // change per file.
        const changes = await page.evaluate(() => window.liveChanges);
        assert.ok(changes.length <= 2 + Math.floor(took / 5000), `${changes.length} changes in ${took.toFixed(0)} ms`);
        assert.equal(changes[0], `Converting ${count} files…`);
        assert.equal(changes.at(-1), summary);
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

// The longest the main thread went without running a 10 ms timer: what a
// person typing or pressing Cancel would wait. Started in several pages at
// once, each is measured beside the others.
const startStallClock = (page) =>
    page.evaluate(() => {
        window.stall = { longest: 0, last: performance.now() };
        window.stall.timer = setInterval(() => {
            const now = performance.now();
            window.stall.longest = Math.max(window.stall.longest, now - window.stall.last);
            window.stall.last = now;
        }, 10);
    });
const readStallClock = (page) =>
    page.evaluate(() => {
        clearInterval(window.stall.timer);
        return Math.max(window.stall.longest, performance.now() - window.stall.last);
    });

// The longest stall from `start()` until `until(...args)` holds in the page.
async function longestStall(page, start, until, ...args) {
    await startStallClock(page);
    await start();
    await page.waitForFunction(until, { timeout: 600_000, polling: 100 }, ...args);
    return readStallClock(page);
}

// Puts text on the browser's clipboard by a real copy: a click on a page
// of the test's own, whose copy handler hands over `unit` `times` over.
async function putOnClipboard(unit, times = 1) {
    const helper = await newPage();
    await helper.setContent('<button id="copy">Copy</button>');
    await helper.evaluate(
        (unit, times) => {
            document.getElementById("copy").addEventListener("click", () => {
                const give = (event) => {
                    event.clipboardData.setData("text/plain", unit.repeat(times));
                    event.preventDefault();
                };
                document.addEventListener("copy", give, { once: true });
                window.copied = document.execCommand("copy");
            });
        },
        unit,
        times,
    );
    await helper.click("#copy");
    assert.equal(await helper.evaluate(() => window.copied), true, "the test's copy was refused");
    await helper.close();
}

// The browser's own Paste, from the keyboard, into the element focused.
async function pressPaste(page, selector) {
    await page.bringToFront();
    await page.focus(selector);
    await page.keyboard.down("Control");
    await page.keyboard.press("v");
    await page.keyboard.up("Control");
}

// Keys pressed together, as a person would: `keys` held down in order, the
// last pressed.
async function pressKeys(page, keys) {
    for (const key of keys.slice(0, -1)) {
        await page.keyboard.down(key);
    }
    await page.keyboard.press(keys.at(-1));
    for (const key of keys.slice(0, -1).reverse()) {
        await page.keyboard.up(key);
    }
}

// What the clipboard holds, taken by a real paste on a page of the test's own.
async function readClipboard() {
    const helper = await newPage();
    await helper.setContent("<textarea></textarea>");
    await helper.evaluate(() =>
        document.querySelector("textarea").addEventListener("paste", (event) => {
            window.pasted = event.clipboardData.getData("text/plain");
            event.preventDefault();
        }),
    );
    await pressPaste(helper, "textarea");
    await helper.waitForFunction(() => window.pasted !== undefined);
    const text = await helper.evaluate(() => window.pasted);
    await helper.close();
    return text;
}

const pasteUnit = "<td align=left class=x>North &amp; caf\u00e9</td>\r\n";

test("a large real paste converts whole with the box showing its start; Copy, refused the Clipboard API, still copies it all", async () => {
    const times = Math.ceil(1_100_000 / pasteUnit.length);
    // As the box takes it: line ends as LF.
    const input = pasteUnit.repeat(times).replaceAll("\r\n", "\n");
    const expectedBytes = native(Buffer.from(input));
    const expected = expectedBytes.toString();
    const refuseClipboard = () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
    };
    const page = await openPage(undefined, { before: refuseClipboard });
    await putOnClipboard(pasteUnit, times);
    await pressPaste(page, "#markup");
    await page.waitForFunction(() => /Showing the first/.test(document.getElementById("result-note").textContent));
    const [boxLength, note, resultNote] = await page.evaluate(() => [
        document.getElementById("markup").value.length,
        document.getElementById("markup-note").textContent,
        document.getElementById("result-note").textContent,
    ]);
    assert.equal(boxLength, 10_000);
    assert.match(note, new RegExp(`^Pasted ${input.length.toLocaleString("en")} characters: the box shows the first 10,000`));
    assert.match(resultNote, new RegExp(`of ${input.length.toLocaleString("en")} characters`));
    assert.equal(await page.$eval("#result", (element) => element.textContent), expected.slice(0, 300_000));

    await page.click("#download");
    const [caught] = await downloads(page, 1);
    assert.equal(caught.size, expectedBytes.length);
    assert.equal(caught.sha256, sha256(expectedBytes));

    await page.click("#copy");
    await page.waitForFunction(() => /copied/i.test(document.getElementById("paste-status").textContent));
    const status = await page.$eval("#paste-status", (element) => element.textContent);
    assert.equal(status, `Copied all ${expected.length.toLocaleString("en")} characters.`);
    const copied = await readClipboard();
    assert.equal(copied.length, expected.length);
    assert.ok(copied === expected, "the clipboard holds something else than the converted text");

    // A key in the box replaces the pasted text, all of it.
    await page.bringToFront();
    await page.focus("#markup");
    await page.keyboard.press("ArrowLeft"); // a caret inside the preview: still, the first key replaces it all
    await page.keyboard.type("<b x=y>");
    await page.waitForFunction(() => document.getElementById("result").textContent === "<B X=Y>");
    assert.equal(await page.$eval("#markup", (area) => area.value), "<b x=y>");
    assert.equal(await page.$eval("#markup-note", (note) => note.textContent), "A text box keeps line ends as LF: for a file's exact bytes (CR LF, NUL), use Files below.");

    // Pasted again (with CR LF line ends) and typed over, Undo and Redo
    // bring back, each time, the preview with the whole text it stands for,
    // or the keys typed: Firefox undoes the keys as one step, Chromium in
    // several. So does Undo after a key with the caret inside the preview,
    // and after a cut.
    await putOnClipboard(pasteUnit, times);
    await page.$eval("#markup", (area) => area.select());
    await pressPaste(page, "#markup");
    await page.waitForFunction(() => /^Pasted \d/.test(document.getElementById("markup-note").textContent));
    const defaultNote = "A text box keeps line ends as LF: for a file's exact bytes (CR LF, NUL), use Files below.";
    const untilBox = async (keys, holds) => {
        for (let press = 0; press < 6 && !(await page.$eval("#markup", holds)); ++press) {
            await pressKeys(page, keys);
        }
        assert.ok(await page.$eval("#markup", holds), `${keys.join("+")}: the box holds ${await page.$eval("#markup", (area) => JSON.stringify(area.value.slice(0, 40)))}`);
    };
    const wholeTextBack = async (what) => {
        await page.bringToFront();
        await page.focus("#markup");
        await untilBox(["Control", "z"], (area) => area.value.length === 10_000);
        await page.waitForFunction(
            (length) => document.getElementById("markup-note").textContent.startsWith(`Pasted ${length} characters`) &&
                document.getElementById("result-note").textContent.includes(`of ${length} characters`),
            {},
            input.length.toLocaleString("en"),
        );
        assert.equal(await page.$eval("#result", (element) => element.textContent), expected.slice(0, 300_000), what);
    };
    await page.keyboard.type("<i>");
    await page.waitForFunction(() => document.getElementById("result").textContent === "<I>");
    await wholeTextBack("undo after three keys");
    await page.click("#download");
    const [, afterUndo] = await downloads(page, 2);
    assert.equal(afterUndo.sha256, sha256(expectedBytes), "Download after Undo");
    await page.focus("#markup");
    await untilBox(["Control", "Shift", "z"], (area) => area.value === "<i>");
    await page.waitForFunction(() => document.getElementById("result").textContent === "<I>");
    assert.equal(await page.$eval("#markup-note", (note) => note.textContent), defaultNote);
    await wholeTextBack("undo after redo");
    await page.keyboard.press("End");
    await page.keyboard.type("k");
    await page.waitForFunction(() => document.getElementById("result").textContent === "k");
    assert.equal(await page.$eval("#markup", (area) => area.value), "k");
    await wholeTextBack("undo after a key with the caret inside");

    // A cut from the box takes all of it to the clipboard, not the start
    // the box shows, with its line ends as the box keeps them (LF).
    await page.$eval("#markup", (area) => area.select());
    await pressKeys(page, ["Control", "x"]);
    await page.waitForFunction(() => /^Cut /.test(document.getElementById("paste-status").textContent));
    assert.equal(
        await page.$eval("#paste-status", (element) => element.textContent),
        `Cut all ${input.length.toLocaleString("en")} characters of the Markup box.`,
    );
    await page.waitForFunction(() => document.getElementById("result").textContent === "");
    assert.equal(await page.$eval("#markup", (area) => area.value), "");
    const cut = await readClipboard();
    assert.equal(cut.length, input.length);
    assert.ok(cut === input, "the clipboard holds something else than the pasted text, line ends as LF");
    await wholeTextBack("undo after a cut");

    // Keys, then a paste over them: Undo and Redo never leave the box
    // holding the preview spliced with other text as if it were all the
    // text (Chromium keeps Undo states from before the page set the box).
    const shown = await page.$eval("#markup", (area) => area.value);
    await page.$eval("#markup", (area) => area.select());
    await page.keyboard.type("abc");
    await page.waitForFunction(() => document.getElementById("result").textContent === "abc");
    await page.$eval("#markup", (area) => area.select());
    await pressPaste(page, "#markup");
    await page.waitForFunction(() => /^Pasted \d/.test(document.getElementById("markup-note").textContent));
    for (const keys of [...Array(4).fill(["Control", "z"]), ["Control", "Shift", "z"], ["Control", "z"], ["Control", "z"]]) {
        await pressKeys(page, keys);
        const [value, boxNote] = await page.evaluate(() => [
            document.getElementById("markup").value,
            document.getElementById("markup-note").textContent,
        ]);
        if (value === shown) {
            assert.match(boxNote, /^Pasted/, `${keys.join("+")}: the preview, with the note of another text`);
        } else {
            assert.ok(!value.includes(shown), `${keys.join("+")}: the box holds the preview and ${value.length - shown.length} more characters`);
        }
    }
    await page.close();
});

test("a short paste of the preview's own characters is that text, not the large paste they began", async () => {
    const times = Math.ceil(110_000 / pasteUnit.length);
    const page = await openPage();
    await putOnClipboard(pasteUnit, times);
    await pressPaste(page, "#markup");
    await page.waitForFunction(() => /^Pasted \d/.test(document.getElementById("markup-note").textContent));
    const shown = await page.$eval("#markup", (area) => area.value);
    assert.equal(shown.length, 10_000);
    const expected = native(Buffer.from(shown)).toString();
    const defaultNote = "A text box keeps line ends as LF: for a file's exact bytes (CR LF, NUL), use Files below.";
    await putOnClipboard(shown);
    // Over the preview (the page's own paste), and over a key typed there
    // (the box's own paste).
    for (const over of ["the preview", "a key"]) {
        if (over === "a key") {
            await page.$eval("#markup", (area) => area.select());
            await page.keyboard.type("x");
            await page.waitForFunction(() => document.getElementById("result").textContent === "x");
        }
        await page.$eval("#markup", (area) => area.select());
        await pressPaste(page, "#markup");
        await page.waitForFunction(
            (expected) => document.getElementById("result").textContent === expected,
            { timeout: 20_000 },
            expected,
        );
        assert.equal(await page.$eval("#markup", (area) => area.value), shown, over);
        assert.equal(await page.$eval("#markup-note", (note) => note.textContent), defaultNote, over);
        await page.click("#download");
        const caught = await downloads(page, over === "a key" ? 2 : 1);
        assert.equal(caught.at(-1).size, Buffer.byteLength(expected), `Download after a paste over ${over}`);
        await page.focus("#markup");
    }
    await page.close();
});

// An input method in the Markup box. Chromium's is driven through the
// DevTools protocol; Firefox offers none to drive, so there the
// composition's events, as a script sends them, go around keys typed.
async function inputMethod(page) {
    if (chromium) {
        const session = await page.createCDPSession();
        return {
            compose: (text) =>
                session.send("Input.imeSetComposition", { text, selectionStart: text.length, selectionEnd: text.length }),
            commit: (text) => session.send("Input.insertText", { text }),
            cancel: () => session.send("Input.imeSetComposition", { text: "", selectionStart: 0, selectionEnd: 0 }),
            close: () => session.detach(),
        };
    }
    const send = (type, data) =>
        page.$eval("#markup", (area, type, data) => area.dispatchEvent(new CompositionEvent(type, { data })), type, data);
    return {
        compose: async (text) => {
            await send("compositionstart", "");
            await page.keyboard.type(text);
        },
        commit: (text) => send("compositionend", text),
        cancel: () => send("compositionend", ""),
        close: async () => {},
    };
}

test("an input method's composition over the preview replaces it, the caret inside it or not; cancelled, it gives the paste back; Undo and Redo step between them", async () => {
    const times = Math.ceil(110_000 / pasteUnit.length);
    const input = pasteUnit.repeat(times).replaceAll("\r\n", "\n");
    const expected = native(Buffer.from(input));
    const defaultNote = "A text box keeps line ends as LF: for a file's exact bytes (CR LF, NUL), use Files below.";
    const page = await openPage();
    const ime = await inputMethod(page);
    let downloaded = 0;
    // Download's file, from a click that leaves the box's focus (and a
    // composition in it) as it is, or from a real click.
    const download = async (how = "script") => {
        if (how === "script") {
            await page.$eval("#download", (button) => button.click());
        } else {
            await page.click("#download");
        }
        return (await downloads(page, ++downloaded)).at(-1);
    };
    const pasted = async () => {
        await putOnClipboard(pasteUnit, times);
        await page.$eval("#markup", (area) => area.select());
        await pressPaste(page, "#markup");
        await page.waitForFunction(() => /^Pasted \d/.test(document.getElementById("markup-note").textContent));
        await page.keyboard.press("ArrowLeft"); // the caret inside the preview, none of it selected
        return page.$eval("#markup", (area) => area.value);
    };
    const state = () =>
        page.evaluate(() => ({
            box: document.getElementById("markup").value,
            note: document.getElementById("markup-note").textContent,
            result: document.getElementById("result").textContent,
        }));
    const expectPaste = async (shown, what) => {
        await page.waitForFunction(
            (length) => document.getElementById("result").textContent.length === length,
            {},
            Math.min(expected.toString().length, 300_000),
        );
        const now = await state();
        assert.equal(now.box.length, shown.length, what);
        assert.ok(now.box === shown, `${what}: the box holds something else than the preview`);
        assert.match(now.note, /^Pasted [\d,]+ characters/, what);
        assert.ok(now.result === expected.toString().slice(0, 300_000), `${what}: the result is not the paste's`);
        const file = await download();
        assert.equal(file.size, expected.length, `${what}: Download`);
        assert.equal(file.sha256, sha256(expected), `${what}: Download`);
    };

    // Open: what is composed replaces the preview, and is the text, as
    // keys would be; cancelled, the paste comes back whole.
    let shown = await pasted();
    await ime.compose("<i");
    await page.waitForFunction(() => document.getElementById("result").textContent === "<I");
    assert.deepEqual(await state(), { box: "<i", note: defaultNote, result: "<I" });
    assert.equal(Buffer.from((await download()).head).toString(), "<I", "Download while composing");
    await ime.cancel();
    await page.waitForFunction(() => /^Pasted \d/.test(document.getElementById("markup-note").textContent));
    await expectPaste(shown, "after a cancelled composition");

    // Committed: what it made replaces all the paste, once; Undo brings
    // the paste back whole, and Redo what was composed.
    shown = await pasted();
    await ime.compose("<i>");
    await ime.commit("<i>");
    await page.waitForFunction(() => document.getElementById("result").textContent === "<I>");
    assert.deepEqual(await state(), { box: "<i>", note: defaultNote, result: "<I>" });
    await page.focus("#markup");
    await pressKeys(page, ["Control", "z"]);
    await page.waitForFunction(() => /^Pasted \d/.test(document.getElementById("markup-note").textContent));
    await expectPaste(shown, "Undo after a composition");
    await page.focus("#markup");
    await pressKeys(page, ["Control", "Shift", "z"]);
    await page.waitForFunction(() => document.getElementById("result").textContent === "<I>");
    assert.deepEqual(await state(), { box: "<i>", note: defaultNote, result: "<I>" });

    if (chromium) {
        // A click on Download ends the composition (the box loses focus):
        // what it made is the text Download takes.
        await pasted();
        await ime.compose("<b>");
        const file = await download("click");
        assert.equal(Buffer.from(file.head).toString(), "<B>");
        assert.deepEqual(await state(), { box: "<b>", note: defaultNote, result: "<B>" });
    }
    await ime.close();
    await page.close();
});

test("never a locked tab: 20 MB pasted for real, and a 256 MiB file converting", async () => {
    // 20 MB on the clipboard, pasted with the browser's own Paste into a
    // plain textarea and into the page, each timed until it holds the text.
    const times = Math.ceil(20e6 / pasteUnit.length);
    const characters = times * (pasteUnit.length - 1); // line ends as LF
    await putOnClipboard(pasteUnit, times);
    const plain = await newPage();
    await plain.setContent("<textarea></textarea>");
    const plainStall = await longestStall(
        plain,
        () => pressPaste(plain, "textarea"),
        (length) => document.querySelector("textarea").value.length === length,
        characters,
    );
    await plain.close();
    const page = await openPage();
    const pasteStall = await longestStall(
        page,
        () => pressPaste(page, "#markup"),
        () => /Showing the first/.test(document.getElementById("result-note").textContent),
    );
    assert.match(
        await page.$eval("#result-note", (note) => note.textContent),
        new RegExp(`^Showing the first 300,000 of ${characters.toLocaleString("en")} characters`),
    );
    // Typing goes on at once: a key replaces the pasted text.
    const typingStall = await longestStall(
        page,
        () => page.keyboard.type("<b>"),
        () => document.getElementById("result").textContent === "<B>",
    );
    await page.close();

    const big = join(work, "stall.html");
    const unit = Buffer.from('<td align=left class="x y">North &amp; caf\u00e9</td>\n');
    writeFileSync(big, Buffer.concat(Array(Math.ceil((256 << 20) / unit.length)).fill(unit)).subarray(0, 256 << 20));
    const { server, url } = await serve();
    const filePage = await openPage(url, { before: standInFolder });
    await (await filePage.$("#files")).uploadFile(big);
    await filePage.click('input[value="folder"]');
    const fileStarted = performance.now();
    const fileStall = await longestStall(
        filePage,
        () => filePage.click("#convert-files"),
        () => /1 of 1 saved/.test(document.getElementById("files-status").textContent),
    );
    const fileTime = performance.now() - fileStarted;
    await filePage.close();
    server.close();
    rmSync(big);
    console.log(
        `# longest stall, ${browserName}: 20 MB pasted (Ctrl+V) into the page ${pasteStall.toFixed(0)} ms, into a ` +
            `plain textarea ${plainStall.toFixed(0)} ms; 3 keys typed after it ${typingStall.toFixed(0)} ms; ` +
            `a 256 MiB file converting ${fileStall.toFixed(0)} ms of ${fileTime.toFixed(0)} ms`,
    );
    // Each bound is relative to what was measured beside it, which a busy
    // machine stretches as much: the page stalls at most a quarter of what
    // the browser's own text box does for the same paste (typing after it
    // too), and a file converted on the main thread would stall it for
    // about as long as the conversion takes.
    assert.ok(pasteStall <= plainStall / 4, `20 MB pasted: ${pasteStall} ms, a plain textarea ${plainStall} ms`);
    assert.ok(typingStall <= plainStall / 4, `typing after it: ${typingStall} ms, a plain textarea's paste ${plainStall} ms`);
    assert.ok(fileStall <= fileTime / 4, `a 256 MiB file: ${fileStall} ms of ${fileTime} ms converting`);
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
    const { server, url } = await serve();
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
    // No hyphen or space: nowhere the browser would break it by itself.
    const longName = join(work, "AnnualReportOfTheNorthernDistrictLibraries2026WithAppendicesAndIndex.html");
    writeFileSync(longName, "<p>report</p>");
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
            // A long name stays on one line, cut, and whole in its title.
            await (await page.$("#files")).uploadFile(longName);
            const [nameHeight, lineHeight, title, cut] = await page.$eval("#file-list .name", (name) => [
                name.getBoundingClientRect().height,
                parseFloat(getComputedStyle(name).lineHeight),
                name.title,
                name.scrollWidth > name.clientWidth,
            ]);
            assert.ok(nameHeight < 1.5 * lineHeight, `${label}: the name is ${nameHeight} pixels high, a line ${lineHeight}`);
            assert.equal(title, basename(longName));
            assert.equal(cut, label === "phone");
            await page.evaluate(axe);
            const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
            assert.deepEqual(
                violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(", ")}`),
                [],
                `${scheme}, ${label}`,
            );
            let scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(scrollWidth <= width, `${scheme}, ${label}: the page is ${scrollWidth} pixels wide`);
            // Converted, the status line names the file: it wraps too.
            await page.click("#convert-files");
            await downloads(page, 1);
            await page.waitForFunction(() => /offered/.test(document.getElementById("files-status").textContent));
            scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(scrollWidth <= width, `${scheme}, ${label}: converted, the page is ${scrollWidth} pixels wide`);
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
