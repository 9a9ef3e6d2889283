import { afterEach, describe, expect, it, vi } from "vitest";
import { en, fill, is_ui_language, LANGUAGE_NAMES, TABLES, text_in, UI_LANGUAGES, type StringKey, type UiLanguage } from "../../src/core/strings";
import { day_word, format_duration } from "../../src/prefs/display";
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

    it("leaves a placeholder without a value as it is, and reads an unknown language as English", () => {
        expect(text_in("de", "muteApp")).toBe("Aufnahmeangebote für {name} ausschalten");
        expect(fill(TABLES.ru.tipHey, { other: "x" })).toContain("{key}");
        expect(text_in("xx" as UiLanguage, "close")).toBe("Close");
    });

    it("dates and durations read in the language's own words", () => {
        const now = new Date(2026, 4, 20, 12, 0);
        const words = (lang: UiLanguage) => ({ today: TABLES[lang].today, yesterday: TABLES[lang].yesterday, months: TABLES[lang].months.split(",") });
        expect(day_word(new Date(2026, 0, 5, 9, 30), now, words("ru"))).toBe("5 января");
        expect(day_word(new Date(2025, 7, 1), now, words("pl"))).toBe("1 sierpnia 2025");
        expect(day_word(new Date(2026, 2, 3), now, words("es"))).toBe("3 de marzo");
        expect(day_word(new Date(2026, 4, 19, 8, 5), now, words("de"), true)).toBe("gestern 08:05");
        expect(format_duration(125, { min: TABLES.ru.min, sec: TABLES.ru.sec })).toBe("2 мин");
        expect(format_duration(42, { min: TABLES.tr.min, sec: TABLES.tr.sec })).toBe("42 sn");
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
