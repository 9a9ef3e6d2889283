// The built main page in Chromium over the page-only harness, on a controlled page clock: an update
// found during a recording waits for its end, and an all-day day's meeting is queued, acknowledged
// and uploaded. The page's own service requests are answered here.
import type { BrowserContext, Page, Route } from "playwright-core";
import { describe, expect, it, onTestFailed } from "vitest";
import { chromium_over_dist, have_chromium, keep_screenshot } from "./chromium";
import { Harness, history_answer, type Answer } from "./harness";

const SERVICE = "http://service.test";

let base: string;
let context: BrowserContext;
chromium_over_dist({ width: 520, height: 640 }, (c, b) => {
    context = c;
    base = b;
});

interface Seen {
    method: string;
    path: string;
    body: unknown;
}

/// Opens the main page signed in (or signed out), with the service answered by `answer` and the page
/// clock installed.
async function open_main(answers: Record<string, Answer>, answer: (s: Seen) => unknown = () => ({}), signed = true): Promise<{ h: Harness; seen: Seen[] }> {
    const seen: Seen[] = [];
    const storage: Record<string, string> = signed ? { "mivo.session": JSON.stringify({ token: "t1", user: { id: "u1" } }) } : {};
    const h = await Harness.open(context, `${base}/index.html`, answers, storage, async (page: Page) => {
        // The pages of one browser share their storage: a signed-out page forgets earlier sessions.
        if (!signed) await page.addInitScript(() => localStorage.removeItem("mivo.session"));
        await page.clock.install();
        await page.addInitScript((svc) => ((window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc), SERVICE);
        await page.route(`${SERVICE}/**`, async (route: Route) => {
            const r = route.request();
            const s: Seen = { method: r.method(), path: new URL(r.url()).pathname, body: r.postData() ? JSON.parse(r.postData()!) : null };
            seen.push(s);
            await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer(s)), headers: { "access-control-allow-origin": "*" } });
        });
    });
    return { h, seen };
}

describe.skipIf(!have_chromium())("main page sequences in Chromium", () => {
    it("an update found during a recording waits and is armed within 15 s of the recording's end", async () => {
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m-1", writtenSec: 120, path: "/rec/m-1.ogg" } },
            "plugin:updater|check": { ok: { version: "0.2.254", currentVersion: "0.2.253" } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        };
        const { h } = await open_main(answers);
        onTestFailed(() => keep_screenshot(h.page, "main-update-deferred"));
        await h.page.waitForSelector('.state[data-state="recording"]');
        await h.page.clock.runFor(8000);
        await h.until(() => h.calls("plugin:updater|check").length === 1, "the launch check");
        await h.page.clock.runFor(45_000);
        expect(h.calls("plugin:updater|download")).toHaveLength(0);
        expect(h.calls("set_update_armed")).toHaveLength(0);
        answers["plugin:capture|capture_status"] = { ok: { recording: false } };
        await h.page.clock.runFor(15_000);
        await h.until(() => h.calls("set_update_armed").length > 0, "the arming");
        expect(h.calls("plugin:updater|download")).toHaveLength(1);
        expect(h.calls("set_update_armed").map((m) => m.args)).toEqual([{ armed: true }]);
        await h.page.waitForSelector(".update-bar .update-action");
        expect(await h.page.textContent(".update-bar span")).toBe("Mivo 0.2.254 is ready to install");
        // The native side lets the install go ahead.
        await h.fire("mivo://install-update", "press");
        await h.until(() => h.calls("plugin:updater|install").length > 0, "the install");
        expect(h.calls("update_install_running").map((m) => m.args)).toEqual([{ running: true }]);
        expect(h.calls("plugin:updater|install")[0]!.args).toEqual({ restartAfterInstall: true });
        await h.page.close();
    });

    it("an all-day day: each closed meeting is queued, acknowledged, created on the service and uploaded", async () => {
        const closed = { id: "d-1", path: "/day/d-1.ogg", startedAt: 1_760_000_000_000, fileDurationSec: 1800, wallClockSec: 1850, pieces: 4, rate: 16000 };
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: false } },
            "plugin:capture|all_day_status": { ok: { running: true, startedAt: 1_760_000_000_000, closed: [closed] } },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.4, writtenSec: 1900 } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            upload_recording: { ok: { bytes: 4096, status: "received" } },
        };
        const { h, seen } = await open_main(answers);
        onTestFailed(() => keep_screenshot(h.page, "main-all-day"));
        await h.until(() => h.calls("plugin:capture|all_day_ack").length > 0, "the acknowledgement");
        expect(h.calls("plugin:capture|all_day_ack").map((m) => m.args)).toEqual([{ payload: { id: "d-1" } }]);
        await h.until(() => h.calls("discard_local").length > 0, "the upload's end");
        const up = h.calls("upload_recording")[0]!.args!.req as Record<string, unknown>;
        expect(up).toMatchObject({ apiBase: SERVICE, token: "t1", recordingId: "d-1", path: "/day/d-1.ogg", mime: "audio/ogg", durationSec: 1800, wallClockSec: 1850 });
        expect(JSON.parse(up.client as string)).toMatchObject({ allDay: true, pieces: 4, sampleRate: 16000 });
        await h.until(() => seen.some((s) => s.method === "POST" && s.path === "/v1/recordings"), "the meeting");
        expect(seen.find((s) => s.path === "/v1/recordings")!.body).toMatchObject({ id: "d-1", origin: "recorded", startedAt: new Date(closed.startedAt).toISOString() });
        // The day's screen follows the live answers on its one-second timer.
        await h.page.clock.runFor(3000);
        await h.page.waitForSelector('.state[data-state="running"]');
        // The time is said once, by the clock.
        expect(await h.page.textContent(".day-card .clock")).toBe("31:40");
        // Another status a while later offers the same meeting again: it is not queued twice.
        await h.page.clock.runFor(16_000);
        await h.until(() => h.calls("plugin:capture|all_day_status").length >= 2, "the next status");
        expect(h.calls("plugin:capture|all_day_ack")).toHaveLength(1);
        await h.page.close();
    });

    it("a dictation: armed from the profile, a ticket per press, the final cleaned and delivered, then settled", async () => {
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: false } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            dictate_arm: { ok: true },
            dictation_before_cursor: { ok: { text: "Notes:" } },
            dictation_window_words: { ok: { words: ["Zadar"] } },
            dictation_deliver: { ok: { outcome: "pasted", waitMs: 12 } },
            dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } },
        };
        const { h, seen } = await open_main(answers, (s) =>
            s.path === "/v1/me" ? { user: { id: "u1" }, dictation: true } : s.path === "/v1/dictation/key" ? { url: "ws://127.0.0.1:9/stt", key: "k-1", engine: "soniox" } : s.path === "/v1/dictation/clean" ? { text: "Meet in Zadar.", tripped: false } : {},
        );
        onTestFailed(() => keep_screenshot(h.page, "main-dictation"));
        await h.until(() => h.calls("dictate_triggers").length > 0, "the arming");
        expect(h.calls("dictation_set_owner").map((m) => m.args)).toEqual([{ user: "u1" }]);
        await h.fire("dictate-pressed", { id: 41, fellBack: false, device: "Desk", micOpenMs: 30 });
        await h.until(() => h.calls("dictate_connect").length > 0, "the connect");
        expect(h.calls("dictate_connect")[0]!.args).toEqual({ id: 41, ticket: { url: "ws://127.0.0.1:9/stt", key: "k-1", engine: "soniox", terms: ["Zadar"] }, fallback: "en" });
        expect(seen.find((s) => s.path === "/v1/dictation/key")!.body).toEqual({ surface: "windows", build: "0.2.253-b8d4a219" });
        const released = await h.page.evaluate(() => Date.now());
        await h.fire("dictate-final", { id: 41, text: "meet in zadar", language: "en", releasedAt: released, historyId: "h-41" });
        await h.until(() => h.calls("dictation_settled").length > 0, "the settle");
        expect(h.calls("dictation_deliver")[0]!.args).toEqual({ text: "Meet in Zadar.", said: "meet in zadar", language: "en", releasedAt: released, historyId: "h-41" });
        expect(h.calls("dictate_settled").map((m) => m.args)).toEqual([{ id: 41 }]);
        // The measured record holds texts: the clean-up's "not tripped" is no text at all.
        expect(h.calls("dictation_settled")[0]!.args).toEqual({ id: "h-41", user: "u1", measured: { waitMs: 12, cleanup: "ran", tripped: null, outcome: "pasted" } });
        // The history upload follows two seconds after the settle.
        const before = h.calls("dictation_unsent").length;
        await h.page.clock.runFor(2000);
        await h.until(() => h.calls("dictation_unsent").length > before, "the history upload");
        await h.page.close();
    });

    it("the recording screen's device menu meters the other microphones after each status answer and stops when closed", async () => {
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m-7", writtenSec: 30, path: "/rec/m-7.ogg", devices: { mic: "Desk", micUid: "mic-a" } } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            "plugin:capture|list_devices": { ok: { inputs: [{ uid: "mic-a", name: "Desk" }, { uid: "mic-b", name: "Headset" }, { uid: "mic-c", name: "Webcam" }], outputs: [{ uid: "out-1", name: "Speakers" }], defaultInput: "mic-a", defaultOutput: "out-1" } },
            offer_state: { ok: { front: true, recording: true } },
            "plugin:capture|mic_levels": { ok: { levels: { "mic-b": 0.1 }, refused: { "mic-c": "the webcam is in use" }, shut: 0 } },
        };
        const { h } = await open_main(answers);
        onTestFailed(() => keep_screenshot(h.page, "main-meters"));
        await h.page.waitForSelector('[data-act="devices"]');
        expect(h.calls("plugin:capture|mic_levels")).toHaveLength(0);
        await h.page.click('[data-act="devices"]');
        await h.page.clock.runFor(1000);
        await h.until(() => h.calls("plugin:capture|mic_levels").length > 0, "the metering");
        expect(h.calls("plugin:capture|mic_levels")[0]!.args).toEqual({ uids: ["mic-b", "mic-c"] });
        await h.page.waitForSelector('.mic-meters li[data-uid="mic-b"] meter');
        expect(Number(await h.page.getAttribute('.mic-meters li[data-uid="mic-b"] meter', "value"))).toBeCloseTo(2 / 3, 3);
        expect(await h.page.textContent('.mic-meters li[data-uid="mic-c"] .error')).toBe("This microphone could not be opened.");
        expect(await h.page.$('.mic-meters li[data-uid="mic-a"]')).toBeNull();
        await h.page.click('[data-act="devices-close"]');
        await h.until(() => h.calls("plugin:capture|mic_levels").some((m) => (m.args!.uids as string[]).length === 0), "the stop");
        const after = h.calls("plugin:capture|mic_levels").length;
        await h.page.clock.runFor(2000);
        expect(h.calls("plugin:capture|mic_levels")).toHaveLength(after);
        await h.page.close();
    });

    it("choosing a trigger: refusals are explained, a new key is stored, sent and reported", async () => {
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: false } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            dictate_arm: { ok: true },
            // As the native side answers: nothing.
            dictate_choose: { ok: null },
            dictate_mics: { ok: { devices: [{ name: "Desk" }] } },
            dictation_history: history_answer([]),
            dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } },
        };
        const { h, seen } = await open_main(answers, (s) => (s.path === "/v1/me" ? { user: { id: "u1" }, dictation: true } : {}));
        onTestFailed(() => keep_screenshot(h.page, "main-trigger"));
        await h.until(() => h.calls("dictate_triggers").length > 0, "the arming");
        await h.page.click('nav [data-screen="dictation"]');
        await h.page.click('[data-act="choose"]');
        await h.until(() => h.calls("dictate_choose").length > 0, "the wait");
        expect(h.calls("dictate_choose")[0]!.args).toEqual({ on: true });
        await h.page.waitForSelector('[data-act="choose-cancel"]');
        expect(await h.page.$('[data-choose="message"]')).toBeNull();
        await h.fire("dictate-trigger-refused", { why: "altgr", keys: "AltGr" });
        await h.page.waitForSelector('[data-choose="message"]');
        expect(await h.page.textContent('[data-choose="message"]')).toBe("AltGr types characters on this keyboard; choose another key.");
        await h.fire("dictate-trigger-chosen", "right-alt");
        await h.until(() => h.calls("dictate_choose").length > 1, "the end of the wait");
        expect(h.calls("dictate_choose")[1]!.args).toEqual({ on: false });
        await h.until(() => h.calls("dictate_triggers").some((m) => (m.args!.shortcuts as string[]).includes("right-alt")), "the new triggers");
        await h.page.waitForSelector('.triggers li[data-trigger="right-alt"]');
        expect(await h.page.textContent('.triggers li[data-trigger="right-alt"]')).toContain("Right Alt");
        expect(JSON.parse((await h.page.evaluate(() => localStorage.getItem("mivo.desktop.dictate.mouse")))!)).toEqual({ fn: true, mice: [], shortcuts: ["right-alt"] });
        await h.until(() => seen.some((s) => s.method === "PUT" && s.path === "/v1/me/dictation/device" && (s.body as { shortcuts: string[] }).shortcuts.includes("right-alt")), "the device report");
        await h.page.close();
    });

    it("a call card's mute keeps the application under its key as {id, name}, and offers switched off offer nothing", async () => {
        let sources = [{ id: "teams-1", name: "Microsoft Teams", inCall: true, micOpen: true, meetingApp: true }];
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: false } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            "plugin:capture|list_sources": { ok: sources },
            offer_state: { ok: { front: true, recording: false } },
        };
        const { h } = await open_main(answers);
        onTestFailed(() => keep_screenshot(h.page, "main-offers"));
        await h.page.waitForSelector('.offer-bar[data-source="teams-1"]');
        await h.fire("mivo://card", { id: "teams-1", app: "Microsoft Teams", action: "mute" });
        await h.page.waitForSelector(".offer-bar", { state: "detached" });
        expect(JSON.parse((await h.page.evaluate(() => localStorage.getItem("mivo.desktop.offers.muted")))!)).toEqual([{ id: "teams-1", name: "Microsoft Teams" }]);
        expect(await h.page.evaluate(() => localStorage.getItem("mivo.offers.muted"))).toBeNull();
        // A new call in the muted application is not offered.
        sources = [{ id: "teams-2", name: "Microsoft Teams", inCall: true, micOpen: true, meetingApp: true }];
        answers["plugin:capture|list_sources"] = { ok: sources };
        const polls = h.calls("plugin:capture|list_sources").length;
        await h.page.clock.runFor(4000);
        await h.until(() => h.calls("plugin:capture|list_sources").length > polls, "the next poll");
        await h.page.clock.runFor(100);
        expect(await h.page.$(".offer-bar")).toBeNull();
        // Offers switched off ("off") offer no call at all.
        await h.page.evaluate(() => localStorage.setItem("mivo.desktop.offers", "off"));
        answers["plugin:capture|list_sources"] = { ok: [{ id: "zoom-1", name: "Zoom", inCall: true, micOpen: true, meetingApp: true }] };
        const later = h.calls("plugin:capture|list_sources").length;
        await h.page.clock.runFor(8000);
        await h.until(() => h.calls("plugin:capture|list_sources").length >= later + 2, "two more polls");
        await h.page.clock.runFor(100);
        expect(await h.page.$(".offer-bar")).toBeNull();
        expect(h.calls("offer_state").length).toBe(1);
        await h.page.close();
    });

    it("a known sign-in failure shows the page's sentence, never the raw code", async () => {
        const answers: Record<string, Answer> = { sign_in: { err: "stale-return|door=sign-in state=other" } };
        const { h } = await open_main(answers, () => ({}), false);
        onTestFailed(() => keep_screenshot(h.page, "main-sign-in"));
        await h.page.click('[data-provider="google"]');
        await h.page.waitForSelector(".screen-signin .error");
        const shown = await h.page.textContent(".screen-signin .error");
        expect(shown).toBe("The browser came back from an older sign-in. Sign in again.");
        answers.sign_in = { err: "declined:google|presented=yes ms=20" };
        await h.page.click('[data-provider="google"]');
        await h.page.waitForFunction(() => document.querySelector(".screen-signin .error")?.textContent?.startsWith("Google refused"));
        expect(await h.page.textContent(".screen-signin .error")).toBe("Google refused the sign-in. Try Microsoft or Apple.");
        await h.page.close();
    });

    it("the pause button says Pause while recording and Resume while paused, and the page listens to the pill's show time", async () => {
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m-2", writtenSec: 30, path: "/rec/m-2.ogg" } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        };
        const { h } = await open_main(answers);
        onTestFailed(() => keep_screenshot(h.page, "main-pause"));
        await h.page.waitForSelector('[data-act="pause"]');
        // A word with its icon either way, as wide as the longer word, so the button never moves.
        expect((await h.page.textContent('[data-act="pause"]'))!.trim()).toBe("Pause");
        const wide = (await h.page.$eval('[data-act="pause"]', (b) => b.getBoundingClientRect().width));
        expect(await h.page.getAttribute('[data-act="pause"]', "aria-label")).toBe("Pause");
        answers["plugin:capture|capture_status"] = { ok: { recording: true, paused: true, meetingId: "m-2", writtenSec: 30, path: "/rec/m-2.ogg" } };
        await h.page.clock.runFor(500);
        await h.page.waitForFunction(() => document.querySelector('[data-act="pause"]')?.textContent?.trim() === "Resume");
        expect(await h.page.$eval('[data-act="pause"]', (b) => b.getBoundingClientRect().width)).toBeCloseTo(wide, 0);
        expect(await h.page.$('[data-act="pause"] .icon-play')).not.toBeNull();
        expect(h.sent.some((m) => m.listen === "mivo://pill-shown")).toBe(true);
        await h.page.close();
    });
});
