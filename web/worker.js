// The page's worker: every conversion runs here, pasted text and files, so
// that the page itself keeps answering however large they are. It is made
// from the page's own script (see page.js), with the tagcase package's
// names and fflate in scope. Messages in:
//   { type: "text-part", text }             the start of a long text, in parts
//   { type: "text", text }                  convert pasted text (the parts
//                                            before it, then this)
//   { type: "batch", entries, how, folder } convert files ({ file, path });
//                                            how: "download" or "folder"
//   { type: "cancel" }                      stop the batch running
// Messages out: the result as "text-part" messages and a last "text" one
// (with `head`, the start of the text converted, line ends as LF, and
// `length`); for a batch "file-start",
// "progress" (bytes read, or with `compressed` bytes compressed into the
// zip), "file-done" (with outcome "done", "failed" or "cancelled", a
// reason and the paths of what a failed save left in the folder),
// "download" (a Blob and its name), "leftovers-removed" (the paths of
// empty temporary files that saves cut off earlier had left in the folder)
// and "batch-done".

const PROGRESS_EVERY = 100; // milliseconds between progress messages
let running = null; // the AbortController of the batch running

// A long text goes between the page and here in parts of this many
// characters: each message costs the page's thread a copy of what it
// carries, and one of 20 MB held it for most of a second.
const TEXT_PART = 1 << 20;
const MARKED_CHARACTERS = 100_000; // what the page marks, and so needs of the text
let textParts = [];

function convertText(text) {
    // As a text box takes it: line ends as LF. Done here, not in the page,
    // since it costs a long paste's time.
    const input = text.replace(/\r\n?/g, "\n");
    const converted = convert(input);
    for (let start = 0; start + TEXT_PART < converted.length; start += TEXT_PART) {
        self.postMessage({ type: "text-part", text: converted.slice(start, start + TEXT_PART) });
    }
    const last = converted.length === 0 ? 0 : Math.floor((converted.length - 1) / TEXT_PART) * TEXT_PART;
    self.postMessage({
        type: "text",
        text: converted.slice(last),
        head: input.slice(0, MARKED_CHARACTERS),
        length: converted.length,
    });
}

self.onmessage = ({ data }) => {
    if (data.type === "text-part") {
        textParts.push(data.text);
    } else if (data.type === "text") {
        textParts.push(data.text);
        const text = textParts.join("");
        textParts = [];
        convertText(text);
    } else if (data.type === "batch") {
        runBatch(data);
    } else if (data.type === "cancel") {
        running?.abort();
    }
};

// A file that cannot be read any more (moved, deleted or changed since it
// was chosen): the browsers' own messages ("network error", "Error in
// input stream") name no cause a person can act on.
class ReadFailure extends Error {
    constructor(cause) {
        super("could not be read: it was moved, deleted or changed after it was chosen", { cause });
    }
}

// A file whose length differs from the one it had when it was chosen: a
// browser reads on to whatever end the file has now, so a file truncated or
// rewritten half-way would otherwise be saved cut short and called whole.
class ChangedFailure extends Error {
    constructor(chosenSize, readSize) {
        super(
            chosenSize === undefined
                ? "changed while it was read: nothing saved of it"
                : `changed while it was read (${chosenSize} bytes when chosen, ${readSize}` +
                      `${readSize > chosenSize ? " or more" : ""} read): nothing saved of it`,
        );
    }
}

// A file that could be read to its end but not afresh after it: removed or
// moved while it was read (Firefox reads a removed file to its end, then
// refuses it), where the browser does not say the file changed.
class RemovedFailure extends Error {
    constructor(name) {
        super(`could not be read: “${name}” was removed or moved while it was read, or can no longer be read; nothing saved of it`);
    }
}

// The file's bytes, converted, counting them as they pass. The stream
// fails, rather than ends, when the bytes read are not the file's chosen
// length, so that nothing is committed from a file that changed.
function convertedStream(file, onBytes) {
    const reader = file.stream().getReader();
    let read = 0;
    const source = new ReadableStream({
        async pull(controller) {
            let result;
            try {
                result = await reader.read();
            } catch (error) {
                throw new ReadFailure(error);
            }
            if (result.done) {
                if (read !== file.size) {
                    throw new ChangedFailure(file.size, read);
                }
                // Chromium stops at the chosen length and reports nothing of
                // a file written over in the middle of a read (its bytes
                // would be a mix of two versions); a fresh read of the file
                // fails there after any change since it was chosen.
                try {
                    await file.slice(0, 1).arrayBuffer();
                } catch (error) {
                    // Chromium: NotReadableError after a change, NotFoundError
                    // once removed; Firefox: AbortError once removed.
                    throw error?.name === "NotReadableError" ? new ChangedFailure() : new RemovedFailure(file.name);
                }
                controller.close();
                return;
            }
            read += result.value.length;
            if (read > file.size) {
                reader.cancel().catch(() => {});
                throw new ChangedFailure(file.size, read);
            }
            onBytes(result.value.length);
            controller.enqueue(result.value);
        },
        cancel(reason) {
            return reader.cancel(reason);
        },
    });
    return source.pipeThrough(new TagCaseStream());
}

async function collect(stream, signal) {
    const chunks = [];
    await stream.pipeTo(new WritableStream({ write: (chunk) => void chunks.push(chunk) }), { signal });
    return chunks;
}

// Into the chosen folder, under the file's path there. The file is written
// under a temporary name beside it and moved into place, over a file of
// that name if there is one, only once it is complete: a failed or
// cancelled save leaves the folder as it was. Whatever this made for it (the
// temporary file, folders on the path) is taken away again on a failure;
// what cannot be is named in the failure, for the person to remove.
const PARTIAL = ".tagcase-partial";
const MAX_NAME_BYTES = 255; // what common file systems take in a name

class SaveFailure extends Error {
    constructor(cause, path, leftBehind) {
        super(cause?.message ?? String(cause), { cause });
        this.path = path;
        this.leftBehind = leftBehind;
    }
}

const utf8Length = (text) => new TextEncoder().encode(text).length;

// `text` cut to at most `bytes` bytes of UTF-8, never inside a character.
function cutToBytes(text, bytes) {
    let length = 0;
    let end = 0;
    for (const character of text) {
        length += utf8Length(character);
        if (length > bytes) {
            break;
        }
        end += character.length;
    }
    return text.slice(0, end);
}

// Whether `directory` holds a file or folder named `name`.
const exists = (directory, name) =>
    directory.getFileHandle(name).then(
        () => true,
        (error) => {
            if (error.name === "NotFoundError") {
                return false;
            }
            if (error.name === "TypeMismatchError") {
                return true;
            }
            throw error;
        },
    );

// A check made from the rest of a temporary name (8 hex digits, FNV-1a),
// so that the leftovers removed below are certainly the page's own: a file
// that is only named like one (NAME.tagcase-partial, even one this page
// saved under that name) has none.
function nameCheck(stem) {
    let hash = 0x811c9dc5;
    for (const byte of new TextEncoder().encode(`tagcase-partial:${stem}`)) {
        hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
    }
    return hash.toString(16).padStart(8, "0");
}
const CHECKED_PARTIAL = /^(.+)\.([0-9a-f]{8})\.tagcase-partial$/su;
const CHECK_BYTES = 9; // the dot and 8 hex digits

// A temporary name beside `name` that nothing in the folder has yet:
// NAME.CHECK.tagcase-partial.
async function temporaryName(directory, name) {
    for (let attempt = 1; attempt <= 100; ++attempt) {
        const ending = attempt === 1 ? "" : `.${attempt}`;
        const stem =
            cutToBytes(name, MAX_NAME_BYTES - utf8Length(ending) - CHECK_BYTES - utf8Length(PARTIAL)) + ending;
        const candidate = `${stem}.${nameCheck(stem)}${PARTIAL}`;
        if (!(await exists(directory, candidate))) {
            return candidate;
        }
    }
    throw new Error(`100 files named ${name}${PARTIAL} and the like are in the folder already`);
}

// A file or folder of `name` in `directory`: an error that names why not
// (a name the folder refuses, a folder in the way), or nothing if there is
// none yet.
async function checkName(directory, name, kind) {
    try {
        await (kind === "file" ? directory.getFileHandle(name) : directory.getDirectoryHandle(name));
    } catch (error) {
        if (error.name !== "NotFoundError") {
            throw error;
        }
    }
}

// A save cut off by the tab closing leaves its temporary file, empty (the
// browser holds it until the tab is gone, and then the page can no longer
// reach the folder). The next batch into that folder removes, in each
// folder it saves into, the files that are certainly such leftovers: named
// NAME.CHECK.tagcase-partial with the check that NAME gives, empty, and
// unchanged for LEFTOVER_AGE (a save
// running in another tab makes its temporary file empty a moment before
// it opens it; once open, the browser refuses to remove it). Returns the
// names removed.
const LEFTOVER_AGE = 10_000; // milliseconds
async function removeLeftovers(directory) {
    const candidates = [];
    try {
        for await (const [name, handle] of directory.entries()) {
            const checked = CHECKED_PARTIAL.exec(name);
            if (handle.kind === "file" && checked && nameCheck(checked[1]) === checked[2]) {
                candidates.push([name, handle]);
            }
        }
    } catch {
        // A folder that cannot be listed: the save itself says why, if it fails.
    }
    const removed = [];
    for (const [name, handle] of candidates) {
        try {
            const file = await handle.getFile();
            if (file.size === 0 && Date.now() - file.lastModified >= LEFTOVER_AGE) {
                await directory.removeEntry(name);
                removed.push(name);
            }
        } catch {
            // In use by a save elsewhere, or gone already: left as it is.
        }
    }
    return removed;
}

async function saveIntoFolder(folder, entry, stream, signal, swept) {
    const parts = entry.path.split("/");
    const name = parts.at(-1);
    const made = []; // { directory, name, path }, in the order made
    let directory = folder;
    let path = "";
    try {
        for (const part of parts.slice(0, -1)) {
            path += `${part}/`;
            const there = await directory.getDirectoryHandle(part).catch((error) => {
                if (error.name !== "NotFoundError") {
                    throw error;
                }
                return null;
            });
            const parent = directory;
            directory = there ?? (await parent.getDirectoryHandle(part, { create: true }));
            if (!there) {
                made.push({ directory: parent, name: part, path });
            }
        }
        await checkName(directory, name, "file");
        if (!swept.has(path)) {
            swept.add(path);
            const removed = await removeLeftovers(directory);
            if (removed.length > 0) {
                self.postMessage({ type: "leftovers-removed", paths: removed.sort().map((name) => path + name) });
            }
        }
        const temporary = await temporaryName(directory, name);
        const handle = await directory.getFileHandle(temporary, { create: true });
        made.push({ directory, name: temporary, path: path + temporary });
        await stream.pipeTo(await handle.createWritable(), { signal });
        await moveIntoPlace(directory, handle, temporary, name);
    } catch (error) {
        const leftBehind = [];
        for (const { directory: parent, name: madeName, path: madePath } of made.reverse()) {
            if (!(await removeMade(parent, madeName))) {
                leftBehind.push(madePath);
            }
        }
        throw new SaveFailure(error, entry.path, leftBehind);
    }
}

// Removes what a failed save made: whether it is gone. The browser holds
// a file for a moment after its writer failed (Chromium refuses to remove
// it meanwhile); a folder made here that holds files saved since stays.
async function removeMade(directory, name) {
    for (let attempt = 0; ; ++attempt) {
        try {
            await directory.removeEntry(name);
            return true;
        } catch (error) {
            if (error.name === "NotFoundError" || error.name === "InvalidModificationError") {
                return true;
            }
            if (error.name !== "NoModificationAllowedError" || attempt === 40) {
                return false;
            }
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
    }
}

// The complete file takes the place of `name`. A browser that cannot move
// a file in this folder has it copied there instead (a writable replaces
// the file only once closed), and the temporary file removed.
async function moveIntoPlace(directory, handle, temporary, name) {
    try {
        await handle.move(name);
        return;
    } catch (error) {
        if (typeof handle.move === "function" && error.name !== "NotSupportedError" && error.name !== "AbortError") {
            throw error;
        }
    }
    const existed = await exists(directory, name);
    const target = await directory.getFileHandle(name, { create: true });
    try {
        await (await handle.getFile()).stream().pipeTo(await target.createWritable());
    } catch (error) {
        if (!existed) {
            await directory.removeEntry(name).catch(() => {});
        }
        throw error;
    }
    await directory.removeEntry(temporary);
}

// A failure in words a person can act on, naming the file.
function describeFailure(error) {
    if (error instanceof ReadFailure || error instanceof ChangedFailure || error instanceof RemovedFailure) {
        return error.message;
    }
    if (!(error instanceof SaveFailure)) {
        return `could not be converted: ${error?.message || error}`;
    }
    const cause = error.cause;
    const name = `“${error.path}”`;
    const reason =
        cause instanceof ReadFailure || cause instanceof ChangedFailure || cause instanceof RemovedFailure
            ? cause.message
            : cause?.name === "TypeError"
              ? `could not be saved: the folder does not accept the name ${name}`
              : cause?.name === "TypeMismatchError" || cause?.name === "InvalidModificationError"
                ? // (The second when a folder took the name while the file was written.)
                  `could not be saved: a folder named ${name}, or a file where a folder on its path goes, is in the way`
                : cause?.name === "QuotaExceededError"
                  ? `could not be saved as ${name}: the disk is full`
                  : cause?.name === "NotAllowedError" || cause?.name === "SecurityError"
                    ? `could not be saved as ${name}: the browser no longer lets this page write to the folder`
                    : cause?.name === "NotFoundError"
                      ? `could not be saved as ${name}: the folder was moved or deleted`
                      : cause?.name === "NoModificationAllowedError"
                        ? `could not be saved as ${name}: the file there is in use by another program or tab`
                        : `could not be saved as ${name}: ${cause?.message || cause}`;
    return error.leftBehind.length === 0
        ? reason
        : `${reason}; could not remove what it left in the folder, remove it yourself: ${error.leftBehind.map((path) => `“${path}”`).join(", ")}`;
}

// Compression takes seconds for a large file: it goes in small steps,
// letting messages (Cancel) in between them, and says how far it is.
const COMPRESS_STEP = 256 * 1024;
// A message to itself rather than a timer, which browsers hold back for
// milliseconds when timers nest.
const turns = new MessageChannel();
const waitingTurns = [];
turns.port1.onmessage = () => waitingTurns.shift()?.();
const yieldToMessages = () =>
    new Promise((resolve) => {
        waitingTurns.push(resolve);
        turns.port2.postMessage(null);
    });
async function compress(member, chunks, signal, onProgress) {
    const total = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
    if (total === 0) {
        member.push(new Uint8Array(0), true);
        return;
    }
    let compressed = 0;
    let reported = performance.now();
    for (const chunk of chunks) {
        for (let start = 0; start < chunk.length; start += COMPRESS_STEP) {
            const piece = chunk.subarray(start, start + COMPRESS_STEP);
            compressed += piece.length;
            member.push(piece, compressed === total);
            await yieldToMessages();
            signal.throwIfAborted();
            if (performance.now() - reported >= PROGRESS_EVERY) {
                reported = performance.now();
                onProgress(compressed);
            }
        }
    }
}

async function runBatch({ entries, how, folder }) {
    const controller = new AbortController();
    running = controller;
    const { signal } = controller;
    // Several files as downloads go as one zip: a browser may hold back a
    // burst of downloads, and cannot say that it did.
    const zip = how === "download" && entries.length > 1 ? { parts: [], members: 0, error: null } : null;
    let archive = null;
    const swept = new Set(); // the folders (paths) cleared of leftovers
    if (zip) {
        archive = new fflate.Zip((error, data) => {
            if (error) {
                zip.error = error;
            } else {
                zip.parts.push(data);
            }
        });
    }
    for (let index = 0; index < entries.length; ++index) {
        const entry = entries[index];
        if (signal.aborted) {
            self.postMessage({ type: "file-done", index, outcome: "cancelled" });
            continue;
        }
        self.postMessage({ type: "file-start", index });
        let done = 0;
        let reported = 0;
        // A stream starts reading before it is piped anywhere: a save that
        // fails early (a folder refusing the file) must not be followed by
        // progress that would hide the failure's reason.
        let finished = false;
        const onBytes = (count) => {
            if (finished) {
                return;
            }
            done += count;
            if (performance.now() - reported >= PROGRESS_EVERY) {
                reported = performance.now();
                self.postMessage({ type: "progress", index, done });
            }
        };
        let stream = null;
        try {
            stream = convertedStream(entry.file, onBytes);
            if (how === "folder") {
                await saveIntoFolder(folder, entry, stream, signal, swept);
            } else if (zip) {
                // The whole file first, so that one that fails half-way
                // leaves no half of itself in the zip.
                const chunks = await collect(stream, signal);
                const member = new fflate.ZipDeflate(entry.path, { level: 6 });
                archive.add(member);
                await compress(member, chunks, signal, (compressed) =>
                    self.postMessage({ type: "progress", index, done, compressed }),
                );
                zip.members += 1;
            } else {
                const chunks = await collect(stream, signal);
                // Typed as bytes: Chromium gives a download of an untyped
                // Blob whose name has no extension one from its content
                // (".txt"), and one of type text/html ".html".
                self.postMessage({
                    type: "download",
                    blob: new Blob(chunks, { type: "application/octet-stream" }),
                    name: entry.file.name,
                });
            }
            finished = true;
            self.postMessage({ type: "file-done", index, outcome: "done" });
        } catch (error) {
            finished = true;
            // Stops reading a file whose stream was never piped (a locked
            // one was cancelled by its pipe already).
            stream?.cancel().catch(() => {});
            const outcome = signal.aborted ? "cancelled" : "failed";
            self.postMessage({
                type: "file-done",
                index,
                outcome,
                reason: describeFailure(error),
                leftBehind: error instanceof SaveFailure ? error.leftBehind : [],
            });
        }
    }
    if (zip && !signal.aborted && zip.members > 0) {
        archive.end();
        if (zip.error) {
            self.postMessage({ type: "batch-done", failure: `the zip could not be made: ${zip.error.message}` });
            running = null;
            return;
        }
        self.postMessage({
            type: "download",
            blob: new Blob(zip.parts, { type: "application/zip" }),
            name: "tagcase-converted.zip",
            zipped: zip.members,
        });
    }
    running = null;
    self.postMessage({ type: "batch-done", cancelled: signal.aborted });
}
