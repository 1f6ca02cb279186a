// The page: pasted text and files, converted by the tagcase package in a
// worker (worker.js) made from this very script, so that the page keeps
// answering however large the text or the files; fflate (the global
// `fflate`) makes zips there. Nothing is sent anywhere: the page's own
// policy forbids every request.

const byId = (id) => document.getElementById(id);
byId("version").textContent = version;
byId("kernel").textContent =
    { simd128: "WebAssembly SIMD", scalar: "WebAssembly", javascript: "plain JavaScript" }[kernel] ?? kernel;

// The worker runs this page's own script (a blob: URL of it, which the
// page's policy allows), where it takes the worker's part.
const worker = new Worker(
    URL.createObjectURL(new Blob([document.currentScript.textContent], { type: "text/javascript" })),
);

// Saves `blob` as a download named `name`.
function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // Long enough for the browser to have taken the file.
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;
function formatSize(bytes) {
    if (bytes < KiB) {
        return bytes === 1 ? "1 byte" : `${bytes} bytes`;
    }
    const [unit, name] = bytes < MiB ? [KiB, "KiB"] : bytes < GiB ? [MiB, "MiB"] : [GiB, "GiB"];
    return `${(bytes / unit).toFixed(1)} ${name}`;
}
// A rate only where there was time to measure one.
function formatRate(bytes, milliseconds) {
    if (milliseconds < 200) {
        return "";
    }
    const perSecond = (bytes / milliseconds) * 1000;
    return perSecond >= 1e9 ? `, ${(perSecond / 1e9).toFixed(1)} GB/s` : `, ${(perSecond / 1e6).toFixed(0)} MB/s`;
}
const plural = (count, one, many) => `${count} ${count === 1 ? one : many}`;

// --- Pasted text -------------------------------------------------------------

const markup = byId("markup");
const result = byId("result");
const resultNote = byId("result-note");
const pasteStatus = byId("paste-status");
// Letters that changed are marked this far, and the result is shown this
// far: a pasted book stays quick to show. Copy and Download take it whole.
const MARKED_CHARACTERS = 100_000;
const SHOWN_CHARACTERS = 300_000;
let converted = "";
let convertedFrom = "";
let sent = null; // the text the worker is converting, or null
let waiting = []; // callers of upToDate()

function showConverted(text, output) {
    const marked = Math.min(text.length, MARKED_CHARACTERS);
    const fragment = document.createDocumentFragment();
    let plainFrom = 0;
    for (let i = 0; i < marked; ++i) {
        if (text.charCodeAt(i) === output.charCodeAt(i)) {
            continue;
        }
        let end = i + 1;
        while (end < marked && text.charCodeAt(end) !== output.charCodeAt(end)) {
            ++end;
        }
        fragment.append(output.slice(plainFrom, i));
        const letters = document.createElement("b");
        letters.className = "changed";
        letters.textContent = output.slice(i, end);
        fragment.append(letters);
        plainFrom = end;
        i = end - 1;
    }
    fragment.append(output.slice(plainFrom, SHOWN_CHARACTERS));
    result.replaceChildren(fragment);
    const count = (n) => n.toLocaleString("en");
    resultNote.textContent =
        text.length > SHOWN_CHARACTERS
            ? `Showing the first ${count(SHOWN_CHARACTERS)} of ${count(text.length)} characters, with the letters ` +
              `that changed marked in the first ${count(MARKED_CHARACTERS)}; Copy and Download take it all.`
            : text.length > MARKED_CHARACTERS
              ? `Letters that changed are marked in the first ${count(MARKED_CHARACTERS)} characters.`
              : "Letters that changed are marked.";
}

// One text at the worker at a time: typing while it converts sends the
// latest text once the worker is done, however fast the keys.
function sendText() {
    if (sent !== null) {
        return;
    }
    sent = markup.value;
    worker.postMessage({ type: "text", text: sent });
}

function receiveText(output) {
    const text = sent;
    sent = null;
    converted = output;
    convertedFrom = text;
    showConverted(text, output);
    if (markup.value !== text) {
        sendText();
        return;
    }
    pasteStatus.textContent = "";
    waiting.splice(0).forEach((resolve) => resolve());
}

// Resolves once the result is that of the text in the box.
function upToDate() {
    if (sent === null && convertedFrom === markup.value) {
        return Promise.resolve();
    }
    sendText();
    return new Promise((resolve) => waiting.push(resolve));
}

markup.addEventListener("input", sendText);

byId("copy").addEventListener("click", async () => {
    await upToDate();
    try {
        await navigator.clipboard.writeText(converted);
    } catch {
        // Without the clipboard interface: select the result and copy that.
        const range = document.createRange();
        range.selectNodeContents(result);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        document.execCommand("copy");
    }
    pasteStatus.textContent = "Copied.";
});

byId("download").addEventListener("click", async () => {
    await upToDate();
    download(new Blob([converted], { type: "text/html" }), "converted.html");
    pasteStatus.textContent = "Offered as a download: converted.html.";
});

// --- Files -------------------------------------------------------------------

const fileInput = byId("files");
const folderInput = byId("folder-files");
const dropZone = byId("drop-zone");
const fileList = byId("file-list");
const filesStatus = byId("files-status");
const convertButton = byId("convert-files");
const cancelButton = byId("cancel-files");
const canPickFolder = typeof window.showDirectoryPicker === "function";
byId("folder-option").hidden = !canPickFolder;
// A download is a Blob the browser holds in memory until it has saved it:
// beyond these sizes browsers have been seen to drop one (Chromium cancels
// a download of 512 MiB), so the page says so before it starts.
const DOWNLOAD_LIMIT = canPickFolder ? 256 * MiB : 2 * GiB;
byId("memory-note").textContent = canPickFolder
    ? "Into a folder, files of any size stream straight to disk as they convert. As a download, the browser " +
      `holds the converted file (or zip) in memory first: up to ${formatSize(DOWNLOAD_LIMIT)} here.`
    : "As a download, this browser holds the converted file (or zip) in memory until it is saved: " +
      `up to ${formatSize(DOWNLOAD_LIMIT)} in all.`;

// What is to be converted: each file with its path within a folder.
let chosen = [];
let batch = null; // the batch running: { how, zip, started }

const totalSize = () => chosen.reduce((sum, entry) => sum + entry.file.size, 0);

function showChosen() {
    fileList.replaceChildren(
        ...chosen.map((entry) => {
            const item = document.createElement("li");
            const name = document.createElement("span");
            name.className = "name";
            name.textContent = entry.path;
            const state = document.createElement("span");
            state.textContent = formatSize(entry.file.size);
            const progress = document.createElement("progress");
            progress.max = Math.max(entry.file.size, 1);
            progress.value = 0;
            progress.setAttribute("aria-label", `Progress of ${entry.path}`);
            item.append(name, state, progress);
            entry.view = { state, progress };
            return item;
        }),
    );
    convertButton.disabled = chosen.length === 0;
}

function choose(entries, problem = "") {
    if (batch) {
        filesStatus.textContent = "Files are converting: cancel them, or wait for them to end, before choosing more.";
        return;
    }
    chosen = entries;
    showChosen();
    const summary =
        chosen.length === 0 ? "No files chosen." : `${plural(chosen.length, "file", "files")}, ${formatSize(totalSize())}.`;
    filesStatus.textContent = problem ? `${problem} ${summary}` : summary;
}

// Enter opens the file chooser too, as it presses every other control here
// (browsers differ: some open it on Space only).
for (const input of [fileInput, folderInput]) {
    input.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
            event.preventDefault();
            input.click();
        }
    });
    input.addEventListener("change", () => {
        choose([...input.files].map((file) => ({ file, path: file.webkitRelativePath || file.name })));
    });
}
// The dashed box looks like the place to click: it opens the chooser.
dropZone.addEventListener("click", (event) => {
    if (!event.target.closest("input, label") && !fileInput.disabled) {
        fileInput.click();
    }
});

// Every file under a dropped folder, with its path; entries that cannot be
// read are counted, not lost in silence.
async function filesUnder(entry, prefix, unreadable) {
    try {
        if (entry.isFile) {
            const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
            return [{ file, path: prefix + file.name }];
        }
        const reader = entry.createReader();
        const found = [];
        for (;;) {
            const batchOfEntries = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
            if (batchOfEntries.length === 0) {
                return found;
            }
            for (const child of batchOfEntries) {
                found.push(...(await filesUnder(child, `${prefix}${entry.name}/`, unreadable)));
            }
        }
    } catch {
        unreadable.push(prefix + entry.name);
        return [];
    }
}

// Files dropped anywhere on the page are converted, never opened by the
// browser in place of the page.
document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dragging");
});
document.addEventListener("dragleave", (event) => {
    if (!event.relatedTarget) {
        document.body.classList.remove("dragging");
    }
});
document.addEventListener("drop", async (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    if (event.target === markup && !event.dataTransfer.files.length) {
        return; // text dropped into the box is the box's
    }
    const items = [...event.dataTransfer.items].filter((item) => item.kind === "file");
    const entries = items.map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
    const unreadable = [];
    const found =
        entries.length > 0
            ? (await Promise.all(entries.map((entry) => filesUnder(entry, "", unreadable)))).flat()
            : [...event.dataTransfer.files].map((file) => ({ file, path: file.name }));
    const problem = unreadable.length
        ? `${plural(unreadable.length, "dropped item", "dropped items")} could not be read: ${unreadable.join(", ")}.`
        : "";
    choose(found, problem);
});

function setRunning(running) {
    const fromConvert = document.activeElement === convertButton;
    const fromCancel = document.activeElement === cancelButton;
    cancelButton.disabled = !running;
    convertButton.disabled = running || chosen.length === 0;
    fileInput.disabled = running;
    folderInput.disabled = running;
    for (const option of document.querySelectorAll('input[name="save"]')) {
        option.disabled = running;
    }
    // Keyboard focus follows the one button that can be pressed: a disabled
    // button would drop it back to the start of the page.
    if (running && fromConvert) {
        cancelButton.focus();
    } else if (!running && fromCancel) {
        convertButton.focus();
    }
}

convertButton.addEventListener("click", async () => {
    if (batch || chosen.length === 0) {
        return;
    }
    const how = document.querySelector('input[name="save"]:checked').value;
    const zip = how === "download" && chosen.length > 1;
    if (how === "download" && totalSize() > DOWNLOAD_LIMIT) {
        filesStatus.textContent =
            `${formatSize(totalSize())} is more than this browser can be trusted to download ` +
            `(${formatSize(DOWNLOAD_LIMIT)}): ` +
            (canPickFolder ? "choose “straight into a folder I choose”." : "convert fewer or smaller files at a time.");
        return;
    }
    let folder = null;
    if (how === "folder") {
        try {
            folder = await window.showDirectoryPicker({ mode: "readwrite" });
        } catch {
            filesStatus.textContent = "No folder chosen: nothing converted.";
            return;
        }
    }
    batch = { how, zip, done: 0, failed: 0, cancelled: 0, zipped: 0, started: [] };
    showChosen(); // fresh progress bars
    setRunning(true);
    filesStatus.textContent = `Converting ${plural(chosen.length, "file", "files")}…`;
    worker.postMessage({ type: "batch", entries: chosen.map(({ file, path }) => ({ file, path })), how, folder });
});

function cancelBatch() {
    if (batch) {
        worker.postMessage({ type: "cancel" });
    }
}
cancelButton.addEventListener("click", cancelBatch);
document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && batch) {
        cancelBatch();
    }
});

const NOTHING_SAVED = "cancelled: nothing saved";

function fileDone({ index, outcome, reason }) {
    const entry = chosen[index];
    const { state, progress } = entry.view;
    if (outcome === "done") {
        batch.done += 1;
        progress.value = progress.max;
        const how = batch.how === "folder" ? "saved" : batch.zip ? "converted, for the zip" : "converted";
        state.textContent = `${how}, ${formatSize(entry.file.size)}${formatRate(entry.file.size, performance.now() - batch.started[index])}`;
    } else if (outcome === "failed") {
        batch.failed += 1;
        state.textContent = `failed: ${reason}`;
    } else {
        batch.cancelled += 1;
        state.textContent = batch.how === "folder" ? "cancelled: not saved, anything there left as it was" : NOTHING_SAVED;
    }
}

function batchSummary(message) {
    const total = chosen.length;
    const failed = batch.failed ? ` ${plural(batch.failed, "file", "files")} failed: see below.` : "";
    if (message.failure) {
        return `Nothing saved: ${message.failure}.`;
    }
    if (batch.how === "folder") {
        const cancelled = message.cancelled ? " Cancelled: the others were not saved." : "";
        return `${batch.done} of ${total} saved into the folder.${failed}${cancelled}`;
    }
    if (message.cancelled) {
        return "Cancelled: nothing saved.";
    }
    if (batch.zip) {
        return batch.zipped > 0
            ? `${batch.zipped} of ${total} files in tagcase-converted.zip, offered as a download.${failed}`
            : `Nothing to save: no file could be converted.${failed}`;
    }
    return batch.done ? `${chosen[0].path}: converted and offered as a download.` : `Nothing saved.${failed}`;
}

worker.onmessage = ({ data }) => {
    if (data.type === "text") {
        receiveText(data.converted);
        return;
    }
    if (!batch) {
        return;
    }
    if (data.type === "file-start") {
        batch.started[data.index] = performance.now();
        chosen[data.index].view.state.textContent = "converting";
        filesStatus.textContent = `Converting ${data.index + 1} of ${chosen.length}: ${chosen[data.index].path}`;
    } else if (data.type === "progress") {
        const entry = chosen[data.index];
        entry.view.progress.value = data.done;
        entry.view.state.textContent =
            `${formatSize(data.done)} of ${formatSize(entry.file.size)}` +
            formatRate(data.done, performance.now() - batch.started[data.index]);
    } else if (data.type === "file-done") {
        fileDone(data);
    } else if (data.type === "download") {
        download(data.blob, data.name);
        if (batch.zip) {
            batch.zipped = data.zipped;
            for (const entry of chosen) {
                entry.view.state.textContent = entry.view.state.textContent.replace("for the zip", "in the zip");
            }
        } else {
            chosen[0].view.state.textContent += ", offered as a download";
        }
    } else if (data.type === "batch-done") {
        if (data.cancelled && batch.zip) {
            // No zip was made: what was converted for it is gone too.
            for (const entry of chosen) {
                if (!entry.view.state.textContent.startsWith("failed")) {
                    entry.view.state.textContent = NOTHING_SAVED;
                }
            }
        }
        filesStatus.textContent = batchSummary(data);
        batch = null;
        setRunning(false);
    }
};

sendText();
