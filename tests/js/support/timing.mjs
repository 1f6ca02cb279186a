// The package's timed checks, shared by Node's tests and the browsers'
// (which send these functions' source into the page: they use nothing but
// their arguments, each other and the platform's globals). Each way is timed
// in rounds, interleaved, keeping its best round: a busy machine slows some
// rounds, rarely all of them. The bounds sit far from both what the package
// does and the faults they catch, so that noise separates neither.

// A long string's time may grow 16 times from 4 MiB to 64 MiB (linear); the
// quadratic path it replaced grew 256 times.
export const LINEAR_BOUND = 64;
// A string with lone surrogates costs at most about twice a well-formed one
// in every engine measured; the code-unit loop it once took cost five times.
export const LONE_SURROGATE_BOUND = 3;

// A hash of a string's code units (FNV-1a), to compare a result with the
// native program's without carrying it out of a browser.
export function textHash(text) {
    let hash = 0x811c9dc5;
    for (let i = 0; i < text.length; ++i) {
        hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
    }
    return hash >>> 0;
}

// `unit` repeated to `length` code units, converted whole and in `pieces`
// pieces one after another through one Converter (so that both read the
// same memory, cold, and keep results of the same size): the best round of
// each, whether the pieces join into the whole, and the whole's hash. Each
// run starts on a collected heap where the runtime offers gc().
export function timeLinear(tagcase, unit, length, pieces, rounds) {
    const text = unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
    const step = length / pieces;
    const inPieces = () => {
        const converter = new tagcase.Converter();
        const parts = [];
        for (let offset = 0; offset < length; offset += step) {
            parts.push(converter.convert(text.slice(offset, offset + step)));
        }
        return parts;
    };
    let wholeTime = Infinity;
    let pieceTime = Infinity;
    for (let round = 0; round < rounds; ++round) {
        globalThis.gc?.();
        let start = performance.now();
        tagcase.convert(text);
        wholeTime = Math.min(wholeTime, performance.now() - start);
        globalThis.gc?.();
        start = performance.now();
        inPieces();
        pieceTime = Math.min(pieceTime, (performance.now() - start) / pieces);
    }
    const whole = tagcase.convert(text);
    return { wholeTime, pieceTime, joined: inPieces().join("") === whole, hash: textHash(whole) };
}

// A string of `units` code units, one in three a lone surrogate, against
// the same text made well-formed (each lone surrogate as U+FFFD): the best
// round of each, and whether every result was right.
export function timeLoneSurrogates(tagcase, units, rounds) {
    const lone = "<a\ud800".repeat(units / 3);
    const cases = [
        ["lone", lone, "<A\ud800".repeat(units / 3)],
        ["wellFormed", lone.toWellFormed(), "<A\ufffd".repeat(units / 3)],
    ];
    const best = { lone: Infinity, wellFormed: Infinity };
    let correct = true;
    for (let round = 0; round < rounds; ++round) {
        for (const [name, input, converted] of cases) {
            globalThis.gc?.();
            const start = performance.now();
            const result = tagcase.convert(input);
            best[name] = Math.min(best[name], performance.now() - start);
            correct &&= result === converted;
        }
    }
    return { ...best, correct };
}
