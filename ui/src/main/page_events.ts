// What the main page listens to, taken up at start-up in this order: the bridge's close, the tray, the
// upload progress, the offers' cards, the early events (each one's held payloads taken after its
// listener), dictation and the conversation's keys, the pill's acts, the addresses no browser could
// open, and the window's own events (failures, Escape, storage, visibility). Each event turns into
// one of the page's acts; the screens themselves are page.ts's.
import { remove, write } from "../core/storage";
import { is_ui_language, text_in, type StringKey, type UiLanguage } from "../core/strings";
import { OPEN_FAILED, type OpenFailed } from "../core/opener_hook";
import { set_muted } from "../prefs/settings";
import { drop_unkept, take_final, take_said, warm_history } from "./dictation_history";
import { record_link } from "./links";
import type { PageHost } from "./page_host";
import { quit_refused } from "./page_quit";
import * as session_acts from "./page_session";
import { load_session } from "./session";
import { count_text, time_text } from "./view/format";

/// The early events the page takes, in this order.
export const EARLY_EVENTS = [
    "mivo://opened",
    "mivo://second-copy",
    "mivo://ask",
    "mivo://notify",
    "mivo://offer",
    "mivo://check-updates",
    "mivo://update",
    "mivo://install-update",
] as const;

/// The tray menu's words in a language (a code outside the tables reads as English), with the lines
/// it shows while a half of the open recording stopped delivering.
export function tray_words_in(lang: string): { open: string; record: string; stop: string; updates: string; report: string; quit: string; micStopped: string; soundStopped: string } {
    const code: UiLanguage = is_ui_language(lang) ? lang : "en";
    const t = (key: StringKey): string => text_in(code, key);
    return { open: t("openMivo"), record: t("newRecording"), stop: t("stop"), updates: t("checkForUpdates"), report: t("reportProblem"), quit: t("quit"), micStopped: t("micStopped"), soundStopped: t("soundStopped") };
}

/// Start-up's wiring, before the first landing: the tray words once, the listeners, the early
/// events, and the first readings that go with them. `went_away` is told when the bridge closes.
export function wire_events(page: PageHost, went_away: (why: string) => void): void {
    const bridge = page.env.bridge;
    bridge.on_close(went_away);
    remove("mivo.desktop.source");
    page.queue.wake_terminal();
    page.invoke("tray_words", { words: tray_words_in(page.env.lang) }).catch((e) => page.report("tray_words", e));
    bridge.listen<string>("mivo://tray", (e) => void on_tray(page, e.payload));
    bridge.listen("mivo://upload-reach", (e) => page.queue.reach(e.payload));
    page.offers.start();
    bridge.listen<{ id?: string; app?: string; action?: string }>("mivo://card", (e) => void on_card(page, e.payload));
    const handlers: Record<string, (payload: unknown) => void> = {
        "mivo://opened": (p) => void on_link(page, p),
        "mivo://second-copy": () => undefined,
        "mivo://ask": (p) => void page.open_ask(typeof p === "string" ? p : null),
        "mivo://notify": (p) => void (typeof p === "string" ? page.take_offer(p) : page.open_recording()),
        "mivo://offer": () => void page.open_recording(),
        "mivo://check-updates": () => void page.updates.menu_check(),
        "mivo://update": () => void page.updates.menu_check(true),
        "mivo://install-update": (p) => void page.updates.install(typeof p === "string" ? p : "press"),
    };
    for (const name of EARLY_EVENTS) {
        bridge.listen(name, (e) => handlers[name]!(e.payload));
        page.invoke<unknown[]>("early_take", { event: name })
            .then((held) => {
                for (const p of Array.isArray(held) ? held : []) handlers[name]!(p);
            })
            .catch((e) => page.report(name === "mivo://opened" ? "link_held" : "early_take", e));
    }
    page.updates.schedule();
    page.dictation.wire((event, handler) => bridge.listen(event, (e) => handler(e.payload)));
    bridge.listen("dictate-final", (e) => take_final(page, e.payload));
    bridge.listen("dictation-said", (e) => take_said(page, e.payload));
    bridge.listen("dictation-unkept", (e) => drop_unkept(page, e.payload));
    // The newest window is asked for as soon as the page has started: the program folds its journal
    // for the first reading, and a press of the tab in the page's first second then finds it done.
    warm_history(page, 0);
    // The language's number and clock formats are made once the page has started, not when the
    // Dictation tab is first pressed (making each costs tens of milliseconds).
    setTimeout(() => {
        count_text(0);
        time_text(Date.now());
    }, 0);
    bridge.listen("hey-mivo-key", () => page.conversation.key(false));
    bridge.listen("hey-mivo-release", () => page.conversation.key(true));
    bridge.listen<{ act?: unknown }>("mivo://pill-act", (e) => void on_pill_act(page, e.payload));
    // No browser could be opened for the flow that waits: its address, to open or copy by hand.
    bridge.listen("mivo://sign-in-address", (e) => page.sign_in_address.take(e.payload));
    bridge.listen("mivo://link-address", (e) => {
        if (page.account_busy) page.link_address.take(e.payload);
    });
    void page.refresh_profile();
    void page.check_min_build();
    // A link the opener could not open tells it from inside the page.
    page.env.root?.addEventListener(OPEN_FAILED, (e) => session_acts.link_not_opened(page, (e as CustomEvent<OpenFailed>).detail));
    if (typeof window !== "undefined") {
        window.addEventListener("error", (e) => page.report("crash", e.error ?? e.message, {}, false));
        // Escape closes the report dialog wherever the focus is.
        window.addEventListener("keydown", (e) => {
            if (e.key !== "Escape" || !page.problem.open) return;
            page.problem.open = false;
            page.draw();
        });
        window.addEventListener("unhandledrejection", (e) => page.report("crash", e.reason, {}, false));
        window.addEventListener("pagehide", () => page.usage.flush_now());
    }
    if (typeof window !== "undefined")
        window.addEventListener("storage", (e) => {
            if (e.key && /^mivo\.(dictation\.|desktop\.dictate\.)/.test(e.key)) {
                page.dictation.settings_changed();
                page.draw();
            }
        });
    if (typeof document !== "undefined")
        document.addEventListener("visibilitychange", () => {
            if (document.visibilityState === "hidden") page.usage.flush_now();
            if (document.visibilityState !== "visible") return;
            void page.check_min_build();
            void page.queue.pass();
            page.live.nudge();
        });
}

/// A press on an offer's card in the pill's window.
async function on_card(page: PageHost, p: { id?: string; app?: string; action?: string } | null): Promise<void> {
    if (!p || typeof p.id !== "string" || !load_session()) return;
    if (p.action === "record") await page.take_offer(p.id);
    else if (p.action === "dismiss") page.offers.settle(p.id, false);
    else if (p.action === "mute") {
        if (p.app && !set_muted(p.id, p.app, true)) page.report("settings_store", "the muted application could not be stored");
        page.offers.settle(p.id, false);
    } else if (p.action === "settings") {
        await page.invoke("show_window").catch((e) => page.report("show_window", e));
        page.show("account");
    }
}

/// What the pill did: the conversation's and the tip's acts, the styles asked for, the Dictation
/// screen opened, anything else counted.
async function on_pill_act(page: PageHost, p: { act?: unknown } | null): Promise<void> {
    const act = typeof p?.act === "string" ? p.act : "";
    if (act === "hey_end" || act === "hey_yes" || act === "hey_no") page.conversation.pill_act(act);
    else if (act === "tip_shown" || act === "tip_gone") page.dictation.tip.pill_act(act, (p as { why?: unknown }).why);
    else if (act === "style") await page.dictation.send_styles();
    else if (act === "styles_edit" || act === "dictations") {
        await page.invoke("pill_open").catch((e) => page.report("pill_open", e));
        await page.load_history();
        page.show("dictation");
    } else if (act === "restart_failed") page.report("restart_failed", (p as { why?: unknown }).why ?? "request_restart refused");
    else if (act) page.usage.capture("pill_act", { act, lang: (p as { lang?: unknown }).lang ?? null, mic: (p as { mic?: unknown }).mic ?? null });
}

async function on_tray(page: PageHost, word: unknown): Promise<void> {
    if (word === "record") await page.open_recording();
    else if (word === "quit-while-recording") await quit_refused(page);
    else if (word === "report") {
        await page.invoke("show_window").catch((e) => page.report("report_show", e));
        page.open_problem();
    }
}

/// A recording link: signed out, its name waits for the sign-in; else the recording opens with it.
async function on_link(page: PageHost, payload: unknown): Promise<void> {
    if (typeof payload !== "string") return;
    const link = record_link(payload);
    if (!link) return;
    if (!load_session()) {
        if (link.name) write("mivo.start-parked", JSON.stringify({ name: link.name, at: Date.now() }));
        page.show("signin");
        return;
    }
    page.link_title = link.name ? { name: link.name, at: Date.now() } : null;
    await page.open_recording();
}
