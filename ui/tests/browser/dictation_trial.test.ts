// The trial as README tells it: the real program (browser shell, simulated machine whose
// microphone speaks), its main page in Chromium, the local service stand-in with its own
// speech-to-text peer (tools/stt_peer hearing through the warm recogniser tools/sphinx_hear).
// The peer hears each dictation as its audio arrives, so its final text comes soon after the
// release, and the page has the stand-in's clean-up in time: every dictation's measured line in the
// journal says "cleanup":"ran" and the text delivered is the cleaned one (a capital, a full stop).
// MIVO_TRIAL_DICTATIONS=N makes N dictations; release -> final is printed for each, with p50 and p95.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { open_watching } from "./dictation_machine";
import { Driver, MIVO, PYTHON, Stage } from "./program";

const COUNT = Math.max(1, Number(process.env.MIVO_TRIAL_DICTATIONS) || 1);
const FIRST_AT = 8;
// A long dictation: a recogniser that heard it all only at the end would answer past the page's
// rule for the clean-up (release + 1500 ms). MIVO_TRIAL_HOLD=S holds the keys S seconds instead.
const HOLD = Math.max(1, Number(process.env.MIVO_TRIAL_HOLD) || 18);
const EVERY = HOLD + 3;
const HEAR = MIVO ? join(dirname(dirname(MIVO)), "tools", "sphinx_hear", "sphinx_hear") : "";

function have(tool: string): boolean {
    try {
        execFileSync("which", [tool], { stdio: "ignore" });
        return true;
    } catch {
        return false;
    }
}

const READY = !!MIVO && !!PYTHON && have_chromium() && existsSync(HEAR) && have("espeak-ng");

let stage: Stage | undefined;
let service = "";
let context: BrowserContext;
let wav = "";

beforeAll(async () => {
    if (!READY) return;
    stage = Stage.make("mivo-dictation-trial");
    wav = join(stage.tmp, "speech.wav");
    execFileSync("espeak-ng", ["-v", "en-us", "-s", "140", "-w", wav, "hello world, this is the east and older"]);
    service = await stage.standin(["--dictation", "--stt-peer", "--stt-hear", HEAR], 60 + COUNT * EVERY);
    context = await stage.chromium({ width: 900, height: 900 });
}, 60_000);

afterAll(() => stage?.end());

function journal(data: string): Record<string, unknown>[] {
    const file = join(data, "app.mivo.desktop", "dictations.jsonl");
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8")
        .split("\n")
        .filter((l) => l.trim())
        .map((l) => JSON.parse(l) as Record<string, unknown>);
}

function quantile(sorted: number[], q: number): number {
    return sorted[Math.min(sorted.length - 1, Math.round(q * (sorted.length - 1)))]!;
}

describe.skipIf(!READY)("the trial's dictation, cleaned in time", () => {
    it("a dictation through the stand-in's peer is cleaned: its final comes soon after the release", async () => {
        const presses = Array.from({ length: COUNT }, (_, i) => FIRST_AT + EVERY * i).flatMap((at) => [
            { at, key: "ctrl-left", down: true },
            { at, key: "win-left", down: true },
            { at: at + HOLD, key: "win-left", down: false },
            { at: at + HOLD, key: "ctrl-left", down: false },
        ]);
        const machine = {
            inputs: [{ id: "mic-1", name: "Speech microphone", rate: 22050, channels: 1, signal: { wav } }],
            outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { silence: true } }],
            defaultInput: "mic-1",
            defaultOutput: "spk-1",
            events: presses,
        };
        const data = join(stage!.tmp, "data");
        const program = await stage!.program({ machine, data_home: data });
        const driver = await Driver.open(context, program, ["dictate-final"]);
        const main = await open_watching(context, await program.page_url("index.html"), service, "trial-token", "#none");
        onTestFailed(() => keep_screenshot(main, "dictation-trial-main"));
        await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
        // The presses that came once dictation was armed, each measured by the page.
        const measured = () => journal(data).filter((l) => l.kind === "measured");
        const last_press = FIRST_AT + EVERY * (COUNT - 1) + HOLD;
        const until = Date.now() + (last_press + 20) * 1000;
        while (Date.now() < until && (measured().length < COUNT || (await driver.seen("dictate-final")).length < COUNT)) await new Promise((ok) => setTimeout(ok, 250));
        const lines = measured();
        expect(lines.length).toBeGreaterThan(0);
        for (const line of lines) expect(line, JSON.stringify(line)).toMatchObject({ cleanup: "ran" });
        // What was delivered is the stand-in's clean-up of what the peer heard.
        const said = journal(data).filter((l) => typeof l.said === "string" && (l.said as string).trim());
        expect(said.length).toBeGreaterThan(0);
        for (const line of said) expect(line.text, JSON.stringify(line)).toMatch(/^[A-Z].*\.$/);
        const finals = (await driver.seen("dictate-final")) as { transcribeMs?: number }[];
        const times = finals.map((f) => Number(f.transcribeMs)).filter((n) => Number.isFinite(n)).sort((a, b) => a - b);
        console.log(`release -> final over ${times.length} dictations: ${times.join(", ")} ms; p50 ${quantile(times, 0.5)} ms, p95 ${quantile(times, 0.95)} ms`);
        await main.close();
        await driver.page.close();
    }, 120_000 + COUNT * EVERY * 1000);
});
