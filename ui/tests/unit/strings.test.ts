import { afterEach, describe, expect, it, vi } from "vitest";
import { en, fill, is_ui_language, LANGUAGE_NAMES, load_table, text_in, UI_LANGUAGES, type StringKey, type UiLanguage } from "../../src/core/strings";
import { TABLES } from "../support/tables";
import { day_word, day_words, duration_words, format_duration } from "../../src/prefs/display";
import { scripted } from "../support/fake_bridge";

const KEYS = Object.keys(en) as StringKey[];
const OTHERS = UI_LANGUAGES.filter((l) => l !== "en");
const placeholders = (text: string): string[] => [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]!))].sort();

describe("the language tables", () => {
    it("hold one table per UI language, each with exactly the English keys and no empty text", () => {
        expect(Object.keys(TABLES).sort()).toEqual([...UI_LANGUAGES].sort());
        expect(Object.keys(LANGUAGE_NAMES).sort()).toEqual([...UI_LANGUAGES].sort());
        for (const lang of UI_LANGUAGES) {
            const table = TABLES[lang];
            expect(Object.keys(table).sort(), lang).toEqual([...KEYS].sort());
            for (const key of KEYS) expect(table[key].trim(), `${lang}.${key}`).not.toBe("");
        }
    });

    it.each(OTHERS)("%s uses exactly the English placeholders, keeps the product's name and translates every sentence", (lang) => {
        const table = TABLES[lang];
        for (const key of KEYS) {
            expect(placeholders(table[key]), `${lang}.${key}`).toEqual(placeholders(en[key]));
            // Hungarian lengthens the last vowel before a suffix (Mivót, Mivóhoz).
            if (en[key].includes("Mivo")) expect(table[key], `${lang}.${key}`).toMatch(/Miv[oó]/);
            if (en[key].includes(" ") && en[key].length > 20) expect(table[key], `${lang}.${key}`).not.toBe(en[key]);
        }
        expect(table.appName).toBe("Mivo");
    });

    it.each(UI_LANGUAGES)("%s ends the update bar's failures as sentences", (lang) => {
        const table = TABLES[lang];
        expect(table.updatesUnreachable).toMatch(/\.$/);
        for (const text of [table.recordFault, table.mivoQuitting, table.goneText]) expect(fill(table.updateFailed, { text })).toMatch(/\.$/);
    });

    it.each(UI_LANGUAGES)("%s names twelve distinct months", (lang) => {
        const months = TABLES[lang].months.split(",");
        expect(months).toHaveLength(12);
        for (const m of months) expect(m.trim(), lang).toBe(m);
        expect(months.every((m) => m.length > 0)).toBe(true);
        expect(new Set(months).size).toBe(12);
    });

    it("has the language menu's own names and order", () => {
        expect(UI_LANGUAGES).toEqual(["bg", "en", "bs", "cs", "de", "es", "fr", "hr", "it", "hu", "nl", "pl", "pt-br", "pt", "ro", "sk", "sr-latn", "tr", "el", "mk", "ru", "sr"]);
        expect(new Set(Object.values(LANGUAGE_NAMES)).size).toBe(UI_LANGUAGES.length);
        expect(is_ui_language("sr-latn")).toBe(true);
        expect(is_ui_language("sr-Latn")).toBe(false);
    });
});

// Serbian Cyrillic to Latin, letter for letter (the three digraphs included).
const SERBIAN_LATIN: Record<string, string> = {
    а: "a", б: "b", в: "v", г: "g", д: "d", ђ: "đ", е: "e", ж: "ž", з: "z", и: "i", ј: "j", к: "k", л: "l", љ: "lj", м: "m",
    н: "n", њ: "nj", о: "o", п: "p", р: "r", с: "s", т: "t", ћ: "ć", у: "u", ф: "f", х: "h", ц: "c", ч: "č", џ: "dž", ш: "š",
};
function to_latin(text: string): string {
    return [...text]
        .map((ch) => {
            const lower = ch.toLowerCase();
            const latin = SERBIAN_LATIN[lower];
            if (latin === undefined) return ch;
            return ch === lower ? latin : latin[0]!.toUpperCase() + latin.slice(1);
        })
        .join("");
}

describe("Serbian in both scripts", () => {
    it("transliterates letter for letter, digraphs and capitals included", () => {
        expect(to_latin("Љубав, Њива, Џеп, ђак, Mivo {key}")).toBe("Ljubav, Njiva, Džep, đak, Mivo {key}");
    });

    it("says the same in Latin letters as in Cyrillic", () => {
        for (const key of KEYS) expect(TABLES["sr-latn"][key], key).toBe(to_latin(TABLES.sr[key]));
    });

    it("writes the Cyrillic table in Cyrillic, apart from the product's name, placeholders and wake words", () => {
        for (const key of KEYS) {
            const rest = TABLES.sr[key].replace(/Mivo|hey|\{[a-z]+\}/g, "");
            expect(rest, key).not.toMatch(/[A-Za-zčćđšž]/);
        }
    });
});

describe("texts in a language", () => {
    it.each<[UiLanguage, StringKey, Record<string, string>, string]>([
        ["de", "troubleUnheardDevice", { device: "USB Mic." }, "Mivo hat über USB Mic. keine Worte gehört."],
        ["ru", "troubleUnheardDevice", { device: "USB Mic." }, "Mivo не услышал ни слова через USB Mic."],
        ["ru", "troubleUnheardDevice", { device: "Jabra" }, "Mivo не услышал ни слова через Jabra."],
        ["fr", "heyEndPushToTalk", { key: "Ctrl + Win" }, "relâchez Ctrl + Win\u00A0: terminer"],
        ["pl", "muteApp", { name: "Zoom" }, "Wyłącz propozycje nagrywania dla Zoom"],
        ["sr-latn", "rightKey", { key: "Alt" }, "Desni Alt"],
        ["de", "rightKey", { key: "Alt" }, "Alt rechts"],
        ["el", "helperPane", { pane: "Προσβασιμότητα" }, "Έπειτα ενεργοποιήστε το Mivo στην ενότητα «Προσβασιμότητα». Το Mivo επιστρέφει μόνο του."],
    ])("%s %s", (lang, key, values, text) => {
        expect(text_in(lang, key, values)).toBe(text);
    });

    it("says one thing with one word: a meeting is a Meeting in German, and Greek links a sign-in with a word that is not the sign-in's", () => {
        // One card shows several of these: the word changes nowhere.
        expect(Object.entries(TABLES.de).filter(([, text]) => /Besprechung/.test(text))).toEqual([]);
        // "Σύνδεση" is signing in; linking another way to sign in is "διασύνδεση", and no sentence of
        // linking says the sign-in's word (as "Η σύνδεση … δεν συνδέθηκε" did).
        const sign_in_word = /(^|[^\p{L}])σ[υύ]νδ/iu;
        for (const key of ["linkProvider", "linkDone", "linkNotMade", "linkFailed"] as const) {
            expect(TABLES.el[key], key).toMatch(/διασ[υύ]νδ/i);
            expect(TABLES.el[key], key).not.toMatch(sign_in_word);
        }
    });

    it("the row of a dictation that no speech recognition heard reads plainly in German", () => {
        expect(TABLES.de.failNoSpeech).toBe("Beim Mivo-Dienst ist keine Spracherkennung eingerichtet, daher konnte dieses Diktat nicht in Text umgewandelt werden.");
    });

    it("leaves a placeholder without a value as it is, and reads an unknown language as English", () => {
        expect(text_in("de", "muteApp")).toBe("Aufnahmeangebote für {name} ausschalten");
        expect(fill(TABLES.ru.tipHey, { other: "x" })).toContain("{key}");
        expect(text_in("xx" as UiLanguage, "close")).toBe("Close");
    });

    it("loads no table for a code outside the languages, a name of the object's own included", async () => {
        for (const code of ["xx", "constructor", "__proto__", "toString"]) {
            expect(await load_table(code as UiLanguage), code).toBe(false);
            expect(text_in(code as UiLanguage, "close"), code).toBe("Close");
        }
        expect(await load_table("en")).toBe(true);
    });

    // 20 May 2026 at noon is "now"; each date is laid out as its language writes it.
    it.each<[UiLanguage, Date, boolean, string]>([
        ["en", new Date(2026, 0, 5, 9, 30), true, "5 January 09:30"],
        ["en", new Date(2025, 11, 31), false, "31 December 2025"],
        ["de", new Date(2026, 0, 5), false, "5. Januar"],
        ["de", new Date(2025, 2, 1), false, "1. März 2025"],
        ["de", new Date(2026, 4, 19, 8, 5), true, "gestern 08:05"],
        ["cs", new Date(2026, 0, 5), false, "5. ledna"],
        ["cs", new Date(2024, 6, 14), false, "14. července 2024"],
        ["hu", new Date(2026, 0, 5, 14, 0), true, "január 5. 14:00"],
        ["hu", new Date(2025, 9, 23), false, "2025. október 23."],
        ["es", new Date(2026, 2, 3), false, "3 de marzo"],
        ["es", new Date(2025, 0, 5), false, "5 de enero de 2025"],
        ["pt-br", new Date(2025, 8, 7), false, "7 de setembro de 2025"],
        ["ru", new Date(2026, 0, 5, 9, 30), false, "5 января"],
        ["ru", new Date(2025, 4, 9), false, "9 мая 2025 г."],
        ["tr", new Date(2026, 7, 30), false, "30 Ağustos"],
        ["tr", new Date(2025, 9, 29), false, "29 Ekim 2025"],
        ["pl", new Date(2025, 7, 1), false, "1 sierpnia 2025"],
        ["hr", new Date(2025, 11, 25), false, "25. prosinca 2025."],
        ["sr", new Date(2026, 1, 2), false, "2. фебруара"],
        ["fr", new Date(2026, 4, 20, 7, 0), true, "aujourd’hui 07:00"],
    ])("%s: %s reads as %s", (lang, d, with_time, text) => {
        expect(day_word(d, new Date(2026, 4, 20, 12, 0), day_words(lang), with_time)).toBe(text);
    });

    it("durations read in the language's own words", () => {
        expect(format_duration(125, duration_words("ru"))).toBe("2 мин");
        expect(format_duration(42, duration_words("tr"))).toBe("42 sn");
        expect(format_duration(42, duration_words("de"))).toBe("42 Sek.");
    });

    it("in every language a date of another year is the same day and month with the year added", () => {
        for (const lang of UI_LANGUAGES) {
            const short = day_word(new Date(2026, 10, 17), new Date(2026, 11, 1), day_words(lang));
            const long = day_word(new Date(2025, 10, 17), new Date(2026, 11, 1), day_words(lang));
            const november = TABLES[lang].months.split(",")[10]!;
            expect(short, lang).toContain("17");
            expect(short, lang).toContain(november);
            expect(long, lang).toContain("2025");
            expect(long, lang).toContain(short.replace(/\.$/, ""));
        }
    });
});

// The pages choose their language once at load (stored "lang" first), so each case loads them afresh.
describe("pages drawn in the chosen language", () => {
    afterEach(() => {
        localStorage.clear();
        document.body.replaceChildren();
        vi.resetModules();
    });

    async function fresh(lang: string) {
        localStorage.setItem("lang", lang);
        vi.resetModules();
        const core = await import("../../src/core");
        const draw = await import("../../src/pill/draw");
        const state = await import("../../src/pill/state");
        const card = await import("../../src/card/card");
        return { core, draw: draw.draw, initial_state: state.initial_state, CardPage: card.CardPage };
    }

    const actions = new Proxy({}, { get: () => () => undefined }) as never;

    it.each<[string, string, string, string]>([
        ["de", "42 Sek.", "5. Januar", "Sprecher 2"],
        ["hu", "42 mp", "január 5.", "Beszélő 2"],
    ])("durations, dates and speakers shown without words of their own in %s", async (lang, duration, date, speaker) => {
        await fresh(lang);
        const display = await import("../../src/prefs/display");
        expect(display.format_duration(42)).toBe(duration);
        expect(display.day_word(new Date(2026, 0, 5), new Date(2026, 4, 20))).toBe(date);
        expect(display.speaker_name("speaker_1", {})).toBe(speaker);
    });

    it.each<[string, string, string, string, string]>([
        ["de", "Halten Sie Ctrl + Win gedrückt und sprechen Sie", "Mivo hat über Jabra keine Worte gehört.", "Mikrofon auswählen", "Schließen"],
        ["ru", "Удерживайте Ctrl + Win и говорите", "Mivo не услышал ни слова через Jabra.", "Выбрать микрофон", "Закрыть"],
    ])("the pill in %s", async (lang, tip, trouble, button, close) => {
        const p = await fresh(lang);
        expect(p.core.lang).toBe(lang);
        expect(document.documentElement.lang).toBe(lang);
        const st = p.initial_state(lang, null, null, null);
        p.draw(document.body, { kind: "hover", lang, menu: null, on: "mic" }, st, actions, false, "Ctrl + Win");
        expect(document.querySelector('[data-tip="mic"]')?.textContent).toBe(tip);
        expect(document.querySelector('[data-item="lang"]')?.getAttribute("aria-label")).toBe(`${TABLES[lang as UiLanguage].dictationLanguage}: ${LANGUAGE_NAMES[lang as UiLanguage]}`);
        p.draw(document.body, { kind: "trouble", why: "unheard", device: "Jabra" }, st, actions, false, "Ctrl + Win");
        expect(document.querySelector('[data-card="trouble"] p')?.textContent).toBe(trouble);
        expect(document.querySelector('[data-point="trouble"]')?.textContent).toBe(button);
        expect(document.querySelector(".close")?.getAttribute("aria-label")).toBe(close);
    });

    it("the pill and the card speak English, and say so, when the chosen language's table cannot be fetched", async () => {
        vi.doMock("../../src/core/strings/ru", () => {
            throw new Error("the chunk could not be fetched");
        });
        const failed = vi.spyOn(console, "error").mockImplementation(() => undefined);
        try {
            const p = await fresh("ru");
            expect(p.core.lang).toBe("en");
            expect(document.documentElement.lang).toBe("en");
            expect(failed).toHaveBeenCalledTimes(1);
            const st = p.initial_state("ru", null, null, null);
            p.draw(document.body, { kind: "hover", lang: "ru", menu: null, on: "mic" }, st, actions, false, "Ctrl + Win");
            expect(document.querySelector('[data-tip="mic"]')?.textContent).toBe("Hold Ctrl + Win and speak");
            document.body.replaceChildren();
            const s = scripted({ card_subject: { ok: { id: "src-1", title: "Weekly sync", app: "Microsoft Teams" } } });
            await new p.CardPage(s.bridge, document.body, p.core.t).start();
            for (let i = 0; i < 6; i++) await Promise.resolve();
            expect(document.querySelector(".record")?.textContent).toBe("Record");
        } finally {
            vi.doUnmock("../../src/core/strings/ru");
            failed.mockRestore();
        }
    });

    it.each<[string, string, string, string]>([
        ["de", "Aufnehmen", "Aufnahmeangebote für Microsoft Teams ausschalten", "Einstellungen…"],
        ["ru", "Записать", "Не предлагать запись в Microsoft Teams", "Настройки…"],
    ])("the call card in %s", async (lang, record, mute, settings) => {
        const p = await fresh(lang);
        const s = scripted({ card_subject: { ok: { id: "src-1", title: "Weekly sync", app: "Microsoft Teams" } } });
        const page = new p.CardPage(s.bridge, document.body, p.core.t);
        await page.start();
        for (let i = 0; i < 6; i++) await Promise.resolve();
        expect(document.querySelector(".record")?.textContent).toBe(record);
        expect(document.querySelector('[data-action="mute"]')?.textContent).toBe(mute);
        expect(document.querySelector('[data-action="settings"]')?.textContent).toBe(settings);
        expect(document.querySelector('[data-action="open"]')?.textContent).toBe(TABLES[lang as UiLanguage].openMivo);
    });
});
