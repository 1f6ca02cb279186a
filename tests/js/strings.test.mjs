// Strings: the rule on UTF-16 code units, beyond ASCII and Latin-1, with
// surrogates paired, lone, and split between pieces.
import assert from "node:assert/strict";
import { test } from "node:test";

import { randomSource, referenceConvert, tagcase } from "./support/common.mjs";

const { convert, Converter } = tagcase;

// The rule on the string's own code units.
function expected(text) {
    const codes = new Uint16Array(text.length);
    for (let i = 0; i < text.length; ++i) {
        codes[i] = text.charCodeAt(i);
    }
    return String.fromCharCode(...referenceConvert(codes)[0]);
}

test("text beyond ASCII, paired and lone surrogates, a byte order mark", () => {
    const table = [
        "<p class=é>é</p>",
        "<é𝒳b>𝒳b",
        "\uFEFF<a>\uFEFF<b\uFEFF>",
        "<a\uD800b>\uDC00<c d=\uDBFF\uDFFFe>",
        '<x title="\uDC00">y</x>\uD83D',
        "\uD83D\uDE00<\uD83Da\uDE00b>",
        "<a 日本=語 b>",
    ];
    for (const text of table) {
        assert.equal(convert(text), expected(text), JSON.stringify(text));
    }
});

test("strings split anywhere, even between the halves of a surrogate pair", () => {
    const random = randomSource(16);
    const alphabet = ["<", ">", '"', "a", "z", "A", " ", "é", "\uD83D", "\uDE00", "日", "\uFEFF", "\n"];
    for (let round = 0; round < 300; ++round) {
        let text = "";
        const length = random(round % 10 === 0 ? 70_000 : 200);
        for (let i = 0; i < length; ++i) {
            text += alphabet[random(alphabet.length)];
        }
        const cut = random(text.length + 1);
        const converter = new Converter();
        const output = converter.convert(text.slice(0, cut)) + converter.convert(text.slice(cut));
        assert.equal(output, expected(text), `round ${round}, cut at ${cut}`);
        assert.equal(convert(text), output);
    }
});

test("long strings, whose stretches end beside pairs and lone surrogates", () => {
    // A long string goes through the module in stretches of 21845 code
    // units, moved back by one where one would end on a high surrogate.
    const stretch = 21845;
    const random = randomSource(17);
    const specials = ["\uD83D\uDE00", "\uD83D", "\uDE00", "\uDE00\uD83D", "é", '"'];
    for (let round = 0; round < 24; ++round) {
        const special = specials[round % specials.length];
        const at = stretch - 2 + (round % 4);
        let text = "<a " + "b".repeat(at - 3) + special;
        while (text.length < 3 * stretch) {
            text += ["<p class=x>", "y", "\uD800", "\uDFFF", "\uD83D\uDE00", '"', ">", "z"][random(8)];
        }
        assert.equal(convert(text), expected(text), `round ${round}`);
    }
});

test("long strings with a few lone surrogates, put back where they stood", () => {
    // A stretch with lone surrogates goes through the module as U+FFFD and
    // has them put back: up to one in 256 code units as slices around them,
    // up to one in 32 as one joined string; with more, the stretch goes a
    // code unit at a time. Each way at its edges, and the edges of
    // stretches, against the rule.
    const stretch = 21845;
    const base = '<p class=x title="a>b">y</p>\uFFFD<td align=left>\uD83D\uDE00z</td>\n'.repeat(Math.ceil((3 * stretch) / 60));
    const place = (text, at, unit) => text.slice(0, at) + unit + text.slice(at + 1);
    const spread = (count, unit) => {
        let text = base;
        for (let i = 0; i < count; ++i) {
            text = place(text, 7 + Math.floor((i * stretch) / count), unit);
        }
        return text;
    };
    const table = {
        "a lone high surrogate first and a lone low one last": place(place(base, 0, "\uD800"), base.length - 1, "\uDC00"),
        "lone surrogates at a stretch's ends": place(place(place(base, stretch - 1, "\uDBFF"), stretch, "\uDC00"), 2 * stretch - 2, "\uDFFF"),
        "a lone high surrogate before a pair, a lone low one after": base.replace("\uD83D\uDE00", "\uD800\uD83D\uDE00\uDC00"),
        "lone surrogates beside U+FFFD": base.replaceAll("\uFFFD", "\uFFFD\uDC00").slice(0, base.length),
        "one lone surrogate in 256 code units": spread(stretch >> 8, "\uDABC"),
        "more than one in 256": spread((stretch >> 8) + 1, "\uDEF0"),
        "one lone surrogate in 32 code units": spread(stretch >> 5, "\uD9AB"),
        "more than one in 32": spread((stretch >> 5) + 1, "\uDCBA"),
        "one in three, lone": base.replace(/(..)./g, "$1\uDBFF"),
    };
    for (const [name, text] of Object.entries(table)) {
        assert.equal(text.isWellFormed(), false, name);
        const converted = convert(text);
        assert.ok(converted === expected(text), name);
        const converter = new Converter();
        const pieces = converter.convert(text.slice(0, 40_000)) + converter.convert(text.slice(40_000));
        assert.ok(pieces === converted, `${name}, in two pieces`);
    }
});
