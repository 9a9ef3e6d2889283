// Dictation on a full disk, against the real program (browser shell, simulated machine), the local
// service stand-in and the project's speech-to-text peer, with the data folder on an 8 MiB ext4 file
// system that the test makes and mounts (it needs root; else it is skipped, saying why). The journal
// already holds a line, so that the dictation's lines would still fit in its last block while its
// kept sound finds no room: the dictation cannot be kept whole. The person is told at once, on the pill's
// card that holds the text to copy and on the Dictation screen; nothing of it stays in the journal
// (no lone heard line) and no unfinished sound file stays behind. Once there is room again, the next
// dictation is kept, its sound named with the journal's id.
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, fsyncSync, mkdirSync, openSync, readdirSync, readFileSync, unlinkSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { dictation_machine, open_watching, trigger_presses } from "./dictation_machine";
import { Driver, MIVO, Program, PYTHON, Stage } from "./program";

const HEARD = "words that could not be kept";
const SEED = '{"id":"18bcfe56800-d1","at":"2025-03-07T09:05:03.042Z","heard":"an older dictation","language":"en"}\n';

/// Why the test cannot run here, or null.
function unable(): string | null {
    if (process.getuid?.() !== 0) return "it makes and mounts an 8 MiB ext4 file system, which needs root";
    for (const tool of ["/sbin/mkfs.ext4", "/bin/mount", "/bin/umount"]) if (!existsSync(tool) && !existsSync(tool.replace(/^\/(s?bin)/, "/usr/$1"))) return `${tool} is not installed`;
    return null;
}
const WHY_NOT = unable();
if (WHY_NOT) console.log(`the full-disk dictation test is skipped: ${WHY_NOT}`);

// Ctrl + Win held for a second every two seconds.
const PRESSES = trigger_presses(25, 2);
const MACHINE = dictation_machine(PRESSES);

let stage: Stage | undefined;
let data = "";
let mounted = false;
let service = "";
let program: Program | undefined;
let context: BrowserContext;

/// Writes zeros until the file system takes no more.
function fill(path: string): void {
    const fd = openSync(path, "w");
    try {
        for (const size of [1 << 16, 1 << 12, 1 << 10, 1 << 8, 1]) {
            const chunk = Buffer.alloc(size);
            for (;;) {
                try {
                    writeSync(fd, chunk);
                } catch (e) {
                    if ((e as NodeJS.ErrnoException).code === "ENOSPC") break;
                    throw e;
                }
            }
        }
        fsyncSync(fd);
    } catch (e) {
        if ((e as NodeJS.ErrnoException).code !== "ENOSPC") throw e;
    } finally {
        closeSync(fd);
    }
}

beforeAll(async () => {
    if (WHY_NOT || !MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-full-disk");
    const image = join(stage.tmp, "disk.img");
    writeFileSync(image, "");
    execFileSync("truncate", ["-s", "8M", image]);
    execFileSync("mkfs.ext4", ["-q", "-m", "0", "-F", image]);
    data = join(stage.tmp, "data", "app.mivo.desktop");
    mkdirSync(data, { recursive: true });
    execFileSync("mount", ["-o", "loop", image, data]);
    mounted = true;
    writeFileSync(join(data, "dictations.jsonl"), SEED);
    const port = await stage.peer({ on_finish: [{ tokens: [{ text: HEARD, is_final: true, language: "en" }, { text: "<fin>", is_final: true }] }] });
    service = await stage.standin(["--dictation", "--stt", `ws://127.0.0.1:${port}/stream`], 180);
    program = await stage.program({ machine: MACHINE, data_home: join(stage.tmp, "data") });
    context = await stage.chromium({ width: 900, height: 900 });
}, 60_000);

// The disk goes once the program and the browser ended, before the folder.
afterAll(() => stage?.end(() => mounted && execFileSync("umount", [data])));

/// A page of the program as window `label`, signed in against the stand-in; it keeps every text
/// that `selector` showed.
async function open(page_name: string, label: string, selector: string): Promise<Page> {
    return open_watching(context, await program!.page_url(page_name, label), service, "full-disk-token", selector);
}

/// The journal's lines that are not blank.
const lines = () => readFileSync(join(data, "dictations.jsonl"), "utf8").split("\n").filter((l) => l.trim() !== "");
const sounds = () => (existsSync(join(data, "dictations")) ? readdirSync(join(data, "dictations")).sort() : []);

describe.skipIf(WHY_NOT !== null || !MIVO || !PYTHON || !have_chromium())("dictation on a full disk, against the program", () => {
    it("tells the person at once that the dictation could not be kept, leaves none of it behind, and keeps the next one once there is room", async () => {
        const events = await Driver.open(context, program!, ["dictation-unkept", "dictate-kept", "dictate-final"]);
        const main = await open("index.html", "main", '[data-key="dict-trouble"]');
        onTestFailed(() => keep_screenshot(main, "full-disk-main"));
        await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
        await main.click('nav [data-screen="dictation"]');
        const pill = await open("pill.html", "pill", '[data-card="text"]');
        onTestFailed(() => keep_screenshot(pill, "full-disk-pill"));

        fill(join(data, "filler"));
        const finals_before = (await events.seen("dictate-final")).length;
        const unkept = ((await events.got("dictation-unkept", 1, 20_000)) as { historyId: string; error: string; diskFull: boolean }[])[0]!;
        expect(unkept.diskFull).toBe(true);
        // Its final came (and was pasted); its text stays on the pill's card, which says why.
        await events.got("dictate-final", finals_before + 1, 10_000);
        await pill.waitForFunction(() => (window as unknown as { said: string[] }).said.some((s) => s.startsWith("The disk is full: Mivo could not keep this dictation")), null, { timeout: 10_000 });
        expect((await pill.evaluate(() => (window as unknown as { said: string[] }).said)).find((s) => s.startsWith("The disk is full"))).toContain("Words that could not be kept.");
        await main.waitForFunction(() => (window as unknown as { said: string[] }).said.some((s) => / could not be kept\. The disk is full\. /.test(s)), null, { timeout: 10_000 });
        // Nothing of it in the journal, no sound of it and no unfinished file (its pasted text's
        // lines, its delivery's and its settling's come after the release: they are not written).
        await new Promise((ok) => setTimeout(ok, 1500));
        expect(lines().filter((l) => l.includes(unkept.historyId))).toEqual([]);
        expect(lines()[0]).toBe(SEED.trim());
        expect(sounds().filter((f) => f.endsWith(".part") || f.includes(unkept.historyId))).toEqual([]);
        expect(await main.$$eval("li[data-id]", (li, id) => li.filter((e) => e.getAttribute("data-id") === id).length, unkept.historyId)).toBe(0);

        // Room again: the next dictation is kept whole, its sound named with the journal's id.
        unlinkSync(join(data, "filler"));
        const kept_before = (await events.seen("dictate-kept")).length;
        let kept: { historyId: string; error: string | null; ms: number } | undefined;
        for (let n = kept_before + 1; !kept || kept.error !== null; n++) kept = ((await events.got("dictate-kept", n, 15_000)) as (typeof kept)[])[n - 1];
        expect(kept.ms).toBeGreaterThan(0);
        await main.waitForSelector(`li[data-id="${kept.historyId}"]`, { timeout: 10_000 });
        expect(lines().some((l) => l.includes(`"id":"${kept!.historyId}"`) && l.includes(`"audio":"dictations/${kept!.historyId}.ogg"`))).toBe(true);
        expect(sounds()).toContain(`${kept.historyId}.ogg`);
        expect(sounds().filter((f) => f.endsWith(".part") && !f.includes(kept!.historyId))).toEqual([]);
        await main.close();
        await pill.close();
        await events.page.close();
    }, 90_000);
});
