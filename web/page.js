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

// Chromium saves a download as its name and ".crdownload" until it is
// complete, and drops one for which that passes the 255 bytes a file
// system takes in a name (a name of 245 bytes or more), saying nothing;
// Firefox cuts such a name itself. A longer name is cut to this many bytes
// of UTF-8, with room left for the " (1)" a browser adds beside a file of
// the same name, keeping its extension.
const DOWNLOAD_NAME_BYTES = 230;
const utf8Length = (text) => new TextEncoder().encode(text).length;

// `name`, shortened if a browser could not save a download of it. Its
// extension (from its last dot, without spaces, however long) is kept
// whole where that leaves room for the start of the name; otherwise the
// name is cut at its end, and any dots and spaces the cut leaves there go.
function downloadName(name) {
    if (utf8Length(name) <= DOWNLOAD_NAME_BYTES) {
        return name;
    }
    const dot = name.lastIndexOf(".");
    // (A dot at the very end is no extension: browsers drop it.)
    let extension = dot > 0 && dot < name.length - 1 && !/\s/.test(name.slice(dot)) ? name.slice(dot) : "";
    if (utf8Length(extension) + utf8Length(String.fromCodePoint(name.codePointAt(0))) > DOWNLOAD_NAME_BYTES) {
        extension = "";
    }
    let room = DOWNLOAD_NAME_BYTES - utf8Length(extension);
    let start = "";
    for (const character of name.slice(0, name.length - extension.length)) {
        room -= utf8Length(character);
        if (room < 0) {
            break;
        }
        start += character;
    }
    if (!extension) {
        // A cut that ends in a dot or a space would not land under this
        // name: Firefox drops them, Chromium makes a space "_".
        start = start.replace(/[. ]+$/u, "") || start;
    }
    return start + extension;
}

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
const count = (n) => n.toLocaleString("en");

// The page's one live region, hidden: what a screen reader says. The
// visible status lines change as often as they like; this changes only
// with news worth hearing (a batch's start, a summary every few seconds,
// its end; copied, offered, pasted).
const announcer = byId("announcer");
const announce = (text) => {
    announcer.textContent = text;
};

// --- Pasted text -------------------------------------------------------------

const markup = byId("markup");
const markupNote = byId("markup-note");
const result = byId("result");
const resultNote = byId("result-note");
const pasteStatus = byId("paste-status");
// Letters that changed are marked this far, and the result is shown this
// far: a pasted book stays quick to show. Copy and Download take it whole.
const MARKED_CHARACTERS = 100_000;
const SHOWN_CHARACTERS = 300_000;
// A browser's own text box takes seconds to minutes to take in megabytes
// (its layout and undo), during which the page answers nothing. A paste
// longer than this is taken from the paste event instead: converted whole
// in the worker, with the box showing its start.
const LARGE_PASTE = 100_000;
const PREVIEW_CHARACTERS = 10_000;
const MARKUP_NOTE = markupNote.textContent;
let pastedText = null; // the whole text while the box shows only its start
let composition = null; // an input method's composition over the preview (below)
const currentText = () => (composition !== null ? composedText() : (pastedText ?? markup.value));
let converted = "";
let convertedFrom = "";
let sent = null; // the text the worker is converting, or null
let waiting = []; // callers of upToDate()

// `head` is the start of the text converted, line ends as LF (as long as
// the part marked).
function showConverted(head, output) {
    const marked = Math.min(head.length, MARKED_CHARACTERS);
    const fragment = document.createDocumentFragment();
    let plainFrom = 0;
    for (let i = 0; i < marked; ++i) {
        if (head.charCodeAt(i) === output.charCodeAt(i)) {
            continue;
        }
        let end = i + 1;
        while (end < marked && head.charCodeAt(end) !== output.charCodeAt(end)) {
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
    resultNote.textContent =
        output.length > SHOWN_CHARACTERS
            ? `Showing the first ${count(SHOWN_CHARACTERS)} of ${count(output.length)} characters, with the letters ` +
              `that changed marked in the first ${count(MARKED_CHARACTERS)}; Copy and Download take it all.`
            : output.length > MARKED_CHARACTERS
              ? `Letters that changed are marked in the first ${count(MARKED_CHARACTERS)} characters.`
              : "Letters that changed are marked.";
}

// One text at the worker at a time: typing while it converts sends the
// latest text once the worker is done, however fast the keys.
function sendText() {
    if (sent !== null) {
        return;
    }
    sent = currentText();
    postText(sent);
}

// A long text goes to the worker, and comes back, in parts of this many
// characters, each in a task of its own: a message costs the thread that
// sends it and the one that takes it a copy of what it carries, and one of
// 20 MB held the page for most of a second.
const TEXT_PART = 1 << 20;
async function postText(text) {
    let start = 0;
    for (; start + TEXT_PART < text.length; start += TEXT_PART) {
        worker.postMessage({ type: "text-part", text: text.slice(start, start + TEXT_PART) });
        await new Promise((resolve) => setTimeout(resolve, 0));
    }
    worker.postMessage({ type: "text", text: text.slice(start) });
}
let receivedParts = [];

function receiveText(output, head) {
    const text = sent;
    sent = null;
    converted = output;
    convertedFrom = text;
    showConverted(head, output);
    if (preview !== null && text === preview.text) {
        tellPreview(output.length);
    }
    if (currentText() !== text) {
        sendText();
        return;
    }
    pasteStatus.textContent = "";
    waiting.splice(0).forEach((resolve) => resolve());
}

// Resolves once the result is that of the text in the box (after a
// composition over a preview that has just ended has been taken in).
function upToDate() {
    if (composition?.ended) {
        return composition.settled.then(upToDate);
    }
    if (sent === null && convertedFrom === currentText()) {
        return Promise.resolve();
    }
    sendText();
    return new Promise((resolve) => waiting.push(resolve));
}

// The last preview the box showed: its characters, the whole text it
// stands for, and that text's length once converted (line ends as LF).
// The box's own Undo and Redo bring a preview back after an edit replaced
// it, so whenever the box holds exactly those characters it stands for the
// whole text again, and otherwise for what it holds. Only the last
// preview's text is kept (each may be hundreds of megabytes), but every
// preview's characters are: setting the box's text from a script does not
// clear Chromium's Undo history, whose older states can hold an earlier
// preview, or one spliced with another text.
let preview = null; // { shown, text, length }
const previewsShown = new Set();

// Whether Undo or Redo left the box holding a preview spliced with other
// text, or an earlier preview whose whole text is gone: part of a text,
// never to be taken for the text.
function holdsPartOfAPaste() {
    const value = markup.value;
    if (preview !== null && value === preview.shown) {
        return false;
    }
    for (const shown of previewsShown) {
        if (value.includes(shown)) {
            return true;
        }
    }
    return false;
}

// Undo or Redo went where the box would hold part of a pasted text: the box
// shows the last preview again, standing for its whole text (Undo goes back
// no further than that paste), or, with no preview left, nothing.
function undoNoFurther() {
    const kept = preview;
    setBox(kept === null ? "" : kept.shown);
    if (kept === null) {
        markupNote.textContent = "Undo reached part of an earlier large paste, which the box cannot hold: paste it again.";
        announce(markupNote.textContent);
        return;
    }
    preview = kept;
    pastedText = kept.text;
    markup.select();
    markupNote.textContent = previewNote();
    announce("Undo goes back no further than the large paste: the box stands for all of it again.");
}

function previewNote() {
    const shown = markup.value.length;
    return preview.length === null
        ? `Pasted: the box shows the first ${count(shown)} characters, and all of them convert…`
        : `Pasted ${count(preview.length)} characters: the box shows the first ${count(shown)}, and all of them ` +
              "convert; Copy and Download take them all, and so does a cut here. Typing or pasting here replaces them all.";
}

// Whether the box shows the preview, from what it holds: called after
// every change of it, by a key, Undo, Redo, a drop or a script. Only Undo
// and Redo (`history`) bring the preview back: text typed, pasted or
// dropped that happens to be the preview's characters is that text, not
// the whole paste they began.
function followBox(history) {
    const showing = preview !== null && markup.value.length === preview.shown.length && markup.value === preview.shown;
    if (showing && pastedText === null && history) {
        pastedText = preview.text;
        markupNote.textContent = previewNote();
        if (preview.length !== null) {
            announce(`The pasted text is back, all ${count(preview.length)} characters.`);
        }
    } else if (!showing && pastedText !== null) {
        leavePreview();
    }
}

markup.addEventListener("input", (event) => {
    if (composition !== null) {
        sendText(); // the text is what is composed
        return;
    }
    const history = typeof event.inputType === "string" && event.inputType.startsWith("history");
    if (history && holdsPartOfAPaste()) {
        undoNoFurther();
    }
    followBox(history);
    sendText();
});

function tellPaste(text) {
    pasteStatus.textContent = text;
    announce(text);
}

function leavePreview() {
    pastedText = null;
    markupNote.textContent = MARKUP_NOTE;
}

// Sets the box's text from the page: its Undo history goes with it, and
// with that any way back to the preview.
function setBox(text) {
    preview = null;
    leavePreview();
    markup.value = text;
}

// Replaces all the box holds as an edit of the box's own, which Undo takes
// back (setting its value from a script would clear its history).
function replaceAllInBox(text) {
    markup.select();
    let done = false;
    try {
        done = document.execCommand(text === "" ? "delete" : "insertText", false, text);
    } catch {
        done = false;
    }
    if (!done || markup.value !== text) {
        setBox(text);
    }
    markup.setSelectionRange(markup.value.length, markup.value.length);
    followBox(false);
    sendText();
}

// The box shows the start of `text`, all of it selected: the whole text is
// what converts, and a key or a paste there replaces all of it. Its line
// ends become LF in the worker, which is what counts its characters.
function showPreview(text) {
    const head = text.slice(0, 2 * PREVIEW_CHARACTERS).replace(/\r\n?/g, "\n");
    let end = Math.min(PREVIEW_CHARACTERS, head.length);
    if (end < head.length && /[\uD800-\uDBFF]/.test(head[end - 1])) {
        end -= 1; // never half a character
    }
    setBox(head.slice(0, end));
    preview = { shown: markup.value, text, length: null };
    previewsShown.add(preview.shown);
    pastedText = text;
    markup.select();
    markupNote.textContent = previewNote();
    sendText();
}

// The pasted text's length, said once it is known (once per paste).
function tellPreview(length) {
    if (preview.length !== null) {
        return;
    }
    preview.length = length;
    if (pastedText === null) {
        return; // said if the box shows the preview again
    }
    markupNote.textContent = previewNote();
    announce(`Pasted ${count(length)} characters; the box shows the first ${count(markup.value.length)}.`);
}

markup.addEventListener("paste", (event) => {
    const pasted = event.clipboardData?.getData("text/plain") ?? "";
    if (pastedText === null && markup.value.length + pasted.length <= LARGE_PASTE) {
        return; // the box's own paste
    }
    event.preventDefault();
    // The text as pasted: its line ends become LF in the worker (or in the
    // box), since over megabytes that costs a noticeable pause here. Joined
    // to what the box holds only where it holds something besides the
    // selection, since a joined text costs a copy of it all once read.
    const before = pastedText !== null ? "" : markup.value.slice(0, markup.selectionStart);
    const after = pastedText !== null ? "" : markup.value.slice(markup.selectionEnd);
    const text = before === "" && after === "" ? pasted : before + pasted + after;
    if (text.length > LARGE_PASTE) {
        showPreview(text);
        return;
    }
    // A short paste over the preview: an edit of the box, which Undo takes back.
    leavePreview();
    replaceAllInBox(text.replace(/\r\n?/g, "\n"));
});

// While the box shows a preview, an edit replaces the whole text, as the
// note says: the box holds only its start, so no edit could be placed in
// the rest. Undo and Redo are the box's own: followBox() tells what they
// brought back.
markup.addEventListener("beforeinput", (event) => {
    if (pastedText === null || composition !== null || event.inputType.startsWith("history")) {
        return;
    }
    leavePreview();
    if (markup.selectionStart === 0 && markup.selectionEnd === markup.value.length) {
        return; // the edit replaces the selection, which is all of it
    }
    event.preventDefault();
    replaceAllInBox(
        event.inputType === "insertLineBreak" || event.inputType === "insertParagraph"
            ? "\n"
            : (event.data ?? event.dataTransfer?.getData("text/plain") ?? "").replace(/\r\n?/g, "\n"),
    );
});

// An input method's composition over the preview, from its start to its
// end: { preview, data, ended, settled }, or null. No page can cancel a
// composition's edits, so it starts with all of the box selected, where it
// replaces the preview as one edit of the box's own (Undo brings the paste
// back, Redo the composed text), and the text is what is composed, as
// with keys: the result follows it, and Copy and Download take it.
// Cancelled (or ended with nothing), it gives the paste back, whole.

markup.addEventListener("compositionstart", () => {
    if (pastedText === null || composition !== null) {
        return;
    }
    composition = { preview, data: "", ended: false, settled: null };
    markup.select();
    leavePreview();
});

// What is composed, as its events tell (only where the browser put it
// beside the preview after all is the box's text not what is composed).
markup.addEventListener("compositionupdate", (event) => {
    if (composition !== null) {
        composition.data = (event.data ?? "").replace(/\r\n?/g, "\n");
    }
});

function composedText() {
    const value = markup.value;
    return value.includes(composition.preview.shown) ? composition.data : value;
}

markup.addEventListener("compositionend", (event) => {
    if (composition === null) {
        return;
    }
    const ending = composition;
    ending.ended = true;
    const made = (event.data ?? "").replace(/\r\n?/g, "\n");
    // After the browser's own last change for the composition (Firefox
    // makes it after this event).
    ending.settled = new Promise((resolve) =>
        setTimeout(() => {
            composition = null;
            if (made === "") {
                keepPaste(ending.preview);
            } else if (markup.value !== made) {
                // The composition went in beside the preview: what it
                // made replaces all the box holds.
                replaceAllInBox(made);
            } else {
                sendText();
            }
            resolve();
        }, 0),
    );
});

// A composition over the preview ended with nothing: the box shows the
// preview again, standing for the whole paste, as before it began.
function keepPaste(kept) {
    if (markup.value !== kept.shown) {
        markup.value = kept.shown;
        previewsShown.add(kept.shown);
    }
    preview = kept;
    pastedText = kept.text;
    markup.select();
    markupNote.textContent = previewNote();
    announce(kept.length === null
        ? "The pasted text is back."
        : `The pasted text is back, all ${count(kept.length)} characters.`);
    upToDate(); // converts the paste again only if its result is not the one shown
}

// Cut or copy in the box while it shows a preview takes the whole text it
// stands for, not the start it holds. A cut takes it all, as any edit here
// does, says so, and Undo brings it back; a copy of a part of the start is
// just that part.
for (const type of ["cut", "copy"]) {
    markup.addEventListener(type, (event) => {
        if (pastedText === null) {
            return;
        }
        const all = markup.selectionStart === 0 && markup.selectionEnd === markup.value.length;
        if (type === "copy" && !all) {
            return;
        }
        event.preventDefault();
        // Its line ends as the box keeps them: LF.
        const text = pastedText.replace(/\r\n?/g, "\n");
        event.clipboardData.setData("text/plain", text);
        const characters = `all ${count(text.length)} ${text.length === 1 ? "character" : "characters"}`;
        if (type === "cut") {
            leavePreview();
            replaceAllInBox("");
            // Said once the emptied box's result is in, which clears the line.
            upToDate().then(() => tellPaste(`Cut ${characters} of the Markup box.`));
        } else {
            tellPaste(`Copied ${characters} of the Markup box.`);
        }
    });
}

byId("copy").addEventListener("click", async () => {
    await upToDate();
    const text = converted;
    const copied = `Copied all ${count(text.length)} ${text.length === 1 ? "character" : "characters"}.`;
    try {
        await navigator.clipboard.writeText(text);
        tellPaste(copied);
        return;
    } catch {
        // Refused (no permission, or the click is too long ago for this
        // browser): the copy command, handed the whole text, not the part
        // the result shows.
    }
    let handed = false;
    const handWhole = (event) => {
        event.clipboardData.setData("text/plain", text);
        event.preventDefault();
        handed = true;
    };
    document.addEventListener("copy", handWhole);
    let ran = false;
    try {
        ran = document.execCommand("copy");
    } catch {
        ran = false;
    } finally {
        document.removeEventListener("copy", handWhole);
    }
    tellPaste(
        ran && handed
            ? copied
            : "Nothing copied: the browser refused the clipboard. Press Copy again, or use Download.",
    );
});

byId("download").addEventListener("click", async () => {
    await upToDate();
    download(new Blob([converted], { type: "text/html" }), "converted.html");
    tellPaste("Offered as a download: converted.html.");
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
            name.title = entry.path; // the whole path, where a narrow screen shows its start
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

function tellFiles(text) {
    filesStatus.textContent = text;
    announce(text);
}

function choose(entries, problem = "") {
    if (batch) {
        tellFiles("Files are converting: cancel them, or wait for them to end, before choosing more.");
        return;
    }
    chosen = entries;
    showChosen();
    const summary =
        chosen.length === 0 ? "No files chosen." : `${plural(chosen.length, "file", "files")}, ${formatSize(totalSize())}.`;
    tellFiles(problem ? `${problem} ${summary}` : summary);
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
// browser in place of the page. Text dropped into the Markup box is the
// box's, as in any text box; dropped anywhere else, it changes nothing.
const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes("Files");
document.addEventListener("dragover", (event) => {
    if (event.target === markup && !carriesFiles(event)) {
        return;
    }
    event.preventDefault();
    if (!carriesFiles(event)) {
        event.dataTransfer.dropEffect = "none";
        return;
    }
    document.body.classList.add("dragging");
});
document.addEventListener("dragleave", (event) => {
    if (!event.relatedTarget) {
        document.body.classList.remove("dragging");
    }
});
document.addEventListener("drop", async (event) => {
    document.body.classList.remove("dragging");
    if (!carriesFiles(event)) {
        if (event.target !== markup) {
            event.preventDefault();
        }
        return;
    }
    event.preventDefault();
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
        tellFiles(
            `${formatSize(totalSize())} is more than this browser can be trusted to download ` +
                `(${formatSize(DOWNLOAD_LIMIT)}): ` +
                (canPickFolder ? "choose “straight into a folder I choose”." : "convert fewer or smaller files at a time."),
        );
        return;
    }
    let folder = null;
    if (how === "folder") {
        try {
            folder = await window.showDirectoryPicker({ mode: "readwrite" });
        } catch {
            tellFiles("No folder chosen: nothing converted.");
            return;
        }
    }
    batch = {
        how,
        zip,
        done: 0,
        failed: 0,
        cancelled: 0,
        zipped: 0,
        leftBehind: 0,
        leftoversRemoved: [],
        started: [],
        announced: performance.now(),
    };
    for (const entry of chosen) {
        entry.finished = false;
    }
    showChosen(); // fresh progress bars
    if (zip) {
        // Each bar: reading and converting, then compressing into the zip.
        for (const entry of chosen) {
            entry.view.progress.max = 2 * Math.max(entry.file.size, 1);
        }
    }
    setRunning(true);
    tellFiles(`Converting ${plural(chosen.length, "file", "files")}…`);
    worker.postMessage({ type: "batch", entries: chosen.map(({ file, path }) => ({ file, path })), how, folder });
});

// Closing or leaving the tab while files convert stops them: the browser
// asks first.
window.addEventListener("beforeunload", (event) => {
    if (batch) {
        event.preventDefault();
        event.returnValue = "";
    }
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

function fileDone({ index, outcome, reason, leftBehind }) {
    const entry = chosen[index];
    entry.finished = true;
    const { state, progress } = entry.view;
    if (outcome === "done") {
        batch.done += 1;
        progress.value = progress.max;
        const how = batch.how === "folder" ? "saved" : batch.zip ? "converted, for the zip" : "converted";
        state.textContent =
            `${how}, ${formatSize(entry.file.size)}${formatRate(entry.file.size, performance.now() - batch.started[index])}` +
            (batch.offered ?? "");
    } else if (outcome === "failed") {
        batch.failed += 1;
        state.textContent = `failed: ${reason}`;
    } else {
        batch.cancelled += 1;
        state.textContent = batch.how === "folder" ? "cancelled: not saved, anything there left as it was" : NOTHING_SAVED;
        if (leftBehind?.length) {
            state.textContent = `cancelled: not saved; could not remove what it left in the folder, remove it yourself: ${leftBehind.map((path) => `“${path}”`).join(", ")}`;
        }
    }
    batch.leftBehind += leftBehind?.length ?? 0;
}

function batchSummary(message) {
    const total = chosen.length;
    const failed = batch.failed ? ` ${plural(batch.failed, "file", "files")} failed: see below.` : "";
    if (message.failure) {
        return `Nothing saved: ${message.failure}.`;
    }
    if (batch.how === "folder") {
        const cancelled = message.cancelled ? " Cancelled: the others were not saved." : "";
        const left = batch.leftBehind
            ? ` ${plural(batch.leftBehind, "partial file or folder", "partial files or folders")} could not be removed from the folder: see below.`
            : "";
        const leftovers = batch.leftoversRemoved.length
            ? ` Removed what saves cut off earlier had left there, empty: ${batch.leftoversRemoved.map((path) => `“${path}”`).join(", ")}.`
            : "";
        return `${batch.done} of ${total} saved into the folder.${failed}${cancelled}${left}${leftovers}`;
    }
    if (message.cancelled) {
        return "Cancelled: nothing saved.";
    }
    if (batch.zip) {
        return batch.zipped > 0
            ? `${batch.zipped} of ${total} files in tagcase-converted.zip, offered as a download.${failed}`
            : `Nothing to save: no file could be converted.${failed}`;
    }
    if (!batch.done) {
        return `Nothing saved.${failed}`;
    }
    return batch.shortened
        ? `${chosen[0].path}: converted and offered as a download named “${batch.shortened}”, its name shortened.`
        : `${chosen[0].path}: converted and offered as a download.`;
}

// At most one summary every few seconds while a batch runs: one per file
// would talk over itself.
const ANNOUNCE_EVERY = 5000;
function announceProgress() {
    if (performance.now() - batch.announced < ANNOUNCE_EVERY) {
        return;
    }
    batch.announced = performance.now();
    const finished = batch.done + batch.failed + batch.cancelled;
    announce(`${finished} of ${plural(chosen.length, "file", "files")} done so far.`);
}

worker.onmessage = ({ data }) => {
    if (data.type === "text-part") {
        receivedParts.push(data.text);
        return;
    }
    if (data.type === "text") {
        receivedParts.push(data.text);
        const output = receivedParts.join("");
        receivedParts = [];
        receiveText(output, data.head);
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
        if (entry.finished) {
            return; // its outcome stays shown
        }
        if (data.compressed === undefined) {
            entry.view.progress.value = data.done;
            entry.view.state.textContent =
                `${formatSize(data.done)} of ${formatSize(entry.file.size)}` +
                formatRate(data.done, performance.now() - batch.started[data.index]);
        } else {
            entry.view.progress.value = Math.max(entry.file.size, 1) + data.compressed;
            entry.view.state.textContent = `compressing into the zip: ${formatSize(data.compressed)} of ${formatSize(entry.file.size)}`;
        }
        announceProgress();
    } else if (data.type === "file-done") {
        fileDone(data);
        announceProgress();
    } else if (data.type === "download") {
        const name = downloadName(data.name);
        download(data.blob, name);
        if (batch.zip) {
            batch.zipped = data.zipped;
            for (const entry of chosen) {
                entry.view.state.textContent = entry.view.state.textContent.replace("for the zip", "in the zip");
            }
        } else {
            // Said in the file's row once its outcome comes, just after.
            batch.offered = name === data.name
                ? ", offered as a download"
                : `, offered as a download named “${name}”: its own name, ${count(utf8Length(data.name))} bytes long, ` +
                  "is more than a browser saves";
            batch.shortened = name === data.name ? null : name;
        }
    } else if (data.type === "leftovers-removed") {
        batch.leftoversRemoved.push(...data.paths);
    } else if (data.type === "batch-done") {
        if (data.cancelled && batch.zip) {
            // No zip was made: what was converted for it is gone too.
            for (const entry of chosen) {
                if (!entry.view.state.textContent.startsWith("failed")) {
                    entry.view.state.textContent = NOTHING_SAVED;
                }
            }
        }
        tellFiles(batchSummary(data));
        batch = null;
        setRunning(false);
    }
};

sendText();
