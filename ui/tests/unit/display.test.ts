import { describe, expect, it } from "vitest";
import { choose_language } from "../../src/core/lang";
import { fill } from "../../src/core/strings";
import { resolve_theme } from "../../src/core/theme";
import { surface_of } from "../../src/core";
import * as D from "../../src/prefs/display";
import { orb_dots } from "../../src/prefs/orb";

describe("speaker tokens", () => {
    it.each([
        ["speaker_2 said", {}, "Speaker 3 said"],
        ["SPEAKER_0: hi", {}, "Speaker 1: hi"],
        ["named speaker_1.", { speaker_1: "  Ana " }, "named Ana."],
        ["blank name speaker_1", { speaker_1: "  " }, "blank name Speaker 2"],
        ["glued xspeaker_2 and speaker_2x and speaker_2_", {}, "glued xspeaker_2 and speaker_2x and speaker_2_"],
        ["accented éspeaker_1", {}, "accented éspeaker_1"],
    ])("%j", (text, names, out) => {
        expect(D.replace_speakers(text, names)).toBe(out);
    });

    it("a missing label reads Speaker", () => {
        expect(D.speaker_name(null, {})).toBe("Speaker");
    });

    it("transcript paragraphs take a leading speaker token or a short name before a colon", () => {
        const text = "speaker_0: Hello there\n\nMaria Lopez: Fine, thanks\n\nA line with no speaker\n\n" + "x".repeat(41) + ": long";
        expect(D.transcript_paragraphs(text, {})).toEqual([
            { speaker: "Speaker 1", text: "Hello there" },
            { speaker: "Maria Lopez", text: "Fine, thanks" },
            { speaker: null, text: "A line with no speaker" },
            { speaker: null, text: "x".repeat(41) + ": long" },
        ]);
    });
});

describe("durations, clocks and days", () => {
    it.each([
        [0, "0 sec"],
        [0.3, "1 sec"],
        [59.4, "59 sec"],
        [59.6, "1 min"],
        [150, "3 min"],
    ])("duration %s is %s", (s, text) => {
        expect(D.format_duration(s)).toBe(text);
    });

    it.each([
        [0, "00:00"],
        [65, "01:05"],
        [3599, "59:59"],
        [3600, "1:00:00"],
        [36061, "10:01:01"],
    ])("clock %s is %s", (s, text) => {
        expect(D.format_clock(s)).toBe(text);
    });

    const words = { today: "today", yesterday: "yesterday", months: "Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec".split(","), dayMonth: "{d} {m}", dayMonthYear: "{d} {m} {y}" };
    const now = new Date(2026, 2, 1, 0, 30);
    it.each<[Date, boolean, string]>([
        [new Date(2026, 2, 1, 0, 5), true, "today 00:05"],
        [new Date(2026, 1, 28, 23, 59), false, "yesterday"],
        [new Date(2026, 0, 9, 7, 3), true, "9 Jan 07:03"],
        [new Date(2025, 11, 31, 7, 3), true, "31 Dec 2025"],
    ])("day word of %s", (d, with_time, text) => {
        expect(D.day_word(d, now, words, with_time)).toBe(text);
    });

    it("groups by local day, newest first, unreadable times last", () => {
        const items = [
            { n: 1, at: new Date(2026, 0, 2, 9).getTime() },
            { n: 2, at: "nonsense" },
            { n: 3, at: new Date(2026, 0, 2, 18).getTime() },
            { n: 4, at: new Date(2026, 0, 3, 1).getTime() },
        ];
        const groups = D.group_by_day(items, (i) => i.at);
        expect(groups.map((g) => [g.key, g.items.map((i) => i.n)])).toEqual([
            ["2026-01-03", [4]],
            ["2026-01-02", [3, 1]],
            [null, [2]],
        ]);
    });

    it.each([
        ["ana maria lopez", null, "AM"],
        ["  zoë ", null, "Z"],
        ["", "bob@example.com", "B"],
        [null, null, "?"],
    ])("initials of %j / %j", (name, mail, out) => {
        expect(D.initials(name, mail)).toBe(out);
    });
});

describe("page language, texts, theme and surface", () => {
    it.each<[string | null, string[], string]>([
        ["de", ["fr"], "de"],
        ["xx", ["pt-BR", "en"], "pt-br"],
        [null, ["pt_PT"], "pt"],
        [null, ["sr-Latn-RS"], "sr-latn"],
        [null, ["sr-Cyrl"], "sr"],
        [null, ["zh-CN", "ja"], "en"],
        [null, [], "en"],
    ])("stored %j, preferred %j → %s", (stored, preferred, out) => {
        expect(choose_language(stored, preferred)).toBe(out);
    });

    it.each([
        ["Heard {name}.", { name: "Ana" }, "Heard Ana."],
        ["Heard {name}.", { name: "Ana Inc." }, "Heard Ana Inc."],
        ["{a} and {b}", { a: 1 }, "1 and {b}"],
    ])("fill %j", (template, values, out) => {
        expect(fill(template, values)).toBe(out);
    });

    it.each<[string | null, boolean, string]>([
        ["light", false, "light"],
        ["dark", true, "dark"],
        ["system", true, "light"],
        ["system", false, "dark"],
        ["pink", true, "dark"],
        [null, true, "dark"],
    ])("theme %j with a light system %s → %s", (stored, light, out) => {
        expect(resolve_theme(stored, light)).toBe(out);
    });

    it.each([
        ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", "windows"],
        ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "macos"],
    ])("surface of %s", (ua, surface) => {
        expect(surface_of(ua)).toBe(surface);
    });
});

describe("orb", () => {
    it("places 28 dots inside the 22-pixel box with depth-driven size and opacity", () => {
        const dots = orb_dots();
        expect(dots).toHaveLength(28);
        for (const d of dots) {
            expect(Math.hypot(d.x - 11, d.y - 11)).toBeLessThanOrEqual(8.8 + 1e-9);
            expect(d.opacity).toBeGreaterThanOrEqual(0.5);
            expect(d.opacity).toBeLessThanOrEqual(1);
            expect(d.r).toBeCloseTo(0.75 * (0.5 + (d.opacity - 0.5) * 2), 10);
        }
        // The first dot: s = 1 - 1/28, angle 0, so x = r and z = 0.
        const s = 1 - 1 / 28;
        expect(dots[0]!.x).toBeCloseTo(11 + 8.8 * Math.sqrt(1 - s * s), 10);
        expect(dots[0]!.y).toBeCloseTo(11 - 8.8 * s * Math.cos(0.5), 10);
    });
});
