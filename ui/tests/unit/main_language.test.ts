// The main window in the page's language: each screen drawn in German and Russian, the times of day,
// and the language chooser that stores "lang" and reloads.
import { afterEach, describe, expect, it, vi } from "vitest";
import { LANGUAGE_NAMES, UI_LANGUAGES, type StringKey, type UiLanguage } from "../../src/core/strings";
import { TABLES } from "../support/tables";
import { scripted } from "../support/fake_bridge";

afterEach(() => {
    localStorage.clear();
    document.body.replaceChildren();
    vi.resetModules();
});

// The page chooses its language once at load, so each case loads it afresh over a stored "lang".
async function fresh(lang: string, signed = true) {
    localStorage.clear();
    localStorage.setItem("lang", lang);
    if (signed) localStorage.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me", name: "Ana" } }));
    vi.resetModules();
    const mod = await import("../../src/main/page");
    const { bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
    });
    const root = document.createElement("div");
    document.body.append(root);
    const reload = vi.fn();
    const fetch = async () => new Response("{}", { status: 200 });
    const p = new mod.MainPage({ bridge, api_base: "http://svc", lang, ua: "test", fetch, root, reload });
    return { p, root, reload, mod };
}

async function drawn(): Promise<void> {
    for (let i = 0; i < 4; i++) await Promise.resolve();
}

type Screen = "signin" | "record" | "uploads" | "allday" | "dictation" | "ask" | "account";

// Each screen and texts it draws without anything recorded, asked or connected.
const SCREENS: [Screen, StringKey[]][] = [
    ["signin", ["signInTitle"]],
    ["record", ["recording", "nothingRecords", "startRecording", "tabUploads", "tabAccount"]],
    ["uploads", ["allUploaded", "uploadNow", "importSound"]],
    ["allday", ["allDayOff", "startAllDay"]],
    ["dictation", ["tickSetting", "furtherTriggers", "addTrigger"]],
    ["ask", ["askMivo", "newQuestion", "dictate"]],
    ["account", ["signOut", "checkUpdates", "reportAProblem", "language", "micPermission", "calendars", "noCalendar", "audioDevices"]],
];

describe.each<UiLanguage>(["de", "ru"])("the main window in %s", (lang) => {
    it.each(SCREENS)("the %s screen speaks the page's language", async (screen, keys) => {
        const { p, root } = await fresh(lang, screen !== "signin");
        p.ask.conversation = screen === "ask" ? "c-1" : p.ask.conversation;
        p.show(screen);
        await drawn();
        const text = root.textContent ?? "";
        for (const key of keys) {
            expect(text, key).toContain(TABLES[lang][key]);
            if (TABLES[lang][key] !== TABLES.en[key]) expect(text, key).not.toContain(TABLES.en[key]);
        }
    }, 20_000); // the first case loads the page's modules (with its icons) cold

    it("fills the placeholders of drawn texts and names the keys in the language's own way", async () => {
        const { p, root } = await fresh(lang);
        p.show("dictation");
        await drawn();
        const label = root.querySelector('[data-setting="trigger"]')?.parentElement?.textContent?.trim();
        expect(label).toBe(TABLES[lang].keyStartsDictation.replace("{key}", "Ctrl + Win"));
        p.show("account");
        await drawn();
        expect(root.textContent).toContain(TABLES[lang].signedInAs.replace("{name}", "Ana"));
    });
});

describe("times of day in the page's language", () => {
    // Each as the language writes it: a 12-hour clock without a leading zero in English and Greek,
    // a 24-hour one with it in German and Russian.
    it.each<[string, RegExp, RegExp]>([
        ["en", /^9:30\sAM$/, /^2:21\sPM$/],
        ["el", /^9:30\sπ\.μ\.$/, /^2:21\sμ\.μ\.$/],
        ["de", /^09:30$/, /^14:21$/],
        ["ru", /^09:30$/, /^14:21$/],
        ["bg", /^9:30/, /^14:21/],
    ])("%s", async (lang, morning, afternoon) => {
        const { mod } = await fresh(lang);
        expect(mod.time_text(new Date(2026, 0, 5, 9, 30))).toMatch(morning);
        expect(mod.time_text(new Date(2026, 0, 5, 14, 21))).toMatch(afternoon);
        expect(mod.time_text("not a time")).toBe("");
    });

    it("speaks Serbian in the script chosen and Brazilian Portuguese as Brazil writes it", async () => {
        const { mod } = await fresh("en");
        expect(mod.intl_locale("sr-latn")).toBe("sr-Latn");
        expect(mod.intl_locale("sr")).toBe("sr-Cyrl");
        expect(mod.intl_locale("pt-br")).toBe("pt-BR");
        expect(mod.intl_locale("de")).toBe("de");
    });
});

describe("the language chooser", () => {
    it("lists the 22 languages by their own names with the page's language chosen", async () => {
        const { p, root } = await fresh("de");
        p.show("account");
        await drawn();
        const select = root.querySelector<HTMLSelectElement>('select[data-setting="lang"]')!;
        expect([...select.options].map((o) => o.value)).toEqual([...UI_LANGUAGES]);
        expect([...select.options].map((o) => o.textContent)).toEqual(UI_LANGUAGES.map((l) => LANGUAGE_NAMES[l]));
        expect(select.value).toBe("de");
    });

    it("stores another language under \"lang\" and reloads; the same language or an unknown code does neither", async () => {
        const { p, root, reload } = await fresh("de");
        p.show("account");
        await drawn();
        const select = root.querySelector<HTMLSelectElement>('select[data-setting="lang"]')!;
        select.value = "de";
        select.dispatchEvent(new Event("change"));
        p.choose_language("xx");
        expect(reload).not.toHaveBeenCalled();
        expect(localStorage.getItem("lang")).toBe("de");
        select.value = "sr-latn";
        select.dispatchEvent(new Event("change"));
        expect(localStorage.getItem("lang")).toBe("sr-latn");
        expect(reload).toHaveBeenCalledTimes(1);
    });

    it("the reloaded page speaks the stored language", async () => {
        const first = await fresh("de");
        first.p.choose_language("ru");
        expect(first.reload).toHaveBeenCalledTimes(1);
        const stored = localStorage.getItem("lang")!;
        const { p, root } = await fresh(stored);
        p.show("account");
        await drawn();
        expect(root.querySelector<HTMLSelectElement>('select[data-setting="lang"]')!.value).toBe("ru");
        expect(root.textContent).toContain(TABLES.ru.signOut);
    });
});
