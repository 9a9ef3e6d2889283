// The main page served by the real program (browser shell, simulated machine) in Chromium: the
// microphone chosen on the dictation screen is the one the next press opens, and a spoken
// conversation started by a double tap sends the assistant's voice level to the pill and ends on
// silence. The service is answered here; the assistant's voice is a tone played into a stand-in
// peer connection.
import type { BrowserContext, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { Driver, MIVO, Program } from "./program";

const SERVICE = "http://service.test";
// Ctrl + Win held for a second, three times: dictation listens once the page has armed it.
const PRESSES = [6, 12, 18].flatMap((at) => [
    { at, key: "ctrl-left", down: true },
    { at, key: "win-left", down: true },
    { at: at + 1, key: "win-left", down: false },
    { at: at + 1, key: "ctrl-left", down: false },
]);
const MACHINE = {
    inputs: [
        { id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } },
        { id: "mic-2", name: "Headset", rate: 16000, channels: 1, signal: { tone: 300, dbfs: -20 } },
    ],
    outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { silence: true } }],
    defaultInput: "mic-1",
    defaultOutput: "spk-1",
    events: PRESSES,
};

let program: Program;
let launched: Launched;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !have_chromium()) return;
    program = await Program.start({ machine: MACHINE });
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 520, height: 720 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await program?.stop();
});

interface Seen {
    method: string;
    path: string;
    body: unknown;
}

/// The main page of the program, signed in, with dictation on for the account.
async function open_main(before?: (page: Page) => Promise<void>): Promise<{ page: Page; seen: Seen[] }> {
    const page = await context.newPage();
    const seen: Seen[] = [];
    await page.addInitScript((svc) => {
        localStorage.setItem("mivo.session", JSON.stringify({ token: "t1", user: { id: "u1", name: "Tester" } }));
        (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc;
    }, SERVICE);
    await page.route(`${SERVICE}/**`, async (route: Route) => {
        const r = route.request();
        const path = new URL(r.url()).pathname;
        const s: Seen = { method: r.method(), path, body: r.postData() ? JSON.parse(r.postData()!) : null };
        seen.push(s);
        const json = (status: number, body: unknown) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body), headers: { "access-control-allow-origin": "*" } });
        if (path === "/v1/me") return json(200, { user: { id: "u1" }, dictation: true });
        if (path === "/v1/dictation/key") return json(403, { error: "no dictation in this test" });
        if (path === "/v1/hey-mivo/session") return json(200, { sdp: "v=0 answer", maxSeconds: 600 });
        return json(200, {});
    });
    if (before) await before(page);
    await page.goto(await program.page_url("index.html"));
    await page.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 15_000 });
    return { page, seen };
}

describe.skipIf(!MIVO || !have_chromium())("dictation settings and the conversation against the program", () => {
    it("the microphone chosen on the dictation screen is the one the next press opens, and goes into the device report", async () => {
        const d = await Driver.open(context, program, ["dictate-pressed", "mivo://pill-mic"]);
        const { page, seen } = await open_main();
        onTestFailed(() => keep_screenshot(page, "dictation-mic"));
        await page.click('nav [data-screen="dictation"]');
        // The list comes from the program's dictate_mics.
        await page.waitForSelector('input[data-setting="mic"][value="Headset"]', { state: "attached" });
        expect(await page.$$eval('input[data-setting="mic"]', (os) => os.map((o) => o.closest("label")!.innerText.replace(/\s+/g, " ").trim()))).toEqual(["System default Desk microphone", "Desk microphone", "Headset"]);
        await page.check('input[data-setting="mic"][value="Headset"]');
        expect(await page.evaluate(() => localStorage.getItem("mivo.dictation.mic"))).toBe("Headset");
        expect((await d.got("mivo://pill-mic")).at(-1)).toEqual({ name: "Headset" });
        const before = (await d.seen("dictate-pressed")).length;
        const pressed = (await d.got("dictate-pressed", before + 1, 25_000)) as { device?: string; fellBack?: boolean }[];
        expect(pressed.slice(before)[0]).toMatchObject({ device: "Headset", fellBack: false });
        await expect.poll(() => seen.filter((s) => s.method === "PUT" && s.path === "/v1/me/dictation/device").at(-1)?.body).toMatchObject({ mic: "Headset", mics: ["Desk microphone", "Headset"] });
        await page.close();
        await d.page.close();
    }, 60_000);

    it("a double tap starts a conversation whose voice level reaches the pill; 15 s of silence end it", async () => {
        const d = await Driver.open(context, program, ["mivo://pill-hey", "mivo://pill-hey-level"]);
        const { page } = await open_main(async (p) => {
            await p.clock.install();
            // A peer connection whose remote track is a tone, and a data channel the test speaks on.
            await p.addInitScript(() => {
                const w = window as unknown as Record<string, unknown>;
                const tone = () => {
                    const ctx = new AudioContext();
                    const osc = ctx.createOscillator();
                    const gain = ctx.createGain();
                    gain.gain.value = 0.25;
                    const out = ctx.createMediaStreamDestination();
                    osc.connect(gain).connect(out);
                    osc.start();
                    return out.stream;
                };
                class FakeChannel {
                    readyState = "connecting";
                    onopen: (() => void) | null = null;
                    onmessage: ((e: { data: string }) => void) | null = null;
                    sent: string[] = [];
                    send(t: string) {
                        this.sent.push(t);
                    }
                    close() {}
                }
                class FakePeer {
                    ontrack: ((e: { streams: MediaStream[] }) => void) | null = null;
                    channel = new FakeChannel();
                    createDataChannel() {
                        w.__channel = this.channel;
                        return this.channel;
                    }
                    addTrack() {}
                    async createOffer() {
                        return { type: "offer", sdp: "v=0 offer" };
                    }
                    async setLocalDescription() {}
                    async setRemoteDescription() {
                        this.ontrack?.({ streams: [tone()] });
                        this.channel.readyState = "open";
                        setTimeout(() => this.channel.onopen?.(), 0);
                    }
                    close() {}
                }
                w.RTCPeerConnection = FakePeer;
                navigator.mediaDevices.getUserMedia = async () => tone();
                w.__say = (type: string) => (w.__channel as FakeChannel).onmessage?.({ data: JSON.stringify({ type }) });
            });
        });
        onTestFailed(() => keep_screenshot(page, "conversation"));
        // A click gives the page the user activation its audio graph needs.
        await page.click('nav [data-screen="dictation"]');
        await d.emit("dictate-double-tap", { language: "en", talk: "hands_free", at: Date.now() });
        // The service answered the session and the channel opened.
        await page.waitForFunction(() => (window as unknown as { __channel?: { readyState: string } }).__channel?.readyState === "open");
        await page.evaluate(() => (window as unknown as { __say: (t: string) => void }).__say("session.started"));
        // Why a conversation ended, beside the pill's states, so that an early end names its cause.
        const hey = async () => ({
            states: ((await d.seen("mivo://pill-hey")) as { state: string }[]).map((h) => h.state),
            ended: await page.evaluate(() => (window as unknown as { __mivo_page: { conversation: { ended: string | null } } }).__mivo_page.conversation.ended),
        });
        await expect.poll(hey).toEqual({ states: ["connecting", "listening"], ended: null });
        await page.evaluate(() => (window as unknown as { __say: (t: string) => void }).__say("output_audio_buffer.started"));
        // The tone plays at 0.25: its level is about 0.18 once the audio graph runs.
        for (let i = 0; i < 40; i++) {
            await page.clock.runFor(100);
            const levels = (await d.seen("mivo://pill-hey-level")) as { level: number }[];
            if (levels.length >= 3 && levels.some((l) => l.level > 0.1)) break;
            await new Promise((ok) => setTimeout(ok, 50));
        }
        const levels = (await d.seen("mivo://pill-hey-level")) as { level: number }[];
        expect(levels.length).toBeGreaterThanOrEqual(3);
        expect(Math.max(...levels.map((l) => l.level))).toBeGreaterThan(0.1);
        expect(Math.max(...levels.map((l) => l.level))).toBeLessThan(0.25);
        // The assistant stops; from here the page clock moves only when the test moves it.
        await page.evaluate(() => (window as unknown as { __say: (t: string) => void }).__say("output_audio_buffer.stopped"));
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
        const sent = (await d.seen("mivo://pill-hey-level")).length;
        await page.clock.runFor(14_400);
        expect(((await d.seen("mivo://pill-hey")) as { state: string }[]).at(-1)?.state).toBe("listening");
        expect((await d.seen("mivo://pill-hey-level")).length).toBe(sent);
        await page.clock.runFor(700);
        await expect.poll(hey).toEqual({ states: ["connecting", "listening", "speaking", "listening", "off"], ended: "silence" });
        await page.close();
        await d.page.close();
    }, 60_000);
});
