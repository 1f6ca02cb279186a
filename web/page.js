// The page: the tagcase package (convert, TagCaseStream, kernel, version,
// in scope from the package's code before this) on pasted text and on
// files, and fflate (the global `fflate`) for zips. Nothing is sent
// anywhere: the page's own policy forbids every request.

const byId = (id) => document.getElementById(id);
byId("version").textContent = version;
byId("kernel").textContent = kernel;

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

const megabytesPerSecond = (bytes, milliseconds) =>
    `${(bytes / 1e6 / Math.max(milliseconds / 1000, 1e-3)).toFixed(1)} MB/s`;

// --- Pasted text -------------------------------------------------------------

const markup = byId("markup");
const result = byId("result");
const resultNote = byId("result-note");
const pasteStatus = byId("paste-status");
// Letters that changed are marked this far; beyond, the text is shown plain,
// so that a pasted book stays quick to show.
const MARKED_CHARACTERS = 200_000;
let converted = "";
let scheduled = 0;

function showConverted() {
    scheduled = 0;
    const text = markup.value;
    converted = convert(text);
    const marked = Math.min(text.length, MARKED_CHARACTERS);
    const fragment = document.createDocumentFragment();
    let plainFrom = 0;
    for (let i = 0; i < marked; ++i) {
        if (text.charCodeAt(i) === converted.charCodeAt(i)) {
            continue;
        }
        let end = i + 1;
        while (end < marked && text.charCodeAt(end) !== converted.charCodeAt(end)) {
            ++end;
        }
        fragment.append(converted.slice(plainFrom, i));
        const letters = document.createElement("b");
        letters.className = "changed";
        letters.textContent = converted.slice(i, end);
        fragment.append(letters);
        plainFrom = end;
        i = end - 1;
    }
    fragment.append(converted.slice(plainFrom));
    result.replaceChildren(fragment);
    resultNote.textContent =
        text.length > MARKED_CHARACTERS
            ? `Letters that changed are marked in the first ${MARKED_CHARACTERS.toLocaleString("en")} characters.`
            : "Letters that changed are marked.";
    pasteStatus.textContent = "";
}

// At most one conversion a frame, however fast the typing or large the paste.
markup.addEventListener("input", () => {
    scheduled ||= requestAnimationFrame(showConverted);
});

byId("copy").addEventListener("click", async () => {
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

byId("download").addEventListener("click", () => {
    download(new Blob([converted], { type: "text/html" }), "converted.html");
    pasteStatus.textContent = "Downloaded as converted.html.";
});

// --- Files -------------------------------------------------------------------

const fileInput = byId("files");
const dropZone = byId("drop-zone");
const fileList = byId("file-list");
const convertButton = byId("convert-files");
const cancelButton = byId("cancel-files");
const canPickFolder = typeof window.showDirectoryPicker === "function";
byId("folder-option").hidden = !canPickFolder;
byId("memory-note").textContent = canPickFolder
    ? "Saved straight into a folder, files of any size convert in flat memory. " +
      "As downloads, this browser holds each converted file in memory until it is saved."
    : "This browser holds each converted file in memory until it is saved: files as large as " +
      "the memory it may use, a few gigabytes on most computers and less on phones.";

// What is to be converted: each file with its path within a dropped folder.
let chosen = [];
let cancel = null;

function showChosen() {
    fileList.replaceChildren(
        ...chosen.map((entry) => {
            const item = document.createElement("li");
            const name = document.createElement("span");
            name.className = "name";
            name.textContent = entry.path;
            const state = document.createElement("span");
            state.textContent = `${entry.file.size.toLocaleString("en")} bytes`;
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

// Enter opens the file chooser too, as it presses every other control here
// (browsers differ: some open it on Space only).
fileInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
        event.preventDefault();
        fileInput.click();
    }
});

fileInput.addEventListener("change", () => {
    chosen = [...fileInput.files].map((file) => ({ file, path: file.webkitRelativePath || file.name }));
    showChosen();
});

// Every file under a dropped folder, with its path.
async function filesUnder(entry, prefix) {
    if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        return [{ file, path: prefix + file.name }];
    }
    const reader = entry.createReader();
    const found = [];
    for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (batch.length === 0) {
            return found;
        }
        for (const child of batch) {
            found.push(...(await filesUnder(child, `${prefix}${entry.name}/`)));
        }
    }
}

for (const type of ["dragenter", "dragover"]) {
    dropZone.addEventListener(type, (event) => {
        event.preventDefault();
        dropZone.classList.add("dragging");
    });
}
dropZone.addEventListener("dragleave", () => dropZone.classList.remove("dragging"));
dropZone.addEventListener("drop", async (event) => {
    event.preventDefault();
    dropZone.classList.remove("dragging");
    const entries = [...event.dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
    if (entries.length > 0) {
        chosen = (await Promise.all(entries.map((entry) => filesUnder(entry, "")))).flat();
    } else {
        chosen = [...event.dataTransfer.files].map((file) => ({ file, path: file.name }));
    }
    showChosen();
});

// The file's bytes, converted, with its progress shown as they pass.
function convertedStream(entry, started) {
    const { state, progress } = entry.view;
    let done = 0;
    let lastPause = performance.now();
    const counting = new TransformStream({
        async transform(chunk, controller) {
            done += chunk.length;
            progress.value = done;
            state.textContent = megabytesPerSecond(done, performance.now() - started);
            controller.enqueue(chunk);
            // A file read from the browser's cache arrives faster than the
            // page would otherwise look up: let keys (Cancel), clicks and
            // painting in a few times a second.
            if (performance.now() - lastPause > 50) {
                await new Promise((resolve) => setTimeout(resolve, 0));
                lastPause = performance.now();
            }
        },
    });
    return entry.file.stream().pipeThrough(counting).pipeThrough(new TagCaseStream());
}

function finished(entry, started, how) {
    entry.view.progress.value = entry.view.progress.max;
    entry.view.state.textContent = `${how}, ${megabytesPerSecond(entry.file.size, performance.now() - started)}`;
}

// Collects a stream's chunks, to be saved once it has ended.
function collector(chunks) {
    return new WritableStream({
        write(chunk) {
            chunks.push(chunk);
        },
    });
}

async function saveEach(entries, signal) {
    for (const entry of entries) {
        const started = performance.now();
        const chunks = [];
        await convertedStream(entry, started).pipeTo(collector(chunks), { signal });
        download(new Blob(chunks), entry.file.name);
        finished(entry, started, "downloaded");
    }
}

async function saveZip(entries, signal) {
    const zipped = [];
    let failure = null;
    const zip = new fflate.Zip((error, data) => {
        if (error) {
            failure = error;
        } else {
            zipped.push(data);
        }
    });
    for (const entry of entries) {
        const started = performance.now();
        const member = new fflate.ZipDeflate(entry.path, { level: 6 });
        zip.add(member);
        await convertedStream(entry, started).pipeTo(
            new WritableStream({
                write(chunk) {
                    member.push(chunk);
                },
                close() {
                    member.push(new Uint8Array(0), true);
                },
            }),
            { signal },
        );
        finished(entry, started, "zipped");
    }
    zip.end();
    if (failure) {
        throw failure;
    }
    download(new Blob(zipped, { type: "application/zip" }), "tagcase-converted.zip");
}

async function saveToFolder(entries, signal) {
    const folder = await window.showDirectoryPicker({ mode: "readwrite" });
    for (const entry of entries) {
        const started = performance.now();
        const parts = entry.path.split("/");
        let directory = folder;
        for (const part of parts.slice(0, -1)) {
            directory = await directory.getDirectoryHandle(part, { create: true });
        }
        const name = parts.at(-1);
        const handle = await directory.getFileHandle(name, { create: true });
        try {
            // A writable writes to a copy, which replaces the file only when closed.
            await convertedStream(entry, started).pipeTo(await handle.createWritable(), { signal });
        } catch (error) {
            await directory.removeEntry(name).catch(() => {});
            throw error;
        }
        finished(entry, started, "saved");
    }
}

convertButton.addEventListener("click", async () => {
    const how = document.querySelector('input[name="save"]:checked').value;
    const save = { each: saveEach, zip: saveZip, folder: saveToFolder }[how];
    cancel = new AbortController();
    showChosen(); // fresh progress bars
    // Keyboard focus follows the one button that can be pressed: a disabled
    // button would drop it back to the start of the page.
    const fromKeyboardFocus = document.activeElement === convertButton;
    cancelButton.disabled = false;
    convertButton.disabled = true;
    if (fromKeyboardFocus) {
        cancelButton.focus();
    }
    try {
        await save(chosen, cancel.signal);
    } catch (error) {
        const cancelled = cancel.signal.aborted;
        for (const entry of chosen) {
            if (entry.view.progress.value < entry.view.progress.max) {
                entry.view.state.textContent = cancelled ? "cancelled: nothing saved" : `failed: ${error.message}`;
            }
        }
    } finally {
        cancel = null;
        const hadFocus = document.activeElement === cancelButton;
        convertButton.disabled = chosen.length === 0;
        if (hadFocus) {
            convertButton.focus();
        }
        cancelButton.disabled = true;
    }
});

cancelButton.addEventListener("click", () => cancel?.abort());

showConverted();
