import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { load_table } from "../../src/core/strings";
import { tray_words_in } from "../../src/main/page_events";
import { scripted } from "../support/fake_bridge";

// The page fetches only its own language's table; these cases ask for others' words, so those load first.
beforeAll(async () => {
    for (const lang of ["de", "ru", "sr-latn"] as const) expect(await load_table(lang)).toBe(true);
});
beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
});
afterEach(() => {
    vi.useRealTimers();
    localStorage.clear();
    vi.resetModules();
});

// Loads the pages afresh, as the window does after a language is chosen (stored under "lang", then a
// reload), builds the main page in the language the core chose and starts it.
async function load_with(stored: string | null) {
    if (stored === null) localStorage.removeItem("lang");
    else localStorage.setItem("lang", stored);
    vi.resetModules();
    const core = await import("../../src/core");
    const { MainPage } = await import("../../src/main/page");
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
    });
    const fetch = async () => new Response("{}", { status: 200 });
    const p = new MainPage({ bridge, api_base: "http://svc", lang: core.lang, ua: "test", fetch, root: null });
    await p.start();
    await vi.advanceTimersByTimeAsync(10);
    return { lang: core.lang, words: transport.calls("tray_words").map((c) => c.args!.words) };
}

describe("the tray's words", () => {
    it("are the tray's own English words in English", () => {
        expect(tray_words_in("en")).toEqual({
            open: "Open Mivo",
            record: "New recording",
            stop: "Stop",
            updates: "Check for Updates…",
            report: "Report a Problem…",
            quit: "Quit",
            micStopped: "The microphone stopped delivering sound",
            soundStopped: "The computer's sound stopped being recorded",
        });
        // A code outside the tables reads as English.
        expect(tray_words_in("xx")).toEqual(tray_words_in("en"));
    });

    it.each<[string, Record<string, string>]>([
        ["de", { open: "Mivo öffnen", record: "Neue Aufnahme", stop: "Stoppen", updates: "Nach Updates suchen…", report: "Problem melden…", quit: "Beenden", micStopped: "Das Mikrofon liefert keinen Ton mehr", soundStopped: "Der Computerton wird nicht mehr aufgenommen" }],
        ["ru", { open: "Открыть Mivo", record: "Новая запись", stop: "Остановить", updates: "Проверить обновления…", report: "Сообщить о проблеме…", quit: "Выйти", micStopped: "Микрофон перестал передавать звук", soundStopped: "Звук компьютера перестал записываться" }],
        ["sr-latn", { open: "Otvori Mivo", record: "Novi snimak", stop: "Zaustavi", updates: "Proveri ažuriranja…", report: "Prijavi problem…", quit: "Izađi", micStopped: "Mikrofon je prestao da daje zvuk", soundStopped: "Zvuk računara se više ne snima" }],
    ])("in %s", (lang, words) => {
        expect(tray_words_in(lang)).toEqual(words);
    });

    it("are sent once at start in the page's language, and in the new language after it is chosen and the page reloads", async () => {
        const first = await load_with("de");
        expect(first.lang).toBe("de");
        expect(first.words).toEqual([tray_words_in("de")]);
        const again = await load_with("hu");
        expect(again.lang).toBe("hu");
        expect(again.words).toEqual([
            {
                open: "A Mivo megnyitása",
                record: "Új felvétel",
                stop: "Leállítás",
                updates: "Frissítések keresése…",
                report: "Probléma bejelentése…",
                quit: "Kilépés",
                micStopped: "A mikrofon már nem ad hangot",
                soundStopped: "A számítógép hangjának rögzítése leállt",
            },
        ]);
        // Nothing stored: the web view's preferred language (English here).
        const plain = await load_with(null);
        expect(plain.lang).toBe("en");
        expect(plain.words).toEqual([tray_words_in("en")]);
    });
});

describe("the call card's words", () => {
    it.each<[string, string]>([
        ["en", "Zoom call"],
        ["de", "Anruf in Zoom"],
        ["el", "Κλήση στο Zoom"],
    ])("in %s, the card that offers a call names it in the page's language", async (lang, title) => {
        localStorage.setItem("lang", lang);
        vi.resetModules();
        const { OfferPoller } = await import("../../src/main/offer_poller");
        const sent: [string, unknown][] = [];
        const answers: Record<string, unknown> = {
            "plugin:capture|list_sources": [{ id: "zoom-1", name: "Zoom", inCall: true, micOpen: true, meetingApp: true }],
            offer_state: { front: false, recording: false },
        };
        // Where a card may interrupt, as on macOS.
        const poller = new OfferPoller({
            invoke: (async (cmd: string, args?: Record<string, unknown>) => {
                sent.push([cmd, args]);
                return answers[cmd] ?? null;
            }) as never,
            surface: "macos",
            account: () => "me",
            report: () => undefined,
            changed: () => undefined,
        });
        await poller.poll();
        expect(sent.filter(([cmd]) => cmd === "show_call_card").map(([, args]) => args)).toEqual([{ id: "zoom-1", title, appName: "Zoom" }]);
    });
});
