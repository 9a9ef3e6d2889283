// A whole meeting through the real program: a recording link at launch, the main page served by the
// program in Chromium, a recording on the simulated machine, the stop, and the upload to the local
// service stand-in, which must hold the recorded file byte for byte. Then all-day capture started
// from the page: the Record tab shows the day, nothing of the day is taken for a meeting, and the
// meeting the day kept is listed on every page (one opened after the stop too).
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { MIVO, page_label, Program, PYTHON, Stage } from "./program";
import { is_release } from "../../src/main/usage";
import { have_chromium, keep_screenshot, WINDOWS_UA } from "./chromium";

let stage: Stage | undefined;
let tmp: string;
let program: Program;
let service = "";
let address: { origin: string; token: string };
let context: BrowserContext;
/// A microphone that speaks (espeak-ng's voice), for a day that keeps a meeting; null without espeak-ng.
let speech_mic: { uid: string; name: string } | null = null;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-meeting");
    tmp = stage.tmp;
    service = await stage.standin();
    // The service takes no live stretches today and small parts only: the file goes up at the stop
    // in several parts, each reported as progress.
    await fetch(`${service}/_standin/faults`, { method: "POST", body: JSON.stringify([{ path: "/audio/chunks", status: 503, body: "live stretches are off" }]) });
    await fetch(`${service}/_standin/config`, { method: "POST", body: JSON.stringify({ wholeLimit: 1000, partSize: 16384 }) });
    const voice = join(tmp, "speech.wav");
    const said = spawnSync("espeak-ng", ["-v", "en-us", "-s", "150", "-w", voice, "Good morning everyone, thanks for joining. Let us go through the budget for the next quarter, then the hiring plan."]);
    if (said.status === 0 && existsSync(voice)) speech_mic = { uid: "speech-1", name: "Speaking microphone" };
    else console.log(`the all-day meeting is not checked: espeak-ng could not make a voice (${said.error?.message ?? said.stderr?.toString().trim()})`);
    const machine = {
        inputs: [
            { id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } },
            ...(speech_mic ? [{ id: speech_mic.uid, name: speech_mic.name, rate: 48000, channels: 1, signal: { wav: voice } }] : []),
        ],
        outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { tone: 1000, dbfs: -24 } }],
        defaultInput: "mic-1",
        defaultOutput: "spk-1",
    };
    program = await stage.program({ machine, home: tmp, args: ["mivo://record?name=Weekly%0A%20planning"] });
    address = await program.address();
    context = await stage.chromium({ width: 520, height: 720 });
}, 60_000);

afterAll(() => stage?.end());

async function open_main(analytics = ""): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript(
        ([base, key]) => {
            localStorage.setItem("mivo.session", JSON.stringify({ token: "meeting-token", user: { id: "u1", name: "Tester" } }));
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
            if (key) (window as unknown as { __MIVO_ANALYTICS_KEY__: string }).__MIVO_ANALYTICS_KEY__ = key;
        },
        [service, analytics],
    );
    await page.goto(`${address.origin}/index.html?window=main#token=${address.token}`);
    return page;
}

/// Counts the commands the page sends the program (those named in `only`, or all) in window[key].
async function count_commands(page: Page, key: string, only: string[] | null): Promise<void> {
    await page.evaluate(
        ([k, names]) => {
            const w = window as unknown as Record<string, number> & { __mivo_page: { env: { bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } } } };
            w[k] = 0;
            const b = w.__mivo_page.env.bridge;
            const invoke = b.invoke.bind(b);
            b.invoke = (cmd, args) => {
                if (!names || names.includes(cmd)) w[k] = (w[k] ?? 0) + 1;
                return invoke(cmd, args);
            };
        },
        [key, only] as const,
    );
}

/// Counts in window[key] the answers the page received to `cmd` (its own handling of each follows at once).
async function count_answers(page: Page, key: string, cmd: string): Promise<void> {
    await page.evaluate(
        ([k, c]) => {
            const w = window as unknown as Record<string, number> & { __mivo_page: { env: { bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } } } };
            w[k!] = 0;
            const b = w.__mivo_page.env.bridge;
            const invoke = b.invoke.bind(b);
            b.invoke = (cmd, args) => {
                const answer = invoke(cmd, args);
                if (cmd === c) answer.then(() => (w[k!] = (w[k!] ?? 0) + 1), () => (w[k!] = (w[k!] ?? 0) + 1));
                return answer;
            };
        },
        [key, cmd] as const,
    );
}

/// Waits until the page received `n` more of the answers counted under `key` (and drew what they changed).
async function more_answers(page: Page, key: string, n: number): Promise<void> {
    const now = await page.evaluate((k) => (window as unknown as Record<string, number>)[k]!, key);
    await page.waitForFunction(([k, want]) => (window as unknown as Record<string, number>)[k!]! >= want!, [key, now + n] as const, { timeout: 10_000 });
}

const get = async <T,>(path: string): Promise<T> => (await fetch(`${service}${path}`)).json() as Promise<T>;

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a whole meeting", () => {
    it("starts from the held link, records, stops and uploads the file byte for byte with progress", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "meeting"));
        // Hold every discard until the stand-in's copy was compared, and keep the upload progress.
        await page.evaluate(() => {
            const w = window as unknown as { __mivo_page: { env: { bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } }; queue: { reach: (p: unknown) => void } }; reaches: unknown[]; discards: string[]; release: () => void };
            w.reaches = [];
            w.discards = [];
            let release!: () => void;
            const released = new Promise<void>((ok) => (release = ok));
            w.release = release;
            const b = w.__mivo_page.env.bridge;
            const invoke = b.invoke.bind(b);
            b.invoke = (cmd, args) => {
                if (cmd !== "discard_local") return invoke(cmd, args);
                w.discards.push((args as { path: string }).path);
                return released.then(() => invoke(cmd, args));
            };
            const q = w.__mivo_page.queue;
            const reach = q.reach.bind(q);
            q.reach = (p) => {
                w.reaches.push(p);
                reach(p);
            };
        });
        await page.waitForSelector('.state[data-state="recording"]', { timeout: 15_000 });
        expect(await page.textContent("h1")).toBe("Weekly planning");
        // The microphone (-20 dBFS) is louder than the meeting (-24 dBFS): the microphone's meter moves
        // and the meeting's half says it is heard (its own loudness is not in the status).
        await page.waitForFunction(() => document.querySelector(".half-sys .heard-level")?.getAttribute("data-heard") === "yes" && Number(document.querySelector(".level-mic")?.getAttribute("value")) > 0, null, { timeout: 10_000 });
        const id = await page.evaluate(() => (window as unknown as { __mivo_page: { session: { id: string } } }).__mivo_page.session.id);
        expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
        // The page creates the meeting on the service beside starting the capture, so it can land later.
        const meeting = async () => (await get<Record<string, { title?: string; status?: string; origin?: string }>>("/_standin/meetings"))[id];
        await expect.poll(meeting, { timeout: 10_000 }).toMatchObject({ title: "Weekly planning", status: "recording", origin: "recorded" });

        await page.waitForFunction(() => Number(document.querySelector("[data-written]")?.getAttribute("data-written")) >= 10, null, { timeout: 20_000 });
        expect(await page.textContent('[data-act="stop"]')).toBe("Stop");
        await page.click('[data-act="stop"]');
        await page.waitForFunction(() => (window as unknown as { discards: string[] }).discards.length > 0, null, { timeout: 30_000 });
        const local = await page.evaluate(() => (window as unknown as { discards: string[] }).discards[0]!);
        const held = join(tmp, "service", "recordings", id, "audio");
        expect(existsSync(held)).toBe(true);
        const sent = readFileSync(local);
        expect(sent.length).toBeGreaterThan(1000);
        expect(readFileSync(held).equals(sent)).toBe(true);

        const reaches = (await page.evaluate(() => (window as unknown as { reaches: { recordingId: string; sent: number; total: number }[] }).reaches)).filter((r) => r.recordingId === id);
        expect(reaches.length).toBeGreaterThan(1);
        for (let i = 1; i < reaches.length; i++) expect(reaches[i]!.sent).toBeGreaterThanOrEqual(reaches[i - 1]!.sent);
        expect(reaches.at(-1)).toMatchObject({ sent: sent.length, total: sent.length });
        await page.evaluate(() => (window as unknown as { release: () => void }).release());
        await page.waitForFunction(() => !document.querySelector(".queue li"), null, { timeout: 10_000 });
        expect(await page.evaluate(() => JSON.parse(localStorage.getItem("mivo.uploaded.ids") ?? "[]"))).toContain(local.split("/").pop()!.replace(/\.[^.]*$/, ""));
        // The page's own requests went to the stand-in with the session's token and language.
        const log = await get<{ method: string; path: string; headers: [string, string][]; body?: unknown }[]>("/_standin/log");
        const create = log.find((r) => r.method === "POST" && r.path === "/v1/recordings")!;
        expect(Object.fromEntries(create.headers.map(([k, v]) => [k.toLowerCase(), v]))).toMatchObject({ authorization: "Bearer meeting-token", "x-mivo-lang": "en" });
        // The live channel: open to the stand-in with the session's token; a change reaches the page.
        expect(log.some((r) => r.method === "GET" && r.path === "/v1/live?surface=windows")).toBe(true);
        const pushed = await (await fetch(`${service}/_standin/live`, { method: "POST", body: JSON.stringify({ kind: "recordings" }) })).json();
        expect(pushed).toEqual({ sent: 1 });
        await page.waitForFunction(() => (window as unknown as { __mivo_page: { changes: string[] } }).__mivo_page.changes.includes("recordings"));
        await page.close();
    }, 90_000);

    it("an uncaught script error reaches the stand-in as usage events and a diagnostics report", async () => {
        await fetch(`${service}/_standin/reset`, { method: "POST" });
        const key = "k".repeat(48);
        const page = await open_main(key);
        onTestFailed(() => keep_screenshot(page, "usage"));
        await page.waitForSelector("nav.tabs", { timeout: 15_000 });
        const label = await page_label(page);
        const console_lines: string[] = [];
        page.on("console", (m) => console_lines.push(m.text()));
        await page.evaluate(() => setTimeout(() => {
            throw new Error("a probe that nobody caught");
        }, 0));
        if (!is_release(label)) {
            // A build from a tree with changes reports nothing: the crash stays in the page's console.
            await expect.poll(() => console_lines.some((l) => l.includes("[mivo] crash: a probe that nobody caught")), { timeout: 5000 }).toBe(true);
            expect((await get<{ path: string }[]>("/_standin/log")).filter((r) => r.path === "/v1/diag")).toEqual([]);
            await page.close();
            return;
        }
        type Logged = { method: string; path: string; body?: { api_key?: string; batch?: { event: string; properties: Record<string, unknown> }[]; kind?: string; detail?: string; build?: string } };
        let log: Logged[] = [];
        for (let i = 0; i < 50; i++) {
            log = await get<Logged[]>("/_standin/log");
            if (log.some((r) => r.path === "/v1/usage" && r.body?.batch?.some((e) => e.properties.$exception_fingerprint === "mivo:crash")) && log.some((r) => r.path === "/v1/diag" && r.body?.kind === "crash")) break;
            await new Promise((ok) => setTimeout(ok, 100));
        }
        // Other reports may go first (this shell has no tray, for one); the crash is found by its place.
        const usage = log.find((r) => r.method === "POST" && r.path === "/v1/usage" && r.body?.batch?.some((e) => e.properties.$exception_fingerprint === "mivo:crash"))!;
        expect(usage.body!.api_key).toBe(key);
        const thrown = usage.body!.batch!.find((e) => e.event === "$exception" && e.properties.$exception_fingerprint === "mivo:crash")!;
        expect(thrown.properties).toMatchObject({ distinct_id: "u1", surface: "windows", $exception_level: "error", $exception_fingerprint: "mivo:crash" });
        const list = thrown.properties.$exception_list as { value: string; mechanism: { handled: boolean }; stacktrace: { frames: { filename: string }[] } }[];
        expect(list[0]).toMatchObject({ value: "a probe that nobody caught", mechanism: { handled: false } });
        const diag = log.find((r) => r.method === "POST" && r.path === "/v1/diag" && r.body?.kind === "crash")!;
        expect(diag.body).toMatchObject({ kind: "crash", build: label });
        expect(diag.body!.detail!.startsWith("a probe that nobody caught")).toBe(true);
        await page.close();
    }, 30_000);

    it("a question on the Ask screen is answered as the stand-in streams it", async () => {
        await fetch(`${service}/_standin/config`, { method: "POST", body: JSON.stringify({ askPieces: ["We decided ", "to meet ", "on Friday."], askDelay: 0.3 }) });
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "ask"));
        await page.click('nav [data-screen="ask"]');
        await page.fill("textarea.question", "When do we meet?");
        // What the answer shows is noted in the page as it changes: a piece stands for 0.3 s, less than
        // a look from here may take on a busy machine.
        await page.evaluate(() => {
            const w = window as unknown as { shown: string[] };
            w.shown = [];
            new MutationObserver(() => {
                const a = document.querySelector(".answer");
                if (a) w.shown.push(`${a.getAttribute("data-busy")}|${a.textContent}`);
            }).observe(document.getElementById("app")!, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        await page.click('[data-act="ask-send"]');
        await page.waitForSelector('.answer[data-busy="no"]', { timeout: 10_000 });
        // The first piece showed while the rest was still on its way.
        expect(await page.evaluate(() => (window as unknown as { shown: string[] }).shown)).toContain("yes|We decided ");
        expect(await page.textContent(".answer")).toBe("We decided to meet on Friday.");
        expect(await page.textContent(".asked")).toBe("When do we meet?");
        const log = await get<{ method: string; path: string; body?: unknown }[]>("/_standin/log");
        expect(log.find((r) => r.method === "POST" && r.path === "/v1/ask")?.body).toEqual({ question: "When do we meet?" });
        await page.waitForSelector(".asks li", { timeout: 10_000 });
        expect(await page.textContent(".asks li")).toContain("When do we meet?");
        await page.close();
    }, 30_000);

    it("a problem report reaches the stand-in with the screen it was opened on", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "problem"));
        await page.click('nav [data-screen="account"]');
        await page.click('[data-act="problem"]');
        await page.fill("textarea.problem-note", "The meters stay still.");
        await page.click('[data-act="problem-send"]');
        await page.waitForSelector('[data-note="report-sent"]', { timeout: 10_000 });
        const log = await get<{ method: string; path: string; body?: Record<string, unknown> }[]>("/_standin/log");
        expect(log.find((r) => r.method === "POST" && r.path === "/v1/feedback")?.body).toMatchObject({ note: "The meters stay still.", screen: "account", build: await page_label(page), surface: "windows" });
        await page.close();
    }, 30_000);

    it("what a run that ended during an upload left in the pages' storage holds nothing at the next start: its lock is free, its import says why it cannot go", async () => {
        // An ended run's page left its lock and an import it had not sent, as a quit during the upload
        // leaves them; this run's page opens in a browser of its own that holds them.
        const talk = join(tmp, "Music", "talk.wav");
        mkdirSync(join(tmp, "Music"), { recursive: true });
        writeFileSync(talk, Buffer.alloc(44));
        const own = await stage!.launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 520, height: 720 } });
        await own.addInitScript(
            ([base, path]) => {
                if (localStorage.getItem("mivo.session")) return;
                localStorage.setItem("mivo.session", JSON.stringify({ token: "meeting-token", user: { id: "u1", name: "Tester" } }));
                localStorage.setItem("mivo.lock.upload", JSON.stringify({ holder: "fb077bdbd53d7", at: Date.now() }));
                const capture = { audio: path, fileDurationSec: 5, wallClockSec: null, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/wav", interruptions: 0, restartAttempts: 0, client: { origin: "import", sourceName: "talk.wav", bytes: 44 } };
                localStorage.setItem("mivo.pending", JSON.stringify([{ recordingId: "imp-left", capture, at: Date.now() - 60_000, attempts: 1, startedAt: new Date().toISOString(), user: "u1", title: "talk" }]));
                (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
            },
            [service, talk],
        );
        const page = await own.newPage();
        onTestFailed(() => keep_screenshot(page, "ended-run-lock"));
        await page.goto(`${address.origin}/index.html?window=main#token=${address.token}`);
        await page.waitForSelector("nav.tabs", { timeout: 15_000 });
        await page.click('nav [data-screen="uploads"]');
        await page.waitForSelector('.queue li[data-id="imp-left"][data-state="terminal"]', { timeout: 10_000 });
        expect(await page.textContent('.queue li[data-id="imp-left"] .refusal p')).toBe(
            "Mivo may not read this file: it lies outside Mivo's own folder and was not picked since Mivo last started. Import the file again to send it.",
        );
        expect(await page.$('.queue li[data-id="imp-left"] [data-act="upload-remove"]')).not.toBeNull();
        // The program names its run to every page; the pass took the lock under that name and freed it.
        const run = await page.evaluate(() => (window as unknown as { __MIVO_RUN__?: unknown }).__MIVO_RUN__);
        expect(run).toMatch(/^[0-9a-f]{32}$/);
        expect(await page.evaluate(() => localStorage.getItem("mivo.lock.upload"))).toBe("null");
        await page.click('.queue li[data-id="imp-left"] [data-act="upload-remove"]');
        await page.waitForSelector(".empty-state", { timeout: 5000 });
        await own.close();
    }, 30_000);

    it("during all-day the Record tab opens the all-day screen, nothing of the day is sent or discarded, and every page lists the meeting the day kept", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "all-day-record-tab"));
        // The day listens to a microphone that speaks, so that it keeps a meeting.
        if (speech_mic) await page.evaluate((mic) => localStorage.setItem("mivo.desktop.mic", JSON.stringify(mic)), speech_mic);
        // The page's status questions, and every command that would take the day for a meeting.
        await count_commands(page, "asked", ["plugin:capture|capture_status"]);
        await count_commands(page, "harmful", ["push_live", "plugin:capture|stop_capture", "discard_local", "plugin:capture|start_capture", "abandon_live"]);
        // A page opened before the day starts, as a second tab of the same program.
        const before = await open_main();
        await before.waitForSelector("nav.tabs", { timeout: 15_000 });
        await page.click('nav [data-screen="allday"]');
        await page.click('[data-act="allday-start"]');
        await page.waitForSelector('.state[data-state="running"]', { timeout: 15_000 });
        const piece = join(tmp, "data", "app.mivo.desktop", "recordings", "allday", "pieces", "0.ogg");
        expect(existsSync(piece)).toBe(true);
        // The page opened before shows the day within one poll, without a press: its All day screen
        // and the tab's mark, not "Every recording is uploaded." nor "All-day mode is off.".
        await before.waitForSelector('nav [data-screen="allday"][aria-current="page"]', { timeout: 5000 });
        await before.waitForSelector('.state[data-state="running"]', { timeout: 5000 });
        expect(await before.getAttribute('nav [data-screen="allday"]', "data-live")).toBe("yes");
        // Its Record shows the running day as a freshly opened page does, and starts no meeting.
        await count_commands(before, "starts", ["plugin:capture|start_capture"]);
        await before.click('nav [data-screen="record"]');
        await before.waitForSelector('nav [data-screen="allday"][aria-current="page"]', { timeout: 5000 });
        await before.waitForSelector('.state[data-state="running"]', { timeout: 5000 });
        expect(await before.evaluate(() => (window as unknown as { starts: number }).starts)).toBe(0);
        expect(await before.$(".error")).toBeNull();

        await page.click('nav [data-screen="record"]');
        await page.waitForFunction(() => (window as unknown as { asked: number }).asked > 0);
        await page.waitForSelector('nav [data-screen="allday"][aria-current="page"]', { timeout: 5000 });
        expect(await page.isVisible('.state[data-state="running"]')).toBe(true);
        // The program's start said what the day records (the simulated machine has both sources).
        expect(await page.textContent('.day-card [data-line="records"]')).toBe("Records the microphone and the computer's sound.");
        // The day's recording is never taken for a meeting: no meeting pushed, stopped or discarded.
        expect(await page.evaluate(() => (window as unknown as { harmful: number }).harmful)).toBe(0);
        expect(existsSync(piece)).toBe(true);

        await page.click('[data-act="allday-stop"]');
        await page.waitForSelector('.state[data-state="stopped"]', { timeout: 60_000 });
        // The other page shows the end within a poll, with what the day recorded and kept.
        await before.waitForSelector('.state[data-state="stopped"]', { timeout: 5000 });
        await before.waitForSelector('.day-kept [data-line="recorded"]', { timeout: 5000 });
        expect(await before.textContent('.day-kept [data-line="recorded"]')).toBe(await page.textContent('.day-kept [data-line="recorded"]'));
        if (speech_mic) {
            // The day kept its meeting: the page that stopped it lists it, so does the other page (the
            // program lists a meeting only until a page took it over), and so does a page opened now.
            const meetings = (p: Page) => p.$$eval(".day-meetings li", (lis) => lis.map((li) => `${li.getAttribute("data-id")} ${li.textContent}`));
            expect(await page.textContent('.day-kept [data-line="meetings"]')).toBe("Meetings kept: 1");
            await page.waitForSelector(".day-meetings li", { timeout: 5000 });
            const listed = await meetings(page);
            expect(listed).toHaveLength(1);
            await before.waitForSelector(".day-meetings li", { timeout: 5000 });
            expect(await meetings(before)).toEqual(listed);
            const after = await open_main();
            await after.waitForSelector("nav.tabs", { timeout: 15_000 });
            await after.click('nav [data-screen="allday"]');
            await after.waitForSelector(".day-meetings li", { timeout: 5000 });
            expect(await meetings(after)).toEqual(listed);
            expect(await after.textContent('.day-kept [data-line="meetings"]')).toBe("Meetings kept: 1");
            await after.close();
            await page.evaluate(() => localStorage.removeItem("mivo.desktop.mic"));
        }
        await before.close();
        await page.close();
    }, 90_000);

    it("during a recording every short press on Pause takes effect, and the focus stays on the controls while the status changes", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "pause-presses"));
        await page.waitForSelector("nav.tabs", { timeout: 15_000 });
        await page.click('nav [data-screen="record"]');
        // A new recording, unless one runs already (the launch link's, when this case runs alone).
        await page.waitForSelector('[data-act="start"], [data-act="pause"]', { timeout: 15_000 });
        if (await page.$('[data-act="start"]')) await page.click('[data-act="start"]');
        await page.waitForSelector('.state[data-state="recording"]', { timeout: 15_000 });
        await count_commands(page, "holds", ["plugin:capture|pause_capture", "plugin:capture|resume_capture"]);
        await count_answers(page, "statuses", "plugin:capture|capture_status");
        await page.evaluate(() => {
            const w = window as unknown as { sequence: string[]; __mivo_page: { env: { bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } } } };
            w.sequence = [];
            const b = w.__mivo_page.env.bridge;
            const invoke = b.invoke.bind(b);
            b.invoke = (cmd, args) => {
                if (cmd === "plugin:capture|pause_capture" || cmd === "plugin:capture|resume_capture") w.sequence.push(cmd.slice(15));
                return invoke(cmd, args);
            };
        });
        // Twenty presses of 60 ms, 180 ms apart, as a person clicks, while the page polls the status four times a second.
        const pause = page.locator('[data-act="pause"]');
        for (let i = 0; i < 20; i++) {
            // Aimed at the button as it is now (a page that rebuilds its controls may have just swapped
            // it, and asking again finds the new one), for at most 5 s.
            let box: { x: number; y: number; width: number; height: number } | null = null;
            for (const end = Date.now() + 5000; !box && Date.now() < end; ) box = await pause.boundingBox({ timeout: 1000 }).catch(() => null);
            if (!box) throw new Error(`press ${i + 1}: the Pause button had no place on the page for 5 s`);
            await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
            await page.mouse.down();
            await page.waitForTimeout(60);
            await page.mouse.up();
            await page.waitForTimeout(120);
        }
        await page.waitForFunction(() => (window as unknown as { holds: number }).holds >= 20, null, { timeout: 5000 }).catch(() => undefined);
        expect(await page.evaluate(() => (window as unknown as { holds: number }).holds)).toBe(20);
        // Each press turned the state: pause and resume in turn, ending where it began, as the program confirms.
        expect(await page.evaluate(() => (window as unknown as { sequence: string[] }).sequence)).toEqual(Array.from({ length: 20 }, (_, i) => (i % 2 === 0 ? "pause_capture" : "resume_capture")));
        // The status answers after the last press say it records too.
        await more_answers(page, "statuses", 2);
        expect(await page.getAttribute(".badge.state", "data-state")).toBe("recording");
        // The pressed button keeps the focus through a second of status answers (four); Tab goes on to Stop,
        // which keeps it through the answers after.
        await more_answers(page, "statuses", 4);
        expect(await page.evaluate(() => document.activeElement?.getAttribute("data-act"))).toBe("pause");
        await page.keyboard.press("Tab");
        await more_answers(page, "statuses", 2);
        expect(await page.evaluate(() => document.activeElement?.getAttribute("data-act"))).toBe("stop");
        // The meters move while it records and both rest while it is paused: the microphone's at
        // nothing, and the meeting's half (whose loudness the status does not give) is not lit.
        await page.waitForFunction(() => Number(document.querySelector("meter.level-mic")?.getAttribute("value")) > 0.5, null, { timeout: 5000 });
        expect(await page.$(".half-sys meter")).toBeNull();
        await page.click('[data-act="pause"]');
        await page.waitForSelector('.badge.state[data-state="paused"]', { timeout: 5000 });
        await more_answers(page, "statuses", 3);
        expect(await page.getAttribute("meter.level-mic", "value")).toBe("0");
        expect(await page.getAttribute(".half-sys .heard-level", "data-heard")).toBe("no");
        await page.click('[data-act="pause"]');
        await page.waitForSelector('.badge.state[data-state="recording"]', { timeout: 5000 });
        await page.waitForFunction(() => Number(document.querySelector("meter.level-mic")?.getAttribute("value")) > 0.5, null, { timeout: 5000 });
        await page.close();
    }, 60_000);

    it("a page whose program was killed says so, and stops asking the program and reporting", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "gone"));
        // A recording of its own, unless one runs already (the case before's, paused or not): the page
        // shows it with its controls (a slow first status answer lands the page elsewhere, and the
        // Record tab asks again).
        await page.waitForSelector("nav.tabs", { timeout: 15_000 });
        for (let i = 0; i < 3 && !(await page.$('[data-act="pause"]')); i++) {
            await page.click('nav [data-screen="record"]');
            await page.waitForSelector('[data-act="start"], [data-act="pause"]', { timeout: 5000 }).catch(() => undefined);
            if (await page.$('[data-act="start"]')) await page.click('[data-act="start"]');
            await page.waitForSelector('[data-act="pause"]', { timeout: 5000 }).catch(() => undefined);
        }
        await page.waitForSelector('[data-act="pause"]', { timeout: 1000 });
        await count_commands(page, "asked", null);
        const diag = async () => (await get<{ path: string }[]>("/_standin/log")).filter((r) => r.path === "/v1/diag").length;
        program.child.kill("SIGKILL");
        await new Promise((ok) => program.child.once("exit", ok));
        await page.waitForSelector(".lone.gone", { timeout: 5000 });
        expect(await page.textContent(".lone.gone h1")).toBe("Mivo has closed");
        expect(await page.$('[data-act="pause"]')).toBeNull();
        const asked = await page.evaluate(() => (window as unknown as { asked: number }).asked);
        const reported = await diag();
        await page.waitForTimeout(3000);
        expect(await page.evaluate(() => (window as unknown as { asked: number }).asked)).toBe(asked);
        expect(await diag()).toBe(reported);
        await page.close();
    }, 30_000);
});
