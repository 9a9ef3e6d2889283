// The main window's screens as a person sees them, in Chromium over the page-only harness: each screen
// with realistic content at the window's size (1100 × 720) at 100 % and 150 % zoom, and at 360 pixels
// wide. No screen scrolls sideways, every control is reached with Tab, and a picture of each screen is
// kept under test-artefacts/screens/ (not in the repository) for a person to look at.
// Long on purpose: one browser and one page server for every screen; split, each file would launch
// Chromium again. Each case is a test of its own, in a browser context of its own, in each language it
// is seen in: the first to fail hides none of the others.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, CDPSession, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTEFACTS, have_chromium, launch, serve_dist, WINDOWS_UA, type Launched } from "./chromium";
import { Harness, history_answer, type Answer } from "./harness";
import { TABLES } from "../support/tables";
import type { UiLanguage } from "../../src/core/strings";

const SERVICE = "http://service.test";
const SHOTS = join(ARTEFACTS, "screens");
const NOW = Date.now();
const HOUR = 3_600_000;

let launched: Launched | undefined;
let close_server: (() => void) | undefined;
let base = "";

beforeAll(async () => {
    if (!have_chromium()) return;
    mkdirSync(SHOTS, { recursive: true });
    launched = await launch();
    const s = await serve_dist();
    close_server = () => s.server.close();
    base = `http://127.0.0.1:${s.port}`;
});

afterAll(async () => {
    await launched?.close();
    close_server?.();
});

const row = (id: string, title: string | null, started: number, sec: number, extra: Record<string, unknown> = {}) => ({
    recordingId: id,
    capture: { audio: `/data/recordings/${id}.ogg`, fileDurationSec: sec, wallClockSec: sec, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/ogg", interruptions: 0, restartAttempts: 0, client: { bytes: Math.round(sec * 6000) } },
    at: started + sec * 1000,
    attempts: 0,
    startedAt: new Date(started).toISOString(),
    user: "u1",
    ...(title ? { title } : {}),
    ...extra,
});

const QUEUE = [
    row("5f0c8a4e-2b7d-4c1e-9a3f-1d2e3f4a5b6c", "Weekly planning", NOW - 3 * HOUR, 2712),
    row("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", null, NOW - 26 * HOUR, 1475, { attempts: 2, lastError: "upload failed: HTTP 503 the service is busy, try again in a minute" }),
    row("9b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e", "Customer call — Acme", NOW - 50 * HOUR, 3920, { terminal: true, lastError: "upload rejected: HTTP 403 this account may not upload recordings" }),
];

const RECORDING = {
    recording: true,
    meetingId: "m-1",
    writtenSec: 754,
    elapsedSec: 760,
    level: 0.42,
    micLevel: 0.2,
    path: "/data/recordings/m-1.ogg",
    sources: { mic: true, sys: true, micLive: true, sysLive: true, micEverHeard: true, sysEverHeard: true },
    devices: { mic: "Jabra Evolve2 65", output: "Speakers (Realtek High Definition Audio)", micUid: "mic-a" },
};

const DEVICES = { inputs: [{ uid: "mic-a", name: "Jabra Evolve2 65" }, { uid: "mic-b", name: "Laptop microphone array" }], outputs: [{ uid: "out-1", name: "Speakers (Realtek High Definition Audio)" }], defaultInput: "mic-a", defaultOutput: "out-1" };

function answers(recording: boolean): Record<string, Answer> {
    return {
        "plugin:capture|capture_status": { ok: recording ? RECORDING : { recording: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|all_day_status": {
            ok: recording
                ? { running: false }
                : { running: true, startedAt: NOW - 5 * HOUR, closed: [{ id: "d-1", path: "/data/allday/d-1.ogg", startedAt: NOW - 4 * HOUR, fileDurationSec: 2280, wallClockSec: 2300 }, { id: "d-2", path: "/data/allday/d-2.ogg", startedAt: NOW - 2 * HOUR, fileDurationSec: 1310, wallClockSec: 1320 }] },
        },
        "plugin:capture|all_day_live": { ok: { running: true, level: 0.35, writtenSec: 17_412 } },
        "plugin:capture|list_devices": { ok: DEVICES },
        "plugin:capture|mic_levels": { ok: { levels: { "mic-b": 0.08 }, refused: {}, shut: 0 } },
        offer_state: { ok: { front: true, recording } },
        upload_recording: "hold",
        // A day's stop can take tens of seconds.
        "plugin:capture|stop_all_day": "hold",
        dictate_arm: { ok: true },
        dictate_mics: { ok: { devices: ["Jabra Evolve2 65", "Laptop microphone array"], default: "Jabra Evolve2 65" } },
        dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } },
        dictation_history: history_answer([
            { id: "h-3", at: new Date(NOW - 20 * 60_000).toISOString(), text: "Let's move the launch review to Thursday at ten and invite the whole design team.", heard: "lets move the launch review to thursday at 10 and invite the whole design team", audio: "h-3.ogg" },
            { id: "h-2", at: new Date(NOW - 2 * HOUR).toISOString(), text: "Thanks, Marta — I will send the numbers tonight.", heard: "Thanks, Marta — I will send the numbers tonight.", audio: "h-2.ogg" },
            { id: "h-1", at: new Date(NOW - 27 * HOUR).toISOString(), text: "Remind me to book the room in Zadar.", heard: "remind me to book the room in Sadar", audio: null },
        ]),
        permissions_mic_switch: { ok: null },
    };
}

function service(path: string): unknown {
    if (path === "/v1/me") return { user: { id: "u1", name: "Ana Kovač" }, dictation: true };
    if (path.startsWith("/v1/dictations")) return { dictations: [], next: null };
    if (path === "/v1/accounts") return { accounts: [{ id: "u1", name: "Ana Kovač" }, { id: "u2", name: "Acme d.o.o." }] };
    if (path === "/v1/calendars") return { calendars: [{ id: "cal-1", provider: "Google", email: "ana@acme.example" }] };
    if (path.startsWith("/v1/ask")) return { conversations: [{ id: "c-1", title: "What did we decide about pricing?" }, { id: "c-2", title: "Who owns the Zadar trip?" }] };
    if (path === "/v1/me/dictation/settings") return { defaultStyle: "plain", styles: [{ id: "plain", name: "Plain", builtIn: true }] };
    return {};
}

const SESSION = JSON.stringify({ token: "t1", user: { id: "u1", name: "Ana Kovač" } });
const STORED = {
    "mivo.session": SESSION,
    "mivo.pending": JSON.stringify(QUEUE),
    "mivo.desktop.dictate.mouse": JSON.stringify({ fn: true, mice: [4], shortcuts: ["right-alt"] }),
};

async function open(context: BrowserContext, recording: boolean, signed = true, more: Record<string, string> = {}): Promise<Harness> {
    // The recording's page starts with nothing else to upload, so that its own upload goes at once.
    const stored = { ...(!signed ? {} : recording ? { ...STORED, "mivo.pending": "[]" } : STORED), ...more };
    return Harness.open(context, `${base}/index.html`, { ...answers(recording), ...(recording ? { "plugin:capture|stop_capture": "hold" as const } : {}) }, stored, async (page: Page) => {
        await page.addInitScript((svc) => ((window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc), SERVICE);
        // The pages of one context share their storage: an earlier page's upload pass left its lock.
        await page.addInitScript(() => localStorage.removeItem("mivo.lock.upload"));
        if (!signed) await page.addInitScript(() => localStorage.removeItem("mivo.session"));
        await page.route(`${SERVICE}/**`, async (route: Route) => {
            const body = service(new URL(route.request().url()).pathname);
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body), headers: { "access-control-allow-origin": "*" } });
        });
    });
}

/// The main page with the given answers and stored values, its service answered as above.
async function open_with(context: BrowserContext, answers: Record<string, Answer>, stored: Record<string, string>, signed: boolean): Promise<Harness> {
    return Harness.open(context, `${base}/index.html`, answers, stored, async (page: Page) => {
        await page.addInitScript((svc) => ((window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc), SERVICE);
        await page.addInitScript(() => localStorage.removeItem("mivo.lock.upload"));
        if (!signed) await page.addInitScript(() => localStorage.removeItem("mivo.session"));
        await page.route(`${SERVICE}/**`, async (route: Route) => {
            const body = service(new URL(route.request().url()).pathname);
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body), headers: { "access-control-allow-origin": "*" } });
        });
    });
}

/// Each kind of sign-in failure as the program and the service stand-in give it.
const SIGN_IN_FAILURES: readonly [string, string][] = [
    ["no-code", "no-auth-code|the sign-in returned no authorization code"],
    ["denied", "access_denied|The user denied access"],
    ["expired", "invalid_grant|The code has expired"],
    ["server", "<html><body>Internal Server Error</body></html>"],
    ["offline", "could not reach the server: no answer: the service closed the connection without an answer"],
    ["no-identity", "no-identity|signed in, but the server would not say who: 503"],
    ["join-first", "join_required|join your team first"],
    ["timed-out", "signing in timed out — try again"],
    // The OAuth errors the person cannot mend by trying again, the token request's own trouble by its
    // status (a body or none), the account refused with the new sign-in, and words of the service.
    ["client-refused", "unauthorized_client|unauthorized_client"],
    ["token-503", "token-refused|503 Service Unavailable"],
    ["token-502-empty", "token-refused|502"],
    ["identity-401", "no-identity|signed in, but the server would not say who: 401"],
    ["service-said", "account_locked|The account is locked"],
];

/// A sign-in address as long as the program's (about 400 characters).
const LONG_ADDRESS = `https://service.test/oauth/authorize?client_id=mivo-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A53170%2Fcallback&response_type=code&code_challenge=${"Q".repeat(43)}&code_challenge_method=S256&state=${"s".repeat(22)}&provider=google&${"x".repeat(160)}`;

/// A recording of four written seconds whose meeting's sound is heard: the button still cancels.
const YOUNG_RECORDING = { ...RECORDING, writtenSec: 4, elapsedSec: 4, level: 0.5, micLevel: 0.2, sources: { ...RECORDING.sources, sysHeardSec: 3.9 } };

/// What the program says of a full disk: the recording's write line, the day's fault, the journal's failure.
const DISK_FULL = "the disk was full: writing the recording failed 18 time(s) (No space left on device)";
const PIECE_WAITS = "the disk is full: piece 0 waits in memory until there is room (No space left on device)";
const JOURNAL_UNWRITTEN = "the journal could not be written: could not write the temporary file /data/recordings/allday/day.json.tmp: No space left on device";

const OFFLINE_ERROR = "upload failed: could not connect: the service could not be reached (after 3 attempts)";
const OFFLINE_ROW = row("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "Design review", NOW - 2 * HOUR, 1830, { attempts: 3, lastError: OFFLINE_ERROR });

/// A recording whose meeting the service would not make, and one that waits its turn.
const UNMADE_ROW = row("4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a", "Budget review", NOW - 3 * HOUR, 1210, { attempts: 1, unmade: true, terminal: true, lastError: "meeting not made: HTTP 400 the meeting was refused" });
const WAITING_ROW = row("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", "Team sync", NOW - HOUR, 905, { attempts: 0 });

interface Seen {
    scroll: { width: number; client: number };
}

/// The window's pictures: of each screen at 100 % and 150 % of the window (1100 × 720) and at 360
/// pixels wide.
/// Waits for the page to settle, checks that it does not scroll sideways and keeps its picture (of the
/// whole page, or of the window for a dialog over it) at the size and pixel ratio the page is shown at
/// (a PNG compressed for speed: the same pixels in a larger file).
async function shot(page: Page, cdp: CDPSession, name: string, whole = true): Promise<Seen> {
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    const m = await page.evaluate(() => ({ width: document.documentElement.scrollWidth, client: document.documentElement.clientWidth, height: document.documentElement.scrollHeight, inner: innerHeight }));
    const png = (await cdp.send("Page.captureScreenshot", { format: "png", optimizeForSpeed: true, captureBeyondViewport: whole, clip: { x: 0, y: 0, width: m.client, height: whole ? Math.max(m.height, m.inner) : m.inner, scale: 1 } })) as { data: string };
    writeFileSync(join(SHOTS, `${name}.png`), Buffer.from(png.data, "base64"));
    return { scroll: { width: m.width, client: m.client } };
}

/// Labels and names that are cut (their text wider than their box) as the page stands.
async function cut_texts(page: Page): Promise<string[]> {
    return page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>(".tab .label, .device-name, .mic-name, .half-name")]
            .filter((e) => e.getClientRects().length > 0 && (e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > (e.closest(".tab, .half, li") ?? document.body).getBoundingClientRect().right + 1))
            .map((e) => e.textContent ?? ""),
    );
}

async function tab(page: Page, screen: string, ready: string): Promise<void> {
    await page.click(`nav [data-screen="${screen}"]`);
    await page.waitForSelector(ready);
}

/// Every control the screen shows, and those that Tab reaches from the top of the page.
async function keyboard_reach(page: Page): Promise<{ controls: string[]; missed: string[] }> {
    type Reach = { __reach: HTMLElement[]; __reached: Set<number>; __watching?: boolean };
    const controls = await page.evaluate(() => {
        const w = window as unknown as Reach;
        const all = [...document.querySelectorAll<HTMLElement>("#app button, #app input, #app select, #app textarea, #app a[href]")];
        // A group of radio buttons is one stop for Tab (its checked one; the arrow keys move within).
        const grouped = (e: HTMLElement) => e instanceof HTMLInputElement && e.type === "radio" && !e.checked && !!document.querySelector(`input[type=radio][name="${e.name}"]:checked`);
        const shown = all.filter((e) => !(e as HTMLButtonElement).disabled && e.getClientRects().length > 0 && !e.closest("[inert]") && !grouped(e));
        // Kept by identity: the page's next draw would take away any attribute set here.
        w.__reach = shown;
        w.__reached = new Set();
        if (!w.__watching) document.addEventListener("focusin", (e) => w.__reached.add(w.__reach.indexOf(e.target as HTMLElement)));
        w.__watching = true;
        (document.activeElement as HTMLElement | null)?.blur();
        return shown.map((e) => `${e.tagName.toLowerCase()}${e.getAttribute("data-act") ? `[${e.getAttribute("data-act")}]` : e.getAttribute("data-screen") ? `[${e.getAttribute("data-screen")}]` : ""}`);
    });
    for (let i = 0; i < controls.length + 4; i++) await page.keyboard.press("Tab");
    const reached = new Set(await page.evaluate(() => [...(window as unknown as Reach).__reached]));
    return { controls, missed: controls.filter((_, i) => !reached.has(i)) };
}

const SIZES = [
    { name: "100", width: 1100, height: 720, scale: 1 },
    { name: "150", width: 733, height: 480, scale: 1.5 },
    { name: "360", width: 360, height: 640, scale: 1 },
] as const;

type Size = { readonly name: string; readonly width: number; readonly height: number; readonly scale: number };
type LookOptions = { whole?: boolean; sizes?: readonly Size[]; reach?: boolean };
/// What a case has at hand: its browser context, its language and that language's words, and `look`,
/// which takes the page's pictures at each size and notes what scrolled sideways and what was cut.
type Scene = {
    context: BrowserContext;
    lang: UiLanguage;
    words: (typeof TABLES)[UiLanguage];
    look: (page: Page, name: string, options?: LookOptions) => Promise<void>;
};
type Case = readonly [name: string, run: (scene: Scene) => Promise<void>];
type Checks = {
    /// The pictures' names carry the language.
    named?: boolean;
    /// No tab label, device or microphone name is cut at any size.
    cut?: boolean;
    /// Tab reaches every control of each screen looked at (unless a look says `reach: false`).
    reach?: boolean;
    /// Before each look: what the page shows holds none of the program's own texts.
    before?: (page: Page, name: string) => Promise<void>;
};

/// Runs one case in a browser context of its own, then checks what its looks saw: nothing scrolled
/// sideways, and what `checks` asks for besides.
async function in_scene(lang: UiLanguage, run: (scene: Scene) => Promise<void>, checks: Checks): Promise<void> {
    const context = await launched!.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 1100, height: 720 } });
    const sideways: string[] = [];
    const cut: string[] = [];
    const missed: Record<string, string[]> = {};
    /// The screen as it stands, at each size in turn (the page's zoom is its size in CSS pixels and its
    /// pixel ratio), then back at 100 % where Tab must reach each of its controls.
    const look = async (page: Page, name: string, options: LookOptions = {}) => {
        const named = checks.named === false ? name : `${name}-${lang}`;
        await checks.before?.(page, named);
        const cdp = await context.newCDPSession(page);
        for (const size of options.sizes ?? SIZES) {
            await cdp.send("Emulation.setDeviceMetricsOverride", { width: size.width, height: size.height, deviceScaleFactor: size.scale, mobile: false });
            const seen = await shot(page, cdp, `${named}-${size.name}`, options.whole ?? true);
            if (seen.scroll.width > seen.scroll.client) sideways.push(`${named} at ${size.name}: ${seen.scroll.width} > ${seen.scroll.client}`);
            if (checks.cut) for (const text of await cut_texts(page)) cut.push(`${named} at ${size.name}: ${text}`);
        }
        await cdp.send("Emulation.clearDeviceMetricsOverride");
        await cdp.detach();
        if (!checks.reach || options.reach === false) return;
        const r = await keyboard_reach(page);
        expect(r.controls.length, named).toBeGreaterThan(0);
        if (r.missed.length) missed[named] = r.missed;
    };
    try {
        await run({ context, lang, words: TABLES[lang], look });
    } finally {
        await context.close();
    }
    expect(sideways).toEqual([]);
    // Tab labels and device names are read in full at every size, German included.
    expect(cut).toEqual([]);
    expect(missed).toEqual({});
}

/// The screens that must fit at each size and that Tab must reach through, as a person goes through them.
const REACHED: readonly Case[] = [
    ["a recording, its devices, its stop and its upload", async ({ context, look }) => {
        // A running recording, with the device menu open.
        const rec = await open(context, true);
        await rec.page.waitForSelector('.badge.state[data-state="recording"]');
        await rec.page.waitForSelector(".levels meter");
        await look(rec.page, "record");
        // Opening the device menu moves none of the controls: the device button stays (it closes the menu).
        const controls = () => rec.page.$$eval(".rec-card .controls .btn", (bs) => bs.map((b) => `${b.getAttribute("data-act")} ${JSON.stringify(b.getBoundingClientRect())}`));
        const before = await controls();
        await rec.page.click('[data-act="devices"]');
        await rec.page.waitForSelector(".device-menu select");
        expect(await controls()).toEqual(before);
        expect(await rec.page.getAttribute('[data-act="devices"]', "aria-expanded")).toBe("true");
        await look(rec.page, "record-devices");
        // The stop while it lasts, then the recording's upload.
        await rec.page.click('[data-act="stop"]');
        await rec.page.waitForSelector(".rec-card .working");
        await look(rec.page, "record-stopping", { reach: false });
        const stop = await rec.until(() => rec.calls("plugin:capture|stop_capture")[0], "the stop");
        await rec.deliver({ id: stop.id, ok: { path: "/data/recordings/m-1.ogg", fileDurationSec: 754, wallClockSec: 760, bytes: 4_524_000, mime: "audio/ogg" } });
        await rec.until(() => rec.calls("upload_recording").length > 0, "the recording's upload");
        await rec.fire("mivo://upload-reach", { recordingId: "m-1", sent: 1_900_000, total: 4_524_000 });
        await rec.page.waitForSelector('.upload-line[data-upload="sending"] .bar');
        await look(rec.page, "record-uploading");
        await rec.page.close();
    }],
    ["the day and every screen around it, the report, the day's stop and the program gone", async ({ context, look }) => {
        // The day runs; uploads, dictation, ask and account around it.
        const day = await open(context, false);
        await day.page.waitForSelector('.state[data-state="running"]');
        await day.until(() => day.calls("upload_recording").length > 0, "the upload");
        const sending = day.calls("upload_recording")[0]!.args!.req as { recordingId: string };
        await day.fire("mivo://upload-reach", { recordingId: sending.recordingId, sent: 6_800_000, total: 16_300_000 });
        await day.page.waitForFunction(() => (document.querySelector(".day-card .clock")?.textContent ?? "") !== "0:00");
        await look(day.page, "allday");
        await tab(day.page, "uploads", ".queue li .bar");
        await look(day.page, "uploads");
        await tab(day.page, "dictation", '.history li[data-id="h-3"]');
        await day.page.waitForSelector('input[data-setting="mic"][value="Laptop microphone array"]', { state: "attached" });
        await look(day.page, "dictation");
        await tab(day.page, "ask", ".asks li");
        await look(day.page, "ask");
        await tab(day.page, "account", ".calendars li");
        await day.page.waitForSelector('select[data-device="mic"]');
        // Text-style buttons read in the text's own colour, not the dim one of what cannot be pressed.
        const colours = await day.page.evaluate(() => ({
            text: getComputedStyle(document.body).color,
            dim: getComputedStyle(document.querySelector(".meta, .dim") ?? document.body).color,
            quiet: ["sign-out", "mic-open"].map((a) => getComputedStyle(document.querySelector(`[data-act="${a}"]`)!).color),
        }));
        expect(colours.quiet).toEqual([colours.text, colours.text]);
        expect(colours.dim).not.toBe(colours.text);
        await look(day.page, "account");
        await day.page.click('[data-act="problem"]');
        await day.page.waitForSelector('.problem [data-shot="ready"]');
        // The dialog opens in view, with the focus in its note.
        const dialog = await day.page.evaluate(() => {
            const r = document.querySelector(".problem")!.getBoundingClientRect();
            return { top: r.top, bottom: r.bottom, height: innerHeight, focused: document.activeElement?.classList.contains("problem-note") ?? false };
        });
        expect(dialog.focused).toBe(true);
        expect(dialog.top).toBeGreaterThanOrEqual(0);
        expect(dialog.bottom).toBeLessThanOrEqual(dialog.height);
        await look(day.page, "report", { whole: false });
        await day.page.keyboard.press("Escape");
        await day.page.waitForSelector(".problem", { state: "detached" });
        // The day's stop while it lasts.
        await tab(day.page, "allday", '.day-card [data-act="allday-stop"]');
        await day.page.click('[data-act="allday-stop"]');
        await day.page.waitForSelector('.day-card .state[data-state="stopping"]');
        expect(await day.page.getAttribute('[data-act="allday-stop"]', "aria-disabled")).toBe("true");
        expect(await day.page.textContent('.day-card .state[data-state="stopping"]')).toBe("Stopping…");
        await look(day.page, "allday-stopping", { reach: false });
        // The program gone.
        await day.page.evaluate(() => (window as unknown as { __mivo_page: { went_away(why: string): void } }).__mivo_page.went_away("the bridge to the program closed"));
        await day.page.waitForSelector(".lone.gone");
        await look(day.page, "gone", { reach: false });
        await day.page.close();
    }],
    ["the sign-in", async ({ context, look }) => {
        const out = await open(context, false, false);
        await out.page.waitForSelector('[data-provider="google"]');
        await look(out.page, "signin");
        await out.page.close();
    }],
];

/// Sign-in waiting and the address to open by hand (also for a link), a young, paused and elsewhere-stopped
/// recording, a start on a full disk and a refused pause, what a full disk lost, an import without a display,
/// uploads waiting on another window beside a meeting not made, an upload out of reach, a day on a full
/// disk, the day stopping and ended with its faults and meetings.
const WAITS_AND_FAILURES: readonly Case[] = [
    ["signin-waiting", async ({ context, lang, look }) => {
        const sign: Record<string, Answer> = { ...answers(false), sign_in: "hold" };
        const out = await open_with(context, sign, { lang }, false);
        await out.page.waitForSelector('[data-provider="google"]');
        await out.page.click('[data-provider="google"]');
        await out.page.waitForSelector('.signin-waiting[data-waiting="google"]');
        await look(out.page, "signin-waiting");
        await out.page.close();
    }],
    ["signin-link", async ({ context, lang, look }) => {
        const sign: Record<string, Answer> = { ...answers(false), sign_in: "hold" };
        const out = await open_with(context, sign, { lang }, false);
        await out.page.waitForSelector('[data-provider="google"]');
        await out.page.click('[data-provider="google"]');
        await out.page.waitForSelector('.signin-waiting[data-waiting="google"]');
        // No browser could be opened: a short link to the sign-in page and a way to copy it;
        // a copy the clipboard refused shows the whole address, selected, to copy by hand.
        await out.fire("mivo://sign-in-address", LONG_ADDRESS);
        await out.page.waitForSelector(".signin-link a[data-act='signin-open']");
        expect(await out.page.getAttribute(".signin-link a", "href")).toBe(LONG_ADDRESS);
        expect((await out.page.textContent(".signin-link a"))!.length).toBeLessThan(40);
        await look(out.page, "signin-link");
        // In the program's web view the link goes to the opener; when that fails too, the box
        // says so and shows the whole address, selected.
        await out.page.$eval(".signin-link a", (a) => a.dispatchEvent(new CustomEvent("mivo-open-failed", { bubbles: true, detail: { url: (a as HTMLAnchorElement).href, reason: "xdg-open could not open the link (status 4)" } })));
        await out.page.waitForSelector(".signin-link[data-open='failed'] input.signin-address");
        expect(await out.page.evaluate(() => document.activeElement?.classList.contains("signin-address"))).toBe(true);
        await look(out.page, "signin-link-open-failed");
        await out.page.evaluate(() => {
            Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("refused")) } });
            document.execCommand = () => false;
        });
        await out.page.click("[data-act='signin-copy']");
        await out.page.waitForSelector(".signin-link input.signin-address");
        expect(await out.page.inputValue(".signin-link input.signin-address")).toBe(LONG_ADDRESS);
        expect(await out.page.$(".signin-waiting")).not.toBeNull();
        await look(out.page, "signin-link-copy-failed");
        await out.page.close();
    }],
    ["account-link", async ({ context, lang, look }) => {
        // The same for a link of another way to sign in, on the account screen.
        const linking = await open_with(context, { ...answers(true), link_authorize: "hold" }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await tab(linking.page, "account", '[data-act="link"][data-provider="google"]');
        await linking.page.click('[data-act="link"][data-provider="google"]');
        await linking.until(() => linking.calls("link_authorize")[0], "the link");
        await linking.fire("mivo://link-address", LONG_ADDRESS);
        await linking.page.waitForSelector(".account-link a[data-act='account-open']");
        expect((await linking.page.textContent(".account-link a"))!.length).toBeLessThan(40);
        await linking.page.$eval(".account-link", (box) => box.scrollIntoView({ block: "center" }));
        await look(linking.page, "account-link");
        await linking.page.close();
    }],
    ["record-cancel", async ({ context, lang, look }) => {
        // A recording under ten written seconds: its button cancels and says what a press does;
        // the meeting's half says whether it is heard. Then paused, then stopped on another page.
        const young: Record<string, Answer> = { ...answers(true), "plugin:capture|capture_status": { ok: YOUNG_RECORDING } };
        const rec = await open_with(context, young, { ...STORED, "mivo.pending": "[]", lang }, true);
        await rec.page.waitForSelector(".cancel-hint");
        await rec.page.waitForSelector('.half-sys .heard-level[data-heard="yes"]');
        await look(rec.page, "record-cancel");
        young["plugin:capture|capture_status"] = { ok: { ...YOUNG_RECORDING, paused: true } };
        await rec.page.click('[data-act="pause"]');
        await rec.page.waitForSelector('.badge.state[data-state="paused"]');
        await rec.page.waitForSelector('.half-sys .heard-level[data-heard="no"]');
        expect(Number(await rec.page.getAttribute("meter.level-mic", "value"))).toBe(0);
        await look(rec.page, "record-paused");
        young["plugin:capture|capture_status"] = { ok: { recording: false } };
        await rec.page.waitForSelector(".ended-note");
        await look(rec.page, "record-ended");
        await rec.page.close();
    }],
    ["record-start-disk-full", async ({ context, lang, look }) => {
        // A start on a disk that is full already, then a pause the program refused: the page's
        // sentence, never the program's text.
        const refused: Record<string, Answer> = {
            ...answers(true),
            "plugin:capture|capture_status": { ok: { recording: false } },
            "plugin:capture|start_capture": { err: "the disk is full: the recording's file could not be made (No space left on device)" },
        };
        const no_room = await open_with(context, refused, { ...STORED, "mivo.pending": "[]", lang }, true);
        await tab(no_room.page, "record", '[data-act="start"]');
        await no_room.page.click('[data-act="start"]');
        await no_room.page.waitForSelector('[data-key="rec-error"]');
        expect(await no_room.page.textContent('[data-key="rec-error"]')).not.toMatch(/No space|file could not/);
        await look(no_room.page, "record-start-disk-full");
        refused["plugin:capture|start_capture"] = { ok: { path: "/rec/m.ogg", devices: {}, microphone: true, system: true } };
        refused["plugin:capture|capture_status"] = { ok: YOUNG_RECORDING };
        refused["plugin:capture|pause_capture"] = { err: "nothing is recording" };
        await no_room.page.click('[data-act="retry"]');
        await no_room.page.waitForSelector('[data-act="pause"]');
        await no_room.page.click('[data-act="pause"]');
        await no_room.page.waitForSelector('[data-key="rec-error"]');
        expect(await no_room.page.textContent('[data-key="rec-error"]')).not.toContain("nothing is recording");
        await look(no_room.page, "record-pause-refused");
        await no_room.page.close();
    }],
    ["record-disk-lost-under-second", async ({ context, lang, look }) => {
        // A recording whose disk was full for a while: what the disk lost, under a second said as such.
        const lost = await open_with(context, { ...answers(true), "plugin:capture|stop_capture": "hold" }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await lost.page.waitForSelector('.badge.state[data-state="recording"]');
        await lost.page.click('[data-act="stop"]');
        const stopped = await lost.until(() => lost.calls("plugin:capture|stop_capture")[0], "the stop");
        await lost.deliver({ id: stopped.id, ok: { path: "/data/recordings/m-1.ogg", fileDurationSec: 754, wallClockSec: 760, lostSec: 0.45, writeLostSec: 0.38, gaps: 1, lastRestartError: DISK_FULL, bytes: 4_524_000, mime: "audio/ogg" } });
        await lost.page.waitForSelector('[data-key="write-trouble-0"]');
        expect(await lost.page.textContent('[data-key="write-trouble-0"]')).not.toMatch(/0:01|No space/);
        await look(lost.page, "record-disk-lost-under-second");
        await lost.page.close();
    }],
    ["allday-disk-full", async ({ context, lang, look }) => {
        // A day whose disk is full: what waits in memory and the journal that could not be written.
        const full_day: Record<string, Answer> = {
            ...answers(false),
            "plugin:capture|capture_status": { ok: { recording: true, split: true, writtenSec: 17_412, writeError: DISK_FULL, writeWaitingSec: 18.4, writeLostSec: 0 } },
        };
        full_day["plugin:capture|all_day_status"] = { ok: { ...(answers(false)["plugin:capture|all_day_status"] as { ok: object }).ok, faults: [PIECE_WAITS], unjournaled: [JOURNAL_UNWRITTEN, JOURNAL_UNWRITTEN] } };
        const disk = await open_with(context, full_day, { ...STORED, "mivo.pending": "[]", lang }, true);
        await disk.page.waitForFunction(() => (document.querySelector(".day-card .clock")?.textContent ?? "0:00") !== "0:00");
        await disk.page.waitForSelector('.day-card [data-key="day-trouble-1"]');
        await disk.page.waitForFunction(() => /0:18/.test(document.querySelector('.day-card [data-key="day-trouble-0"]')?.textContent ?? ""));
        expect(await disk.page.textContent(".day-card")).not.toMatch(/No space|journal could not|piece 0/);
        await look(disk.page, "allday-disk-full");
        await disk.page.close();
    }],
    ["import-no-display", async ({ context, lang, look }) => {
        // Importing where no file chooser can be shown: the page's sentence, boxed, until the screen is left.
        const panel = "the open panel could not be waited on: no panel can be shown without a display";
        const imp = await open_with(context, { ...answers(false), pick_audio: { err: panel } }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await imp.page.waitForSelector('.state[data-state="running"]');
        await tab(imp.page, "uploads", '[data-act="import"]');
        await imp.page.click('[data-act="import"]');
        await imp.page.waitForSelector(".error-box");
        expect(await imp.page.textContent(".error-box")).not.toContain("panel");
        await look(imp.page, "import-no-display");
        await tab(imp.page, "allday", ".day-card");
        await tab(imp.page, "uploads", '[data-act="import"]');
        expect(await imp.page.$(".error-box")).toBeNull();
        await imp.page.close();
    }],
    ["upload-waits-unmade", async ({ context, lang, look }) => {
        // Uploads that wait while another window of the program sends, beside a recording whose
        // meeting the service would not make.
        const held = await open_with(
            context,
            answers(false),
            { ...STORED, "mivo.pending": JSON.stringify([UNMADE_ROW, WAITING_ROW]), "mivo.lock.upload": JSON.stringify({ holder: "another-window", at: Date.now() }), lang },
            true,
        );
        await tab(held.page, "uploads", ".waits-elsewhere");
        await held.page.waitForSelector('.queue li[data-state="terminal"] .refusal');
        expect(await held.page.textContent('.queue li[data-state="terminal"]')).not.toContain("refused");
        await look(held.page, "upload-waits-unmade");
        await held.page.close();
    }],
    ["upload-sending-after-failure", async ({ context, lang, look }) => {
        // A row whose earlier try failed, being sent again: its progress alone, not the failure.
        const again = await open_with(context, answers(false), { ...STORED, "mivo.pending": JSON.stringify([OFFLINE_ROW]), lang }, true);
        await tab(again.page, "uploads", '.queue li[data-state="sending"]');
        expect(await again.page.$(".queue li .retrying")).toBeNull();
        await look(again.page, "upload-sending-after-failure");
        await again.page.close();
    }],
    ["signin-ended", async ({ context, lang, look }) => {
        // The service no longer takes the sign-in: the sign-in screen says so.
        const ended = await open_with(context, answers(false), { ...STORED, lang }, true);
        await ended.page.waitForSelector("nav.tabs");
        await ended.page.evaluate(() => {
            localStorage.removeItem("mivo.session");
            (window as unknown as { __mivo_page: { api: { deps: { session_lost(): void } } } }).__mivo_page.api.deps.session_lost();
        });
        await ended.page.waitForSelector(".signin-error");
        await look(ended.page, "signin-ended");
        await ended.page.close();
    }],
    ["upload-offline", async ({ context, lang, look }) => {
        // An upload that cannot reach the service, while the day runs; then the day's stop and its end.
        // (Its try at the start fails the same way, so that it waits with the sentence.)
        const day = await open_with(context, { ...answers(false), "plugin:capture|stop_all_day": "hold", upload_recording: { err: OFFLINE_ERROR } }, { ...STORED, "mivo.pending": JSON.stringify([OFFLINE_ROW]), lang }, true);
        await day.page.waitForSelector('.state[data-state="running"]');
        await tab(day.page, "uploads", '.queue li .retrying');
        expect(await day.page.textContent(".queue li .retrying")).not.toContain("http");
        await look(day.page, "upload-offline");
        await tab(day.page, "allday", '.day-card [data-act="allday-stop"]');
        await day.page.waitForFunction(() => (document.querySelector(".day-card .clock")?.textContent ?? "0:00") !== "0:00");
        await day.page.focus('[data-act="allday-stop"]');
        await day.page.keyboard.press("Enter");
        await day.page.waitForSelector('.day-card .state[data-state="stopping"]');
        expect(await day.page.evaluate(() => document.activeElement?.getAttribute("data-key"))).toBe("allday-toggle");
        expect(await day.page.textContent(".day-card .clock")).not.toBe("0:00");
        await look(day.page, "allday-stopping");
        const stop = await day.until(() => day.calls("plugin:capture|stop_all_day")[0], "the stop");
        // The day's end: what it kept, what the full disk cost it, and its three meetings (two
        // handed over while it ran, one by the stop).
        await day.deliver({
            id: stop.id,
            ok: {
                running: false, startedAt: NOW - 5 * HOUR, stoppedAt: NOW, keptSec: 15_100, silentSec: 2_312, meetingsClosed: 3,
                faults: [PIECE_WAITS, "piece 31 holds 287.5 s of its 300.0 s: 12.5 s could not be written (No space left on device)"], unjournaled: [JOURNAL_UNWRITTEN],
                closed: [{ id: "d-3", path: "/data/allday/d-3.ogg", startedAt: NOW - HOUR, fileDurationSec: 1875, wallClockSec: 1880 }],
            },
        });
        await day.page.waitForSelector(".day-kept");
        await day.page.waitForSelector('.day-meetings li[data-id="d-3"]');
        expect(await day.page.$$eval(".day-meetings li", (lis) => lis.map((li) => li.getAttribute("data-id")))).toEqual(["d-1", "d-2", "d-3"]);
        expect(await day.page.textContent(".day-card")).not.toMatch(/No space|journal could not|piece 31/);
        expect(await day.page.evaluate(() => document.activeElement?.getAttribute("data-key"))).toBe("allday-toggle");
        // What the day kept stands centred under the centred line that says the day stopped, every line of it.
        expect(await day.page.$$eval(".day-card .state, .day-kept p", (ps) => ps.map((x) => getComputedStyle(x).textAlign))).toEqual(["center", "center", "center", "center", "center"]);
        await look(day.page, "allday-ended");
        await day.page.close();
    }],
];

/// Texts as the program gives them; none of them may show.
const NATIVE = {
    no_mic: "permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer.",
    offline: "could not reach the server: could not connect: the service could not be reached",
    devices: "Windows did not say what devices it has within two seconds",
    check: "The command permissions_mic_check failed inside Mivo; the details are in Mivo's log.",
    panel: "the open panel could not be waited on: no panel can be shown without a display",
    meter: "permission denied: windows-mic \u2014 Mivo has no microphone access",
    full: "the disk is full: the file could not be written (No space left on device)",
    choose: "the bridge could not send the command dictate_choose: InvalidStateError",
    mics: "The command dictate_mics failed inside Mivo; the details are in Mivo's log.",
    download: "the update could not be downloaded: could not connect: the service could not be reached",
    unavailable: "Service Unavailable",
    unsent: "Failed to fetch",
    gateway: "Bad Gateway",
};

async function none_shows(page: Page, what: string): Promise<void> {
    const text = await page.evaluate(() => document.body.innerText);
    for (const native of Object.values(NATIVE)) expect(text, what).not.toContain(native);
    expect(text, what).not.toMatch(/os error|permission denied|could not be waited/);
}

const html = (status: number, body: string) => ({ status, contentType: "text/html", body, headers: { "access-control-allow-origin": "*" } });

/// The failures of a day's start, a link, the device lists and the microphone check, an attachment and the
/// other microphones, the dictation history's sound, a trigger wait, the microphone list, an update, a
/// question, a problem report and an invitation's code.
const PROGRAM_FAILURES: readonly Case[] = [
    ["allday-start-failed", async ({ context, lang, look }) => {
        // A day that cannot start on a machine without a microphone.
        const day = await open_with(context, { ...answers(true), "plugin:capture|capture_status": { ok: { recording: false } }, "plugin:capture|start_all_day": { err: NATIVE.no_mic } }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await tab(day.page, "allday", '[data-act="allday-start"]');
        await day.page.click('[data-act="allday-start"]');
        await day.page.waitForSelector(".day-card .error");
        await look(day.page, "allday-start-failed");
        await day.page.close();
    }],
    ["account-failures", async ({ context, lang, look }) => {
        // A link out of reach, the device lists the program could not give and a failed check.
        const acc = await open_with(context, { ...answers(false), link_authorize: { err: NATIVE.offline }, "plugin:capture|list_devices": { err: NATIVE.devices }, permissions_mic_check: { err: NATIVE.check } }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await tab(acc.page, "account", '[data-act="link"][data-provider="google"]');
        await acc.page.click('[data-act="link"][data-provider="google"]');
        await acc.page.waitForSelector('[data-key="sign-ins"] p.error');
        await acc.page.click('[data-act="mic-check"]');
        await acc.page.waitForSelector('[data-check="failed"]');
        await look(acc.page, "account-failures");
        await acc.page.close();
    }],
    ["record-attach-failed", async ({ context, lang, look }) => {
        // Two files that could not be attached, and another microphone Mivo may not use.
        const rec_answers: Record<string, Answer> = {
            ...answers(true),
            pick_file: { err: NATIVE.panel },
            "plugin:capture|mic_levels": { ok: { levels: {}, refused: { "mic-b": NATIVE.meter }, shut: 0 } },
        };
        const rec = await open_with(context, rec_answers, { ...STORED, "mivo.pending": "[]", lang }, true);
        await rec.page.waitForSelector('.badge.state[data-state="recording"]');
        await rec.page.click('[data-act="attach"]');
        await rec.page.waitForSelector('.attachments li[data-state="failed"]');
        rec_answers.pick_file = { ok: { path: "/home/ana/Quarterly report.pdf", name: "Quarterly report.pdf", bytes: 9_000_000 } };
        rec_answers.upload_attachment = { ok: { status: 413 } };
        await rec.page.click('[data-act="attach"]');
        await rec.page.waitForFunction(() => document.querySelectorAll('.attachments li[data-state="failed"]').length === 2);
        await rec.page.click('[data-act="devices"]');
        await rec.page.waitForSelector(".mic-meters li .error");
        await look(rec.page, "record-attach-failed");
        await rec.page.close();
    }],
    ["dictation-failures", async ({ context, lang, look }) => {
        // A sound that could not be saved on a full disk, a trigger wait and a microphone list
        // that failed, and an update that could not be downloaded.
        const dict = await open_with(
            context,
            {
                ...answers(false),
                dictation_save_audio: { err: NATIVE.full },
                dictate_choose: { err: NATIVE.choose },
                dictate_mics: { err: NATIVE.mics },
                "plugin:updater|check": { ok: { version: "0.2.254", currentVersion: "0.2.253" } },
                "plugin:updater|download": { err: NATIVE.download },
            },
            { ...STORED, lang },
            true,
        );
        await dict.page.waitForSelector('.state[data-state="running"]');
        await tab(dict.page, "dictation", '.history li[data-id="h-3"]');
        await dict.page.waitForSelector('[data-choice="error"]');
        await dict.page.click('.history li[data-id="h-3"] [data-act="save"]');
        await dict.page.waitForSelector('[data-key="history-top"] + p.error');
        await dict.page.click('[data-act="choose"]');
        await dict.page.waitForSelector('[data-choose="message"]');
        await dict.page.evaluate(() => (window as unknown as { __mivo_page: { updates: { menu_check(take: boolean): Promise<void> } } }).__mivo_page.updates.menu_check(true));
        await dict.page.waitForSelector('[data-key="update-bar"]');
        await look(dict.page, "dictation-failures");
        await dict.page.close();
    }],
    ["ask-failed", async ({ context, lang, look }) => {
        // A question the service could not answer, then a problem report that could not be sent.
        const ask = await open_with(context, answers(false), { ...STORED, lang }, true);
        await ask.page.route(`${SERVICE}/v1/ask`, (route: Route) => (route.request().method() === "POST" ? route.fulfill(html(503, `<html><body>${NATIVE.unavailable}</body></html>`)) : route.fallback()));
        await ask.page.route(`${SERVICE}/v1/feedback`, (route: Route) => route.abort("connectionrefused"));
        await tab(ask.page, "ask", ".asks li");
        await ask.page.fill("textarea.question", "Who owns the Zadar trip?");
        await ask.page.click('[data-act="ask-send"]');
        await ask.page.waitForSelector('p.error[role="alert"]');
        await look(ask.page, "ask-failed");
        await tab(ask.page, "account", '[data-act="problem"]');
        await ask.page.click('[data-act="problem"]');
        await ask.page.waitForSelector('.problem [data-shot="ready"]');
        await ask.page.fill(".problem-note", "The answer never came.");
        await ask.page.click('[data-act="problem-send"]');
        await ask.page.waitForSelector('.problem [data-sent="no"]');
        await look(ask.page, "report-not-sent");
        await ask.page.close();
    }],
    ["join-failed", async ({ context, lang, look }) => {
        // An invitation to join whose code could not be sent.
        const invite = await open_with(context, { ...answers(false), sign_in: { err: "join_required|join your team first\u001fjoin=inv-1&join_to=Acme d.o.o.&join_door=google" } }, { lang }, false);
        await invite.page.route(`${SERVICE}/v1/auth/join/send`, (route: Route) => route.fulfill(html(502, `<html><body>${NATIVE.gateway}</body></html>`)));
        await invite.page.click('[data-provider="google"]');
        await invite.page.click('[data-act="join-send"]');
        await invite.page.waitForSelector("[data-join-error]");
        await look(invite.page, "join-failed");
        await invite.page.close();
    }],
];

/// What moves on and what the service says: a search that finds nothing, the question before forgetting, a
/// busy service and words without a code on Ask, a join done.
const MOVES_ON: readonly Case[] = [
    ["dictation-no-match", async ({ context, lang, words, look }) => {
        const day = await open_with(context, answers(false), { ...STORED, lang }, true);
        await tab(day.page, "dictation", '.history li[data-id="h-3"]');
        await day.page.evaluate(() => {
            const p = (window as unknown as { __mivo_page: { history_search: string; draw(): void } }).__mivo_page;
            p.history_search = "zebra crossing";
            p.draw();
        });
        await day.page.waitForSelector('[data-key="history-no-match"]');
        expect(await day.page.textContent('[data-key="history-no-match"]')).toBe(words.historyNoMatch);
        await look(day.page, "dictation-no-match");
        await day.page.evaluate(() => {
            const p = (window as unknown as { __mivo_page: { history_search: string; draw(): void } }).__mivo_page;
            p.history_search = "";
            p.draw();
        });
        await day.page.click('li[data-id="h-3"] [data-act="forget"]');
        await day.page.waitForSelector(".forget.dialog");
        expect(await day.page.textContent(".forget.dialog .lead")).toBe(words.forgetConfirm);
        await day.page.evaluate(() => window.scrollTo(0, 0));
        await look(day.page, "dictation-forget-ask", { whole: false });
        await day.page.click('[data-act="forget-keep"]');
        await day.page.close();
    }],
    ["ask-busy", async ({ context, lang, words, look }) => {
        const day = await open_with(context, answers(false), { ...STORED, lang }, true);
        // Ask: a busy service says when to try again; words of the service without a code
        // give the page's general sentence.
        // (A page of another origin reads Retry-After only where the service exposes it.)
        let answer: { status: number; headers: Record<string, string>; body: string } = { status: 429, headers: { "content-type": "application/json", "retry-after": "30", "access-control-expose-headers": "retry-after" }, body: JSON.stringify({ error: "too many questions" }) };
        await day.page.route(`${SERVICE}/v1/ask`, (route: Route) => (route.request().method() === "POST" ? route.fulfill(answer) : route.fallback()));
        await tab(day.page, "ask", ".asks li");
        await day.page.fill("textarea.question", "Who owns the Zadar trip?");
        await day.page.click('[data-act="ask-send"]');
        await day.page.waitForSelector('p.error[role="alert"]');
        const when = new Intl.RelativeTimeFormat(lang, { numeric: "always" }).format(30, "second");
        expect(await day.page.textContent('p.error[role="alert"]')).toContain(words.reasonServiceBusyWhen.replace("{when}", when));
        await look(day.page, "ask-busy");
        answer = { status: 400, headers: { "content-type": "application/json" }, body: JSON.stringify({ error: "question too long" }) };
        await day.page.click('[data-act="ask-send"]');
        await day.page.waitForFunction((busy) => !(document.querySelector('p.error[role="alert"]')?.textContent ?? busy).includes(busy), words.reasonServiceBusyWhen.replace("{when}", when));
        const refused = (await day.page.textContent('p.error[role="alert"]'))!;
        expect(refused).toContain(words.reasonServiceRefused);
        expect(refused).not.toContain("question too long");
        await look(day.page, "ask-words-without-code");
        await day.page.close();
    }],
    ["join-joined-once", async ({ context, lang, words, look }) => {
        // The invitation taken up says once that the person joined.
        const invite = await open_with(context, { ...answers(false), sign_in: { err: "join_required|join your team first\u001fjoin=inv-1&join_to=Acme d.o.o.&join_door=google" } }, { lang }, false);
        await invite.page.click('[data-provider="google"]');
        await invite.page.click('[data-act="join-send"]');
        await invite.page.fill(".join input.join-code", "123456");
        await invite.page.press(".join input.join-code", "Enter");
        await invite.page.waitForSelector('.join[data-join="joined"]');
        expect(await invite.page.textContent(".join p.ok")).toBe(words.joined);
        await look(invite.page, "join-joined-once");
        await invite.page.close();
    }],
];

/// What finishes what it started: a day that records and one that stopped, a calendar waiting and connected,
/// a report sent, a join done, an import in the browser shell, a sign-in failure, nothing recording.
const FINISHED: readonly Case[] = [
    ["allday-records", async ({ context, lang, words, look }) => {
        // The day as it records: its time once, a named bar, and what it records (the start
        // seen by another page of the program said so).
        const day = await open_with(context, answers(false), { ...STORED, lang, "mivo.allday.sources": JSON.stringify({ day: NOW - 5 * HOUR, microphone: true, system: true }) }, true);
        await day.page.waitForSelector('.state[data-state="running"]');
        await day.page.waitForFunction(() => (document.querySelector(".day-card .clock")?.textContent ?? "") !== "0:00");
        expect(await day.page.textContent(".day-card .state")).toBe(words.allDayRunning);
        expect(await day.page.textContent('.day-card [data-line="records"]')).toBe(words.allDayRecordsBoth);
        expect(await day.page.textContent(".day-card .level-row label")).toBe(words.dayLevel);
        const clock = (await day.page.textContent(".day-card .clock"))!;
        expect((await day.page.textContent(".day-card"))!.split(clock).length).toBe(2);
        await look(day.page, "allday-records");
        // Stopped: one state, then what the day kept.
        await day.page.click('[data-act="allday-stop"]');
        const stop = await day.until(() => day.calls("plugin:capture|stop_all_day")[0], "the day's stop");
        await day.deliver({ id: stop.id, ok: { running: false, startedAt: NOW - 5 * HOUR, keptSec: 14_200, silentSec: 3212, meetingsClosed: 3, closed: [] } });
        await day.page.waitForSelector('.day-card .state[data-state="stopped"]');
        expect(await day.page.textContent(".day-card .state")).toBe(words.allDayStopped);
        expect(await day.page.textContent(".day-card")).not.toContain(words.allDayOff);
        await look(day.page, "allday-stopped");
        await day.page.close();
    }],
    ["account-calendar-waiting", async ({ context, lang, words, look }) => {
        // A calendar connection waits where it was pressed, with the page to open by hand, and
        // once connected it is listed beside the sentence that says so.
        const cal = await open_with(context, { ...answers(false), calendar_authorize: "hold" }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await tab(cal.page, "account", '[data-act="calendar"][data-provider="google"]');
        await cal.page.click('[data-act="calendar"][data-provider="google"]');
        const pairing = await cal.until(() => cal.calls("calendar_authorize")[0], "the pairing");
        await cal.fire("mivo://link-address", LONG_ADDRESS);
        await cal.page.waitForSelector('[data-key="calendars"] .account-link a');
        expect(await cal.page.textContent('[data-key="calendars"] .progress')).toBe(words.waitingCalendar);
        await cal.page.$eval('[data-key="calendars"]', (box) => box.scrollIntoView({ block: "center" }));
        // The address box stands in the window the person looks at, below the button pressed.
        const seen = await cal.page.evaluate(() => {
            const box = document.querySelector('[data-key="calendars"] .account-link')!.getBoundingClientRect();
            const pressed = document.querySelector('[data-act="calendar"][data-provider="google"]')!.getBoundingClientRect();
            return { top: box.top, bottom: box.bottom, pressed: pressed.bottom, height: innerHeight };
        });
        expect(seen.top).toBeGreaterThanOrEqual(seen.pressed);
        expect(seen.bottom).toBeLessThanOrEqual(seen.height);
        await look(cal.page, "account-calendar-waiting");
        await cal.deliver({ id: pairing.id, ok: { query: "calendar_claim=k1&calendar_account=ana%40acme.example" } });
        await cal.page.waitForSelector('[data-key="calendars"] p.ok');
        expect(await cal.page.textContent('[data-key="calendars"] p.ok')).toBe(words.pairDoneAs.replace("{account}", "ana@acme.example"));
        expect(await cal.page.textContent('[data-key="calendars"]')).not.toContain(words.noCalendar);
        await cal.page.$eval('[data-key="calendars"]', (box) => box.scrollIntoView({ block: "center" }));
        await look(cal.page, "account-calendar-connected");
        // A report sent: the dialog closes and the screen says so.
        await cal.page.click('[data-act="problem"]');
        await cal.page.waitForSelector('.problem [data-shot="ready"]');
        await cal.page.fill(".problem-note", "The calendar shows twice.");
        await cal.page.click('[data-act="problem-send"]');
        await cal.page.waitForSelector('[data-note="report-sent"]');
        expect(await cal.page.$(".problem")).toBeNull();
        expect(await cal.page.textContent('[data-note="report-sent"] .text')).toBe(words.reportSent);
        await look(cal.page, "report-sent");
        // A report larger than the service takes says what to leave out, not "report the problem".
        await cal.page.route(`${SERVICE}/v1/feedback`, (route: Route) => route.fulfill({ status: 413, contentType: "text/html", body: "<html><body>Request Entity Too Large</body></html>", headers: { "access-control-allow-origin": "*" } }));
        await cal.page.click('[data-act="problem"]');
        await cal.page.waitForSelector('.problem [data-shot="ready"]');
        await cal.page.fill(".problem-note", "The calendar shows twice.");
        await cal.page.click('[data-act="problem-send"]');
        await cal.page.waitForSelector('.problem [data-sent="no"]');
        expect(await cal.page.textContent('.problem [data-sent="no"]')).toBe(`${words.reportNotSent} ${words.reportTooLarge}`);
        await look(cal.page, "report-too-large", { whole: false });
        await cal.page.keyboard.press("Escape");
        await cal.page.waitForSelector(".problem", { state: "detached" });
        await cal.page.close();
    }],
    ["account-link-refused", async ({ context, lang, words, look }) => {
        // A link the service refused with a code it knows: said in the page's language, under the sign-ins.
        const link = await open_with(context, { ...answers(false), link_authorize: { ok: { query: "link_error=already_linked" } } }, { ...STORED, "mivo.pending": "[]", lang }, true);
        await tab(link.page, "account", '[data-act="link"][data-provider="google"]');
        await link.page.click('[data-act="link"][data-provider="google"]');
        await link.page.waitForSelector('[data-key="sign-ins"] p.error');
        expect(await link.page.textContent('[data-key="sign-ins"] p.error')).toBe(`${words.linkNotMade.replace("{name}", "Google")} ${words.linkAlreadyLinked}`);
        expect(await link.page.textContent(".screen-account")).not.toContain("already_linked");
        await look(link.page, "account-link-refused");
        await link.page.close();
    }],
    ["import-browser-shell", async ({ context, lang, words, look }) => {
        // Import in the browser shell: the real reason, and how to import.
        const imp = await open_with(context, { ...answers(false), pick_audio: { err: "the open panel could not be waited on: the browser shell has no file chooser (the GTK shell, MIVO_SHELL=gtk, has one)" } }, { ...STORED, lang }, true);
        await tab(imp.page, "uploads", '[data-act="import"]');
        await imp.page.click('[data-act="import"]');
        await imp.page.waitForSelector('[data-key="import-error"]');
        expect(await imp.page.textContent('[data-key="import-error"]')).toBe(words.importBrowserShell.replace("{shell}", "GTK").replace("{setting}", "MIVO_SHELL=gtk"));
        await look(imp.page, "import-browser-shell");
        await imp.page.close();
    }],
    ["join-joined", async ({ context, lang, words, look }) => {
        // The invitation taken up: the heading says it is done, and no "join first" stays.
        const invite = await open_with(context, { ...answers(false), sign_in: { err: "join_required|join your team first\u001fjoin=inv-1&join_to=Acme d.o.o.&join_door=google" } }, { lang }, false);
        await invite.page.click('[data-provider="google"]');
        await invite.page.click('[data-act="join-send"]');
        await invite.page.fill(".join input.join-code", "123456");
        await invite.page.click('[data-act="join"]');
        await invite.page.waitForSelector('.join[data-join="joined"]');
        expect(await invite.page.textContent(".join h2")).toBe(words.joinedTitle.replace("{name}", "Acme d.o.o."));
        expect(await invite.page.$(".signin-error")).toBeNull();
        await look(invite.page, "join-joined");
        await invite.page.close();
    }],
    ["signin-error-width", async ({ context, lang, words, look }) => {
        // A sign-in failure: the card keeps the width it had before.
        const out = await open_with(context, { ...answers(false), sign_in: { err: "token-refused|503 Service Unavailable" } }, { lang }, false);
        await out.page.waitForSelector('[data-provider="google"]');
        await out.page.click('[data-provider="google"]');
        await out.page.waitForSelector(".signin-error");
        expect(await out.page.textContent(".signin-error")).toBe(words.signInServiceDown);
        await look(out.page, "signin-error-width");
        await out.page.close();
    }],
    ["record-nothing", async ({ context, lang, words, look }) => {
        // Nothing recording: the Record screen says so plainly.
        const idle = await open_with(context, { ...answers(false), "plugin:capture|all_day_status": { ok: { running: false, closed: [] } } }, { ...STORED, lang }, true);
        await tab(idle.page, "record", ".empty-state");
        expect(await idle.page.textContent(".empty-state p")).toBe(words.nothingRecords);
        await look(idle.page, "record-nothing");
        await idle.page.close();
    }],
];

const at = NOW - 20 * 60_000;
type Dict = { armed: boolean; wanted: boolean; arm_refused: string | null; trouble: unknown };
// What the screen says of dictation as it stands, and of the last dictation that failed.
const STATES: [string, Partial<Dict>][] = [
    ["no-display", { armed: false, wanted: true, arm_refused: "no-display" }],
    ["wayland", { armed: false, wanted: true, arm_refused: "wayland" }],
    ["refused", { armed: false, wanted: true, arm_refused: "refused" }],
    ["starting", { armed: false, wanted: true, arm_refused: null }],
    ["off", { armed: false, wanted: false, arm_refused: null }],
    ["off-no-display", { armed: false, wanted: false, arm_refused: "no-display" }],
    ["failed", { armed: true, wanted: true, arm_refused: null, trouble: { at, reason: "silent", sound: "saved", card: false } }],
    ["unkept", { armed: true, wanted: true, arm_refused: null, trouble: { at, reason: null, sound: "unkept-full", card: true } }],
];
// Every reason the pill can give, each with the sound it comes with, and the two cards of a
// dictation that could not be kept.
const TROUBLES: [string, Record<string, unknown>][] = [
    ["no-microphone", { why: "failed", reason: "no-microphone", sound: "none" }],
    ["microphone", { why: "failed", reason: "microphone", sound: "none" }],
    ["unreachable", { why: "lost", reason: "unreachable" }],
    ["refused", { why: "lost", reason: "refused" }],
    ["closed", { why: "lost", reason: "closed" }],
    ["unreadable", { why: "lost", reason: "unreadable" }],
    ["too-long", { why: "lost", reason: "too-long" }],
    ["silent", { why: "lost", reason: "silent" }],
    ["broken", { why: "failed", reason: "broken", sound: "unkept" }],
    ["no-key", { why: "lost", reason: "no-key" }],
    ["offline", { why: "lost", reason: "offline" }],
    ["service-refused", { why: "failed", reason: "service-refused", sound: "unkept-full" }],
    ["no-speech", { why: "lost", reason: "no-speech" }],
    ["unknown", { why: "failed", sound: "none" }],
];

// The pill as wide as it may grow, and at 360 pixels.
const PILL = [
    { name: "100", width: 480, height: 560, scale: 1 },
    { name: "150", width: 480, height: 560, scale: 1.5 },
    { name: "360", width: 360, height: 560, scale: 1 },
] as const;

/// The Dictation screen with its microphones listed.
async function dictation_screen(context: BrowserContext, lang: UiLanguage): Promise<Harness> {
    const day = await open_with(context, { ...answers(false), dictate_mics: { ok: { devices: ["Jabra Evolve2 65 (USB Audio Device Analog Stereo)", "Laptop microphone array"], default: "Jabra Evolve2 65 (USB Audio Device Analog Stereo)" } } }, { ...STORED, lang }, true);
    await day.page.waitForSelector('.state[data-state="running"]');
    await tab(day.page, "dictation", '.history li[data-id="h-3"]');
    await day.page.waitForSelector('input[data-setting="mic"][value="Laptop microphone array"]', { state: "attached" });
    return day;
}

describe.skipIf(!have_chromium())("the main window's screens", () => {
    it.each(REACHED)("%s: fit at 100 %% and 150 %% of the window and at 360 pixels wide without sideways scrolling, reach every control by Tab, and keep their pictures", async (_, run) => {
        await in_scene("en", run, { named: false, cut: true, reach: true });
    }, 120_000);

    describe.each(["en", "de"] as const)("in %s, at each size", (lang) => {
        it.each(WAITS_AND_FAILURES)("%s", async (_, run) => {
            await in_scene(lang, run, { cut: true });
        }, 60_000);

        it.each(SIGN_IN_FAILURES)("signin-failed-%s: said in a sentence of the page's own, and a press after it waits again", async (kind, text) => {
            await in_scene(lang, async ({ context, look }) => {
                const sign: Record<string, Answer> = { ...answers(false), sign_in: "hold" };
                const out = await open_with(context, sign, { lang }, false);
                await out.page.waitForSelector('[data-provider="google"]');
                await out.page.click('[data-provider="google"]');
                await out.page.waitForSelector('.signin-waiting[data-waiting="google"]');
                sign.sign_in = { err: text };
                await out.page.click('[data-provider="microsoft"]');
                await out.page.waitForSelector(".signin-error");
                const shown = (await out.page.textContent(".signin-error"))!;
                expect(shown, kind).not.toMatch(/<|http|\|/);
                // The page's own words are German; only what the service said stands quoted as it came.
                if (lang === "de") expect(shown.replace(/„[^“]*“/g, ""), kind).not.toMatch(/\b(sign-in|service|could|the)\b/i);
                await look(out.page, `signin-failed-${kind}`);
                sign.sign_in = "hold";
                await out.page.click('[data-provider="google"]');
                await out.page.waitForSelector(".signin-waiting");
                await out.page.close();
            }, { cut: true });
        }, 60_000);

        it.each(PROGRAM_FAILURES)("%s: never the program's text", async (_, run) => {
            await in_scene(lang, run, { cut: true, before: none_shows });
        }, 60_000);

        it.each(FINISHED)("%s", async (_, run) => {
            await in_scene(lang, run, { cut: true });
        }, 60_000);

        it.each(STATES)("dictation-%s: what the Dictation screen says of dictation as it stands", async (name, state) => {
            await in_scene(lang, async ({ context, look }) => {
                const day = await dictation_screen(context, lang);
                await day.page.evaluate((st) => {
                    const p = (window as unknown as { __mivo_page: { dictation: Record<string, unknown>; draw(): void } }).__mivo_page;
                    Object.assign(p.dictation, { trouble: null }, st);
                    p.draw();
                }, state);
                await day.page.waitForSelector(name === "failed" || name === "unkept" ? '[data-key="dict-trouble"]' : `.state.lead[data-state="${name === "off" ? "off" : name === "starting" ? "starting" : "no-keys"}"]`);
                await look(day.page, `dictation-${name}`);
                await day.page.close();
            }, { cut: true });
        }, 60_000);

        it("dictation-failed-row: a dictation that failed before its text says so in its row of the history", async () => {
            await in_scene(lang, async ({ context, look }) => {
                const day = await dictation_screen(context, lang);
                // A dictation that failed before its text, in the history: its row says what failed.
                await day.page.evaluate((when) => {
                    localStorage.setItem("mivo.failed-dictations", JSON.stringify({ "h-4": { why: "lost", reason: "no-speech", sound: "saved" } }));
                    const p = (window as unknown as { __mivo_page: { dictation: Record<string, unknown>; history: unknown[]; draw(): void } }).__mivo_page;
                    Object.assign(p.dictation, { trouble: null, armed: true, wanted: true, arm_refused: null });
                    p.history = [{ id: "h-4", at: when, audio: "h-4.ogg" }, ...p.history];
                    p.draw();
                }, NOW - 5 * 60_000);
                await day.page.waitForSelector('.history li[data-id="h-4"] [data-trouble]');
                await look(day.page, "dictation-failed-row");
                await day.page.close();
            }, { cut: true });
        }, 60_000);

        it.each(TROUBLES)("pill-trouble-%s: the pill as wide as it may grow, and at 360 pixels", async (name, payload) => {
            await in_scene(lang, async ({ context, look }) => {
                const pill = await Harness.open(context, `${base}/pill.html`, { dictate_mics: { ok: { devices: [], default: null } } }, { lang });
                await pill.page.waitForSelector(".shape");
                await pill.fire("mivo://pill-trouble", payload);
                await pill.page.waitForSelector(`[data-card="trouble"][data-why="${payload.why}"]`);
                await look(pill.page, `pill-trouble-${name}`, { sizes: PILL });
                await pill.page.close();
            }, { cut: true });
        }, 60_000);

        it.each(["unkept", "unkept-full"])("pill-card-%s: the card of a dictation that could not be kept", async (unkept) => {
            await in_scene(lang, async ({ context, look }) => {
                const pill = await Harness.open(context, `${base}/pill.html`, { dictate_mics: { ok: { devices: [], default: null } } }, { lang });
                await pill.page.waitForSelector(".shape");
                await pill.fire("mivo://pill-card", { id: `h-${unkept}`, text: "Let's move the launch review to Thursday at ten and invite the whole design team.", unkept });
                await pill.page.waitForSelector(`[data-card="text"][data-unkept="${unkept}"]`);
                await look(pill.page, `pill-card-${unkept}`, { sizes: PILL });
                await pill.page.close();
            }, { cut: true });
        }, 60_000);
    });

    describe.each(["en", "de", "el"] as const)("in %s, at each size", (lang) => {
        it.each(MOVES_ON)("%s", async (_, run) => {
            await in_scene(lang, run, {});
        }, 60_000);
    });

    it("a dictation's actions stand on one line, Forget at its end, down to 320 pixels with the scrollbar a window shows", async () => {
        const shown = await launch({ scrollbars: true });
        try {
            const context = await shown.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 360, height: 640 } });
            const day = await open_with(context, answers(false), { ...STORED, lang: "el" }, true);
            await day.page.waitForSelector('.state[data-state="running"]');
            await tab(day.page, "dictation", '.history li[data-id="h-3"] [data-act="forget"]');
            const cdp = await context.newCDPSession(day.page);
            for (const width of [360, 340, 320]) {
                await cdp.send("Emulation.setDeviceMetricsOverride", { width, height: 640, deviceScaleFactor: 1, mobile: false });
                await shot(day.page, cdp, `dictation-actions-el-${width}`);
                // Each row's buttons by the line they stand on: one line, the last of them Forget.
                const rows = await day.page.$$eval(".history li[data-id]", (lis) =>
                    lis.map((li) => {
                        const buttons = [...li.querySelectorAll<HTMLElement>(".actions > .btn")];
                        return { id: li.getAttribute("data-id"), lines: new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top))).size, last: buttons.at(-1)?.getAttribute("data-act") };
                    }),
                );
                expect(rows.length, `at ${width}`).toBe(3);
                for (const r of rows) expect(r, `at ${width}`).toEqual({ id: r.id, lines: 1, last: "forget" });
            }
            await cdp.detach();
            await context.close();
        } finally {
            await shown.close();
        }
    }, 60_000);

    it.each(["en", "el"] as const)("the microphones by their full names in %s, at 1280 and 360 pixels", async (lang) => {
        const context = await launched!.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 1280, height: 800 } });
        try {
            const day = await open_with(context, { ...answers(false), dictate_mics: { ok: { devices: ["Desk microphone (USB Audio Device Analog Stereo)", "Laptop microphone array"], default: "Desk microphone (USB Audio Device Analog Stereo)" } } }, { ...STORED, lang }, true);
            await day.page.waitForSelector('.state[data-state="running"]');
            await tab(day.page, "dictation", '.history li[data-id="h-3"]');
            await day.page.waitForSelector('input[data-setting="mic"][value="Laptop microphone array"]', { state: "attached" });
            const cdp = await context.newCDPSession(day.page);
            for (const size of [{ name: "1280", width: 1280, height: 800 }, { name: "360", width: 360, height: 640 }]) {
                await cdp.send("Emulation.setDeviceMetricsOverride", { width: size.width, height: size.height, deviceScaleFactor: 1, mobile: false });
                await shot(day.page, cdp, `dictation-mics-${lang}-${size.name}`);
                // Each name and the default's own name are laid out whole, none cut at its box.
                const whole = await day.page.$$eval(".mic-list .mic-name, .mic-list .mic-note", (es) => es.map((e) => [e.textContent, e.scrollWidth <= e.clientWidth + 1 && e.getBoundingClientRect().right <= e.closest("li")!.getBoundingClientRect().right + 1]));
                expect(whole.filter(([, ok]) => !ok), `${lang} at ${size.name}`).toEqual([]);
                expect(whole.map(([text]) => text)).toContain("Desk microphone (USB Audio Device Analog Stereo)");
            }
            await cdp.detach();
            await day.page.close();
        } finally {
            await context.close();
        }
    }, 60_000);

    it("every screen's column stands where the others' does, with the scrollbar a window shows; the sign-in card keeps its width when a failure shows; Devices and Report a problem look like the buttons beside them", async () => {
        const shown = await launch({ scrollbars: true });
        try {
            const context = await shown.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 1100, height: 720 } });
            // A failure's sentence does not widen the sign-in card.
            const out = await open_with(context, { ...answers(false), sign_in: { err: "token-refused|503 Service Unavailable" } }, {}, false);
            await out.page.waitForSelector('[data-provider="google"]');
            const before = await out.page.evaluate(() => document.querySelector(".signin-card")!.getBoundingClientRect().width);
            await out.page.click('[data-provider="google"]');
            await out.page.waitForSelector(".signin-error");
            expect(await out.page.evaluate(() => document.querySelector(".signin-card")!.getBoundingClientRect().width)).toBe(before);
            await out.page.close();
            // The buttons of one row look alike: Devices has the border of Attach, Report a problem that of Try again.
            const rec = await open(context, true);
            await rec.page.waitForSelector('.badge.state[data-state="recording"]');
            const border = (page: Page, acts: string[]) => page.evaluate((a) => a.map((x) => getComputedStyle(document.querySelector(`[data-act="${x}"]`)!).borderTopColor), acts);
            const faces = await border(rec.page, ["attach", "devices"]);
            expect(faces[1]).toBe(faces[0]);
            await rec.page.close();
            const day = await open(context, false);
            await day.page.waitForSelector('.state[data-state="running"]');
            const left = async (screen: string, ready: string) => {
                await tab(day.page, screen, ready);
                return day.page.evaluate(() => ({ left: document.querySelector(".screen h1")!.getBoundingClientRect().left, scrolls: document.documentElement.scrollHeight > innerHeight }));
            };
            const uploads = await left("uploads", ".queue li");
            const rows = await border(day.page, ["upload-retry", "upload-report"]);
            expect(rows[1]).toBe(rows[0]);
            const account = await left("account", ".calendars li");
            // The account scrolls and the uploads do not, yet both stand in one column.
            expect(account.scrolls).toBe(true);
            expect(uploads.scrolls).toBe(false);
            expect(account.left).toBe(uploads.left);
            await context.close();
        } finally {
            await shown.close();
        }
    }, 60_000);

    it("picture the call card with its menu open at 100 % and 150 %, and the settings with offers off and a muted application", async () => {
        const browser: Browser = launched!.browser;
        // The card's window: 404 pixels wide and as tall as the card asks, whatever the display's scale.
        const cards = await browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 404, height: 160 } });
        try {
            const card = await Harness.open(cards, `${base}/card.html`, { card_subject: { ok: { id: "src-zoom", title: "Weekly planning with the design team", app: "Zoom" } } });
            await card.until(() => card.calls("card_height").length > 0, "the card's height");
            await card.page.click(".caret");
            await card.until(() => card.calls("card_height").length > 1, "the card's height with its menu");
            const height = card.calls("card_height").at(-1)!.args!.height as number;
            const cdp = await cards.newCDPSession(card.page);
            for (const scale of [1, 1.5]) {
                await cdp.send("Emulation.setDeviceMetricsOverride", { width: 404, height, deviceScaleFactor: scale, mobile: false });
                await shot(card.page, cdp, `card-menu-${scale * 100}`, false);
                const fits = await card.page.evaluate(() => {
                    const last = [...document.querySelectorAll(".menu .row")].at(-1)!.getBoundingClientRect();
                    return { bottom: last.bottom, inner: innerHeight, scrolls: document.documentElement.scrollHeight > innerHeight };
                });
                expect(fits.bottom, `at ${scale * 100} %`).toBeLessThanOrEqual(fits.inner);
                expect(fits.scrolls, `at ${scale * 100} %`).toBe(false);
            }
            await cdp.detach();
        } finally {
            await cards.close();
        }

        const context = await browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 1100, height: 720 } });
        try {
            const muted = JSON.stringify([{ id: "src-teams", name: "Microsoft Teams" }]);
            const page = await open(context, false, true, { "mivo.desktop.offers": "off", "mivo.desktop.offers.muted": muted });
            await page.page.waitForSelector('.state[data-state="running"]');
            await tab(page.page, "account", '.muted-app[data-app="Microsoft Teams"]');
            expect(await page.page.isChecked('input[data-setting="offers"]')).toBe(false);
            await page.page.locator('[data-key="offer-settings"]').scrollIntoViewIfNeeded();
            const cdp = await context.newCDPSession(page.page);
            const sideways: string[] = [];
            for (const size of SIZES) {
                await cdp.send("Emulation.setDeviceMetricsOverride", { width: size.width, height: size.height, deviceScaleFactor: size.scale, mobile: false });
                const seen = await shot(page.page, cdp, `settings-offers-${size.name}`);
                if (seen.scroll.width > seen.scroll.client) sideways.push(`settings at ${size.name}: ${seen.scroll.width} > ${seen.scroll.client}`);
            }
            await cdp.detach();
            expect(sideways).toEqual([]);
        } finally {
            await context.close();
        }
    }, 120_000);
});

