// The package's timed checks, shared by Node's tests and the browsers'
// (which send these functions' source into the page: they use nothing but
// their arguments, each other and the platform's globals). Each way is timed
// in rounds, interleaved, keeping its best round: a busy machine slows some
// rounds, rarely all of them. The bounds sit far from both what the package
// does and the faults they catch, so that noise separates neither.

// A long string's time may grow 16 times from 4 MiB to 64 MiB (linear); the
// quadratic path it replaced grew 256 times.
export const LINEAR_BOUND = 64;
// A string with lone surrogates, converted and read once, costs at most
// about twice the same string made well-formed in every engine and at every
// density measured (the call alone costs more in Node at middle densities:
// the well-formed way returns pieces that the engine joins on first read,
// while putting lone surrogates back joins them in the call). The bound is
// four times (a busy machine pushed one run to 3.05 against a bound of
// three), at one lone surrogate in 3, in 64 and in 1024 code units.
export const LONE_SURROGATE_BOUND = 4;
export const LONE_SURROGATE_DENSITIES = [3, 64, 1024];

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

// Markup of `units` code units with a lone surrogate every `every` code
// units, against the same text made well-formed (each lone surrogate as
// U+FFFD): the best round of each, timed two ways, the call alone and the
// call with a first read of its result (an indexOf over all of it), since
// engines may return a string of many pieces and join them on first use;
// and whether every result was right.
export function timeLoneSurrogates(tagcase, units, every, rounds) {
    const unit = '<td class=x title="a b">caf\u00e9 &amp; <a href=y>z</a></td>\n';
    const markup = unit.repeat(Math.ceil(units / unit.length));
    const parts = [];
    for (let at = 0; at < units; at += every) {
        parts.push(markup.slice(at, at + every - 1), "\ud800");
    }
    const lone = parts.join("").slice(0, units);
    const wellFormed = lone.toWellFormed();
    // What each should give, through the package's well-formed way: the
    // lone surrogates as a character the rule treats alike, put back after.
    const converted = tagcase.convert(wellFormed.replaceAll("\ufffd", "\u00ff"));
    const expected = {
        lone: converted.replaceAll("\u00ff", "\ud800"),
        wellFormed: converted.replaceAll("\u00ff", "\ufffd"),
    };
    const best = { lone: Infinity, wellFormed: Infinity, loneRead: Infinity, wellFormedRead: Infinity };
    let correct = !markup.includes("\u00ff") && !lone.isWellFormed();
    let reads = 0; // returned, so that no engine drops the read as unused
    for (let round = 0; round < rounds; ++round) {
        for (const [name, input] of [["lone", lone], ["wellFormed", wellFormed]]) {
            globalThis.gc?.();
            const start = performance.now();
            const result = tagcase.convert(input);
            const called = performance.now();
            reads += result.indexOf("\0");
            const read = performance.now();
            best[name] = Math.min(best[name], called - start);
            best[`${name}Read`] = Math.min(best[`${name}Read`], read - start);
            correct &&= result === expected[name];
        }
    }
    return { ...best, correct, reads };
}
