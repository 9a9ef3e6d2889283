// The dictation screen with 50 000 dictations in the journal, against the real program (browser
// shell, simulated machine), the local service stand-in and the project's speech-to-text peer. The
// journal has the shape a daily user's takes: seven lines a dictation (heard, kept, said, outcome,
// owner, measured, uploaded), 350 000 lines in all. The test prints each figure beside its goal
// (a test machine may be busy; it fails only far above them, where the screen is plainly broken):
//   - the first rows after the tab is pressed: as a person meets it, signed in through the browser
//     and pressing the tab a moment later (0 to 3 s); on a page that opened signed in (it reads the
//     newest window in the background); on a page pressed in the instant after its sign-in; and on
//     the first page of a program just started, pressed as soon as the tabs show (the program reads
//     its journal as it starts);
//   - a dictation made while the screen shows, from its "dictate-final" to its row, and its row's
//     text from each journal line that holds one (the heard line, the said line with the cleaned
//     text), timed against the moment the line is in the file;
//   - "Forget", from the confirmation to the row leaving; the journal is rewritten meanwhile.
// Then the oldest dictation is reached (by moving the window, and by searching).
import { closeSync, mkdirSync, openSync, readFileSync, readSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { follow_opener, MIVO, Program, PYTHON, SANITIZED, Stage } from "./program";

const COUNT = 50_000;
/// The goals, printed beside the figures, and the limits far above them where the test fails. A
/// sanitized program reads the journal some twenty times slower than a release build (its first
/// reading after its start, the first press after the first sign-in: 2.2 to 4.1 s against 0.12 to
/// 0.19 s), so its limits are four times as far.
const FIRST_ROWS_MS = 300;
const NEW_ROW_MS = 100;
const FORGET_MS = 300;
const SLOWER = SANITIZED ? 4 : 1;
const FIRST_ROWS_LIMIT_MS = 3000 * SLOWER;
const NEW_ROW_LIMIT_MS = 2000 * SLOWER;
const FORGET_LIMIT_MS = 3000 * SLOWER;
const HEARD = "a brand new dictation";
const END = Date.now() - 3_600_000;

// Ctrl + Win held for a second every four seconds: once the page has armed dictation and shows the
// screen, the next press is the dictation the test waits for.
const PRESSES = Array.from({ length: 40 }, (_, i) => 8 + 4 * i).flatMap((at) => [
    { at, key: "ctrl-left", down: true },
    { at, key: "win-left", down: true },
    { at: at + 1, key: "win-left", down: false },
    { at: at + 1, key: "ctrl-left", down: false },
]);

let stage: Stage | undefined;
let data: string;
/// The journal's text, for a program of its own started later.
let journal_text = "";
let service = "";
let origin = "";
let token = "";
let program: Program;
let context: BrowserContext;

/// The history id of the n-th dictation (0 the oldest), a minute apart and ending an hour ago.
function release_of(n: number): number {
    return END - (COUNT - 1 - n) * 60_000;
}
function id_of(n: number): string {
    return `${release_of(n).toString(16)}-d${(n % 997) + 1}`;
}

/// 50 000 dictations of seven lines each; the oldest alone says "aardvark".
function journal(): string {
    const lines: string[] = [];
    for (let i = 0; i < COUNT; i++) {
        const id = id_of(i);
        const at = new Date(release_of(i)).toISOString();
        const later = new Date(release_of(i) + 900).toISOString();
        const sent = new Date(release_of(i) + 700_000).toISOString();
        const said = i === 0 ? "the aardvark came first" : `we met to talk about the plan for the spring, dictation number ${i}`;
        lines.push(
            `{"id":"${id}","at":"${at}","heard":"${said}","language":"en"}`,
            `{"id":"${id}","at":"${at}","audio":"dictations/${id}.ogg","ms":4200,"user":"u1"}`,
            `{"id":"${id}","at":"${at}","said":"${said}","text":"${said}.","language":"en","app":"notes","bundle":"notes.exe"}`,
            `{"id":"${id}","at":"${later}","outcome":"pasted"}`,
            `{"id":"${id}","at":"${later}","kind":"owner","user":"u1"}`,
            `{"id":"${id}","at":"${later}","kind":"measured","waitMs":420,"cleanup":"ran","tripped":null,"outcome":"pasted"}`,
            `{"id":"${id}","at":"${sent}","kind":"uploaded"}`,
        );
    }
    return lines.join("\n") + "\n";
}

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-history-scale");
    data = join(stage.tmp, "data", "app.mivo.desktop");
    mkdirSync(join(data, "dictations"), { recursive: true });
    journal_text = journal();
    writeFileSync(join(data, "dictations.jsonl"), journal_text);
    // The speech-to-text peer answers every finish with the same words.
    const peer_port = await stage.peer({ on_finish: [{ tokens: [{ text: HEARD, is_final: true, language: "en" }, { text: "<fin>", is_final: true }] }] });
    service = await stage.standin(["--dictation", "--stt", `ws://127.0.0.1:${peer_port}/stream`], 180);
    // The system browser of a sign-in: follows the sign-in address to the program's loopback callback.
    follow_opener(join(stage.tmp, "bin"));
    program = await stage.program({
        machine: {
            inputs: [{ id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
            outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { silence: true } }],
            defaultInput: "mic-1",
            defaultOutput: "spk-1",
            events: PRESSES,
        },
        bin: join(stage.tmp, "bin"),
        home: stage.tmp,
        env: { MIVO_CALLBACK_PORTS: "0" },
    });
    ({ origin, token } = await program.address());
    context = await stage.chromium({ width: 900, height: 900 });
}, 90_000);

afterAll(() => stage?.end());

/// The main page, signed in or signed out. It notes when
/// each dictation row first showed and when it left, by its id, and when each final text reached
/// the page (before the page's own handler runs).
async function open_main(signed: boolean, where: { origin: string; token: string } = { origin, token }): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript(
        ([base, signed_in]) => {
            if (signed_in) localStorage.setItem("mivo.session", JSON.stringify({ token: "scale-token", user: { id: "u1", name: "Tester" } }));
            else localStorage.removeItem("mivo.session");
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base as string;
            const w = window as unknown as { shown: Record<string, number>; left: Record<string, number>; texts: Record<string, [number, string][]>; finals: Record<string, number>; history_calls: Record<number, [number, number?]>; WebSocket: typeof WebSocket };
            w.shown = {};
            w.left = {};
            // Each row's text as it changed, with when.
            w.texts = {};
            w.finals = {};
            // Each reading of the history by its call's id: when it was asked and when it was answered.
            w.history_calls = {};
            new MutationObserver((records) => {
                const now = Date.now();
                for (const li of document.querySelectorAll<HTMLElement>("li[data-id]")) {
                    w.shown[li.dataset.id!] ??= now;
                    const text = li.querySelector(".text")?.textContent ?? "";
                    const seen = (w.texts[li.dataset.id!] ??= []);
                    if (seen.at(-1)?.[1] !== text) seen.push([now, text]);
                }
                for (const r of records)
                    for (const n of r.removedNodes) if (n instanceof HTMLElement && n.matches("li[data-id]") && !document.querySelector(`li[data-id="${n.dataset.id}"]`)) w.left[n.dataset.id!] ??= now;
            }).observe(document, { childList: true, subtree: true, characterData: true });
            const Native = w.WebSocket;
            w.WebSocket = class extends Native {
                constructor(url: string | URL, protocols?: string | string[]) {
                    super(url, protocols);
                    this.addEventListener("message", (m) => {
                        const at = Date.now();
                        const msg = typeof m.data === "string" && m.data.includes('"dictate-final"') ? JSON.parse(m.data) : null;
                        if (msg?.event === "dictate-final" && typeof msg.payload?.historyId === "string") w.finals[msg.payload.historyId] ??= at;
                        const id = typeof m.data === "string" ? /^\{"id":(\d+),/.exec(m.data) : null;
                        const call = id ? w.history_calls[Number(id[1])] : undefined;
                        if (call && call[1] === undefined) call[1] = at;
                    });
                }
                override send(data: string | ArrayBufferLike | Blob | ArrayBufferView): void {
                    if (typeof data === "string" && data.includes('"cmd":"dictation_history"')) w.history_calls[(JSON.parse(data) as { id: number }).id] = [Date.now()];
                    super.send(data);
                }
            };
        },
        [service, signed] as const,
    );
    await page.goto(`${where.origin}/index.html?window=main#token=${where.token}`);
    return page;
}

const seen = (page: Page, what: "shown" | "left", id: string) => page.evaluate(([w, i]) => (window as unknown as Record<string, Record<string, number>>)[w!]![i!]!, [what, id] as const);

/// Presses the dictation tab now; answers when.
function press_tab(page: Page): Promise<number> {
    return page.evaluate(() => {
        const t = Date.now();
        document.querySelector<HTMLElement>('nav [data-screen="dictation"]')!.click();
        return t;
    });
}

/// Watches the journal's new lines, every 5 ms, from its end now: when each dictation's heard and said
/// lines were first in the file ("ID heard", "ID said"), until `stop`.
function watch_journal(file: string): { stop(): Map<string, number> } {
    const at = new Map<string, number>();
    let offset = statSync(file).size;
    let rest = "";
    const look = () => {
        const size = statSync(file).size;
        if (size <= offset) return;
        const fd = openSync(file, "r");
        const buf = Buffer.alloc(size - offset);
        readSync(fd, buf, 0, buf.length, offset);
        closeSync(fd);
        offset = size;
        const now = Date.now();
        const lines = (rest + buf.toString("utf8")).split("\n");
        rest = lines.pop() ?? "";
        for (const l of lines) {
            const r = JSON.parse(l) as { id?: string; heard?: unknown; said?: unknown };
            const kind = r.heard !== undefined ? "heard" : r.said !== undefined ? "said" : null;
            if (r.id && kind && !at.has(`${r.id} ${kind}`)) at.set(`${r.id} ${kind}`, now);
        }
    };
    const timer = setInterval(look, 5);
    return {
        stop() {
            clearInterval(timer);
            look();
            return at;
        },
    };
}

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("the dictation screen with 50 000 dictations", () => {
    it("as a person meets it: signed in through the browser, the tab pressed a moment later shows its first rows at once", async () => {
        const newest = id_of(COUNT - 1);
        // The moments after the sign-in at which the tab is pressed, each on a page of its own.
        const moments = [0, 500, 1000, 1500, 2000, 2500, 3000];
        const figures: number[] = [];
        for (const wait of moments) {
            const page = await open_main(false);
            onTestFailed(() => keep_screenshot(page, "history-scale-person"));
            await page.waitForSelector('[data-provider="google"]', { timeout: 20_000 });
            // Which readings of the history the page asks the program for, and when.
            await page.evaluate(() => {
                const w = window as unknown as { readings: { args: unknown; at: number }[]; __mivo_page: { env: { bridge: { invoke: (c: string, a: unknown) => Promise<unknown> } } } };
                w.readings = [];
                const b = w.__mivo_page.env.bridge;
                const invoke = b.invoke.bind(b);
                b.invoke = (cmd, args) => {
                    if (cmd === "dictation_history") w.readings.push({ args, at: Date.now() });
                    return invoke(cmd, args);
                };
            });
            await page.click('[data-provider="google"]');
            await page.waitForSelector("nav.tabs", { timeout: 20_000 });
            await page.waitForTimeout(wait);
            const clicked = await press_tab(page);
            await page.waitForSelector(`li[data-id="${newest}"]`, { timeout: 30_000 });
            figures.push((await seen(page, "shown", newest)) - clicked);
            // Before the press the page read the newest window alone: taking in the whole history
            // would hold the page just when a person is likely to press the tab.
            const readings = await page.evaluate(() => (window as unknown as { readings: { args: unknown; at: number }[] }).readings);
            expect(readings.filter((r) => r.at < clicked && JSON.stringify(r.args) === "{}")).toEqual([]);
            await page.close();
        }
        console.log(`first rows after a sign-in, the tab pressed ${moments.map((m) => m / 1000).join(", ")} s after it: ${figures.join(", ")} ms after the click (goal <= ${FIRST_ROWS_MS} ms)`);
        expect(Math.max(...figures)).toBeLessThanOrEqual(FIRST_ROWS_LIMIT_MS);
    }, 120_000);

    it("on a page that opened signed in, the tab pressed in the first seconds after the page loaded shows its first rows at once", async () => {
        const newest = id_of(COUNT - 1);
        const moments = [0, 250, 500, 750, 1000, 1500, 2000];
        const figures: number[] = [];
        for (const wait of moments) {
            const page = await open_main(true);
            onTestFailed(() => keep_screenshot(page, "history-scale-load"));
            await page.waitForSelector('nav [data-screen="dictation"]', { timeout: 20_000 });
            if (wait) await page.waitForTimeout(wait);
            const clicked = await press_tab(page);
            await page.waitForSelector(`li[data-id="${newest}"]`, { timeout: 30_000 });
            figures.push((await seen(page, "shown", newest)) - clicked);
            await page.close();
        }
        console.log(`first rows on a page opened signed in, the tab pressed ${moments.map((m) => m / 1000).join(", ")} s after its tabs showed: ${figures.join(", ")} ms after the click (goal <= ${FIRST_ROWS_MS} ms)`);
        expect(Math.max(...figures)).toBeLessThanOrEqual(FIRST_ROWS_LIMIT_MS);
    }, 120_000);

    it("on the first page of a program just started, the tab pressed as soon as the tabs show shows its first rows at once", async () => {
        // A program of its own, on a copy of the journal, whose first page is this one.
        const home = join(stage!.tmp, "fresh");
        mkdirSync(join(home, "data", "app.mivo.desktop", "dictations"), { recursive: true });
        writeFileSync(join(home, "data", "app.mivo.desktop", "dictations.jsonl"), journal_text);
        const program = await stage!.program({ home, env: { MIVO_CALLBACK_PORTS: "0" } });
        const page = await open_main(true, await program.address());
        onTestFailed(() => keep_screenshot(page, "history-scale-fresh"));
        await page.waitForSelector('nav [data-screen="dictation"]', { timeout: 20_000 });
        const clicked = await press_tab(page);
        const newest = id_of(COUNT - 1);
        await page.waitForSelector(`li[data-id="${newest}"]`, { timeout: 30_000 });
        const first = (await seen(page, "shown", newest)) - clicked;
        // The program's own part: how long its first reading of the history took to answer.
        const calls = await page.evaluate(() => Object.entries((window as unknown as { history_calls: Record<string, [number, number?]> }).history_calls));
        const [, [asked, answered]] = calls.sort((a, b) => Number(a[0]) - Number(b[0]))[0]!;
        console.log(`first rows on the first page of a program just started, the tab pressed as soon as the tabs showed: ${first} ms after the click (goal <= ${FIRST_ROWS_MS} ms); the program answered its first reading in ${answered! - asked} ms`);
        expect(first).toBeLessThanOrEqual(FIRST_ROWS_LIMIT_MS);
        await page.close();
        await program.stop();
    }, 120_000);

    it("shows its first rows at once (also right after the sign-in), a new dictation as soon as it is heard, forgets at once, and reaches the oldest", async () => {
        const newest = id_of(COUNT - 1);
        const figures = { push: (f: string) => console.log(f) };

        // A page pressed right after its sign-in: it holds nothing of the history yet.
        const fresh = await open_main(false);
        onTestFailed(() => keep_screenshot(fresh, "history-scale-sign-in"));
        await fresh.waitForSelector('[data-provider="google"]', { timeout: 20_000 });
        // The sign-in's answer lands the page as a press of a provider does once the browser came
        // back (the browser round trip itself is not what is measured); the tab is pressed at once.
        const signed_click = await fresh.evaluate(() => {
            const p = (window as unknown as { __mivo_page: { landed(s: unknown, adopted: number): void; draw(): void } }).__mivo_page;
            p.landed({ token: "scale-token", user: { id: "u1", name: "Tester" } }, 0);
            return new Promise<number>((ok) =>
                queueMicrotask(() => {
                    const t = Date.now();
                    document.querySelector<HTMLElement>('nav [data-screen="dictation"]')!.click();
                    ok(t);
                }),
            );
        });
        await fresh.waitForSelector(`li[data-id="${newest}"]`, { timeout: 30_000 });
        const after_sign_in = (await seen(fresh, "shown", newest)) - signed_click;
        figures.push(`first rows right after the sign-in ${after_sign_in} ms after the click (goal <= ${FIRST_ROWS_MS} ms)`);
        expect(after_sign_in).toBeLessThanOrEqual(FIRST_ROWS_LIMIT_MS);
        await fresh.close();

        // A page that opened signed in reads the newest window in the background; a person presses the
        // tab a moment later, not in the instant the reading ends.
        const page = await open_main(true);
        onTestFailed(() => keep_screenshot(page, "history-scale"));
        await page.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
        await page.waitForFunction(() => ((window as unknown as { __mivo_page: { history: unknown[] } }).__mivo_page.history.length ?? 0) >= 100, null, { timeout: 30_000 });
        await page.waitForTimeout(1000);
        const clicked = await press_tab(page);
        await page.waitForSelector(`li[data-id="${newest}"]`, { timeout: 30_000 });
        const first = (await seen(page, "shown", newest)) - clicked;
        figures.push(`first rows ${first} ms after the click (goal <= ${FIRST_ROWS_MS} ms)`);
        expect(first).toBeLessThanOrEqual(FIRST_ROWS_LIMIT_MS);
        expect(await page.locator("li[data-id]").count()).toBeLessThanOrEqual(100);
        // (Dictations made before the screen showed, during the cases before, may be among them already.)
        expect(await page.textContent('[data-window="top"] .range')).toMatch(/^1–100 of 50,0\d\d$/);

        // The next press while the screen shows: its row appears from the final text. (Finals that
        // came before the screen showed are not counted.) The journal's new lines are watched: when
        // each dictation's heard and said lines are in the file.
        const lines_at = watch_journal(join(data, "dictations.jsonl"));
        await page.evaluate(() => ((window as unknown as { finals: object }).finals = {}));
        await page.waitForFunction(() => Object.keys((window as unknown as { finals: object }).finals).length > 0, null, { timeout: 30_000 });
        const [id, heard_at] = Object.entries(await page.evaluate(() => (window as unknown as { finals: Record<string, number> }).finals))[0]!;
        await page.waitForSelector(`li[data-id="${id}"]`, { timeout: 5_000 });
        const delay = (await seen(page, "shown", id)) - heard_at;
        figures.push(`new dictation shown ${delay} ms after its final text reached the page (goal <= ${NEW_ROW_MS} ms)`);
        expect(delay).toBeLessThanOrEqual(NEW_ROW_LIMIT_MS);
        expect((await page.textContent(`li[data-id="${id}"] .text`))?.toLowerCase()).toContain(HEARD);
        expect(await page.locator("li[data-id]").first().getAttribute("data-id")).toBe(id);
        // The row's text follows the journal: the heard text from the heard line, the cleaned one
        // from the said line, and it is never empty.
        await page.waitForFunction((i) => (window as unknown as { texts: Record<string, [number, string][]> }).texts[i]?.some(([, t]) => t === "A brand new dictation."), id, { timeout: 10_000 });
        const written = lines_at.stop();
        const texts = await page.evaluate((i) => (window as unknown as { texts: Record<string, [number, string][]> }).texts[i]!, id);
        expect(texts.filter(([, t]) => !t.trim())).toEqual([]);
        const heard_line = written.get(`${id} heard`)!;
        const said_line = written.get(`${id} said`)!;
        expect(heard_line && said_line).toBeTruthy();
        const heard_row = texts.find(([at]) => at >= heard_line)?.[0] ?? texts[0]![0];
        const said_row = texts.find(([, t]) => t === "A brand new dictation.")![0];
        figures.push(`new dictation's row: its text ${heard_row - heard_line} ms after the heard line, the cleaned text ${said_row - said_line} ms after the said line (goal <= ${NEW_ROW_MS} ms)`);
        expect(said_row - said_line).toBeLessThanOrEqual(NEW_ROW_LIMIT_MS);

        // Forget the newest of the journal's own: the row leaves at the confirmation in the page's
        // dialog; the journal is rewritten (its lines gone, a deleted line in their place) without
        // the page waiting on it.
        await page.click(`li[data-id="${newest}"] [data-act="forget"]`);
        await page.waitForSelector('.forget.dialog [data-act="forget-yes"]');
        const confirmed = await page.evaluate(() => {
            const t = Date.now();
            document.querySelector<HTMLElement>('.forget.dialog [data-act="forget-yes"]')!.click();
            return t;
        });
        await page.waitForSelector(`li[data-id="${newest}"]`, { state: "detached", timeout: 10_000 });
        const forgot = (await seen(page, "left", newest)) - confirmed;
        figures.push(`forgotten row gone ${forgot} ms after the confirmation (goal <= ${FORGET_MS} ms)`);
        expect(forgot).toBeLessThanOrEqual(FORGET_LIMIT_MS);
        // The rewrite is flushed to the disk before it replaces the journal, and a busy disk (other
        // programs writing) can hold that flush for many seconds: the wait is for the forgetting's own
        // answer, a failure being the page's error, and only a forgetting that never ends is bounded.
        const rewritten_by = Date.now() + 60_000;
        for (;;) {
            const text = readFileSync(join(data, "dictations.jsonl"), "utf8");
            if (text.includes(`"id":"${newest}","kind":"deleted"`)) {
                // Only the lines that survive forgetting stay: its owner, and the mark that the
                // service was told (the page's history upload may have sent the deletion already).
                expect(text.split("\n").filter((l) => l.startsWith(`{"id":"${newest}",`) && !/"kind":"(owner|unsent)"/.test(l)).join("\n")).toBe("");
                break;
            }
            expect(await page.evaluate(() => (window as unknown as { __mivo_page: { history_error: string | null } }).__mivo_page.history_error)).toBeNull();
            if (Date.now() > rewritten_by) {
                const told = program.stderr.split("\n").filter((l) => /forget|history/i.test(l)).slice(-10).join("\n");
                expect.fail(`the journal was not rewritten within a minute of the confirmation; the program said:\n${told}`);
            }
            await new Promise((ok) => setTimeout(ok, 50));
        }
        figures.push(`journal rewritten ${Date.now() - confirmed} ms after the confirmation (in the background)`);

        // The oldest: at the far end of the window's moves, and found by a search over all of them.
        // The oldest window is a full one that ends at the oldest, as the newest begins at the newest.
        await page.click('[data-window="bottom"] [data-act="history-oldest"]');
        await page.waitForSelector(`li[data-id="${id_of(0)}"]`);
        expect(await page.textContent(`li[data-id="${id_of(0)}"] .text`)).toBe("the aardvark came first.");
        expect(await page.locator("li[data-id]").count()).toBe(100);
        expect(await page.locator("li[data-id]").last().getAttribute("data-id")).toBe(id_of(0));
        expect(await page.textContent('[data-window="top"] .range')).toMatch(/^49,9\d\d–50,0\d\d of 50,0\d\d$/);
        await page.click('[data-window="top"] [data-act="history-newest"]');
        await page.waitForSelector(`li[data-id="${id}"]`);
        await page.fill("input.history-search", "aardvark");
        await page.waitForSelector(`li[data-id="${id_of(0)}"]`);
        expect(await page.locator("li[data-id]").count()).toBe(1);
        await page.close();
    }, 150_000);
});
