// The page's worker: every conversion runs here, pasted text and files, so
// that the page itself keeps answering however large they are. It is made
// from the page's own script (see page.js), with the tagcase package's
// names and fflate in scope. Messages in:
//   { type: "text", id, text }              convert pasted text
//   { type: "batch", entries, how, folder } convert files ({ file, path });
//                                            how: "download" or "folder"
//   { type: "cancel" }                      stop the batch running
// Messages out: "text" with the result; for a batch "file-start",
// "progress", "file-done" (with outcome "done", "failed" or "cancelled"
// and a reason), "download" (a Blob and its name) and "batch-done".

const PROGRESS_EVERY = 100; // milliseconds between progress messages
let running = null; // the AbortController of the batch running

self.onmessage = ({ data }) => {
    if (data.type === "text") {
        self.postMessage({ type: "text", id: data.id, converted: convert(data.text) });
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

// The file's bytes, converted, counting them as they pass.
function convertedStream(file, onBytes) {
    const reader = file.stream().getReader();
    const source = new ReadableStream({
        async pull(controller) {
            let result;
            try {
                result = await reader.read();
            } catch (error) {
                throw new ReadFailure(error);
            }
            if (result.done) {
                controller.close();
            } else {
                onBytes(result.value.length);
                controller.enqueue(result.value);
            }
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
    if (error instanceof ReadFailure) {
        return error.message;
    }
    if (error?.name === "QuotaExceededError") {
        return "could not be saved: the disk is full";
    }
    return `could not be saved: ${error?.message || error}`;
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
        const onBytes = (count) => {
            done += count;
            if (performance.now() - reported >= PROGRESS_EVERY) {
                reported = performance.now();
                self.postMessage({ type: "progress", index, done });
            }
        };
        try {
            const stream = convertedStream(entry.file, onBytes);
            if (how === "folder") {
                await saveIntoFolder(folder, entry, stream, signal);
            } else if (zip) {
                // The whole file first, so that one that fails half-way
                // leaves no half of itself in the zip.
                const chunks = await collect(stream, signal);
                const member = new fflate.ZipDeflate(entry.path, { level: 6 });
                archive.add(member);
                chunks.forEach((chunk, k) => member.push(chunk, k === chunks.length - 1));
                if (chunks.length === 0) {
                    member.push(new Uint8Array(0), true);
                }
                zip.members += 1;
            } else {
                const chunks = await collect(stream, signal);
                self.postMessage({ type: "download", blob: new Blob(chunks), name: entry.file.name });
            }
            self.postMessage({ type: "file-done", index, outcome: "done" });
        } catch (error) {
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
