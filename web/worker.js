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
// zip), "file-done" (with outcome "done", "failed" or "cancelled" and a
// reason), "download" (a Blob and its name) and "batch-done".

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
                } catch {
                    throw new ChangedFailure();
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

// Into the chosen folder, under the file's path there. A writable writes
// to a copy of its own, which replaces the file only when it is closed, so
// on a failure or a cancel a file that was there stays exactly as it was;
// one that this made empty is taken away again.
async function saveIntoFolder(folder, entry, stream, signal) {
    const parts = entry.path.split("/");
    let directory = folder;
    for (const part of parts.slice(0, -1)) {
        directory = await directory.getDirectoryHandle(part, { create: true });
    }
    const name = parts.at(-1);
    const existed = await directory.getFileHandle(name).then(
        () => true,
        () => false,
    );
    const handle = await directory.getFileHandle(name, { create: true });
    try {
        await stream.pipeTo(await handle.createWritable(), { signal });
    } catch (error) {
        if (!existed) {
            await directory.removeEntry(name).catch(() => {});
        }
        throw error;
    }
}

function describeFailure(error) {
    if (error instanceof ReadFailure || error instanceof ChangedFailure) {
        return error.message;
    }
    if (error?.name === "QuotaExceededError") {
        return "could not be saved: the disk is full";
    }
    return `could not be saved: ${error?.message || error}`;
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
                await saveIntoFolder(folder, entry, stream, signal);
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
                self.postMessage({ type: "download", blob: new Blob(chunks), name: entry.file.name });
            }
            finished = true;
            self.postMessage({ type: "file-done", index, outcome: "done" });
        } catch (error) {
            finished = true;
            // Stops reading a file whose stream was never piped (a locked
            // one was cancelled by its pipe already).
            stream?.cancel().catch(() => {});
            const outcome = signal.aborted ? "cancelled" : "failed";
            self.postMessage({ type: "file-done", index, outcome, reason: describeFailure(error) });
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
