// The uploads screen and the dictation history as a person reads them: an upload that cannot reach
// the service says so in a sentence with what can be done, and every date and time on the page is
// said one way.
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const today = (h: number, m: number) => {
    const d = new Date();
    d.setHours(h, m, 0, 0);
    return d.getTime();
};

function row(id: string, title: string | null, started: number, extra: Record<string, unknown> = {}) {
    return {
        recordingId: id,
        capture: { audio: `/data/recordings/${id}.ogg`, fileDurationSec: 600, wallClockSec: 600, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/ogg", interruptions: 0, restartAttempts: 0, client: { bytes: 3_600_000 } },
        at: started + 600_000,
        attempts: 1,
        startedAt: new Date(started).toISOString(),
        user: "me",
        ...(title ? { title } : {}),
        ...extra,
    };
}

async function shown(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, rows: unknown[], run: string | null = null) {
    vi.setSystemTime(today(12, 0));
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    store.setItem("mivo.pending", JSON.stringify(rows));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        upload_recording: "hold",
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: async () => new Response("{}"), root, run });
    await p.start();
    await vi.advanceTimersByTimeAsync(0);
    return { p, transport, root };
}

const OFFLINE = "upload failed: could not connect: the service could not be reached (after 3 attempts)";

describe("an upload that will be tried again", () => {
    it.each([
        ["out of reach", OFFLINE, "Mivo cannot reach its service right now. It will try again by itself."],
        ["timed out", "upload failed: timed out: the service took too long to answer (after 3 attempts)", "Mivo cannot reach its service right now. It will try again by itself."],
        ["broken off", "upload failed: no answer: the connection closed before the whole answer arrived (after 3 attempts)", "Mivo cannot reach its service right now. It will try again by itself."],
        ["answered at length", "upload failed: the answer did not arrive whole: no answer: the service's answer was longer than Mivo reads (16 MiB) (after 3 attempts)", "The upload did not go through. Mivo will try again by itself."],
        ["redirected", "upload failed: HTTP 307 Temporary Redirect (after 3 attempts)", "The upload did not go through. Mivo will try again by itself."],
        ["the service busy", "upload failed: HTTP 503 Service Unavailable: try later", "The service is busy right now. Mivo will try again by itself."],
        ["another failure", "upload failed: the 7 pieces are not all in place yet: /data/recordings/x.ogg", "The upload did not go through. Mivo will try again by itself."],
    ])("%s: a sentence and the actions, never the failure's own text", async (_name, error, sentence) => {
        // The try at the start fails the same way, so that the row waits again (a row being sent
        // shows its progress alone).
        const { root, p } = await shown({ upload_recording: { err: error } }, [row("5f0c8a4e-2b7d-4c1e-9a3f-1d2e3f4a5b6c", "Weekly planning", today(9, 0), { lastError: error })]);
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        const li = root.querySelector('.queue li[data-id="5f0c8a4e-2b7d-4c1e-9a3f-1d2e3f4a5b6c"]')!;
        expect(li.querySelector(".retrying .last-error")?.textContent).toBe(sentence);
        expect(li.textContent).not.toContain("http");
        expect(li.textContent).not.toContain("/data/");
        expect(li.querySelector('[data-act="upload-retry"]')).not.toBeNull();
        expect(li.querySelector('[data-act="upload-report"]')).not.toBeNull();
    });

    it("its report action opens the problem report about that recording", async () => {
        const { root, p } = await shown({ upload_recording: { err: OFFLINE } }, [row("m-off", null, today(9, 0), { lastError: OFFLINE })]);
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        root.querySelector<HTMLButtonElement>('.queue li[data-id="m-off"] [data-act="upload-report"]')!.click();
        expect(p.problem.open).toBe(true);
        expect(p.problem.recording).toBe("m-off");
    });
});

describe("an imported sound file", () => {
    const TALK = "/home/p/Music/talk.m4a";
    const REFUSED = `refused: ${TALK} is neither inside Mivo's data folder nor a file picked in this run`;

    it("shows its real length, and a file Mivo may not read says why once, with what can be done", async () => {
        let upload: Reply = { err: REFUSED };
        const { root, p, transport } = await shown({ pick_audio: { ok: { path: TALK, name: "talk.m4a", bytes: 42171, mime: null, durationSec: 5.02 } }, upload_recording: () => upload }, []);
        await p.import_audio();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("upload_recording")[0]!.args!.req).toMatchObject({ path: TALK, singleFile: true, durationSec: 5.02, mime: "audio/mp4" });
        const li = root.querySelector(".queue li")!;
        expect(li.querySelector(".meta")!.textContent).toContain("0:05");
        expect(li.getAttribute("data-state")).toBe("terminal");
        expect(li.querySelector(".refusal p")!.textContent).toBe("Mivo may not read this file: it lies outside Mivo's own folder and was not picked since Mivo last started. Import the file again to send it.");
        expect(li.textContent).not.toContain("by itself");
        expect(li.textContent).not.toContain(TALK);
        expect(li.querySelector('[data-act="upload-retry"]')).toBeNull();
        // No pass tries it again, and the person's own file is never given up.
        upload = { ok: { bytes: 42171, status: "received" } };
        await vi.advanceTimersByTimeAsync(30 * 60_000);
        expect(transport.calls("upload_recording")).toHaveLength(1);
        expect(transport.calls("discard_import")).toHaveLength(0);
        expect(transport.calls("discard_local")).toHaveLength(0);
        root.querySelector<HTMLButtonElement>('.queue li [data-act="upload-remove"]')!.click();
        await vi.advanceTimersByTimeAsync(0);
        expect(p.queue.rows()).toEqual([]);
        expect(root.querySelector(".queue li")).toBeNull();
    });

    it("whose length nobody could tell shows none rather than 0:00", async () => {
        const { root, p } = await shown({ pick_audio: { ok: { path: TALK, name: "talk.m4a", bytes: 42171, mime: null, durationSec: null } } }, []);
        await p.import_audio();
        await vi.advanceTimersByTimeAsync(0);
        const meta = root.querySelector(".queue li .meta")!.textContent!;
        expect(meta).toBe("Today 12:00 PM · 42 kB");
    });
});

describe("after a run that ended during an upload", () => {
    const TALK = "/home/p/Music/talk.m4a";
    const REFUSED = `refused: ${TALK} is neither inside Mivo's data folder nor a file picked in this run`;
    const imported = (id: string) => ({ ...row(id, "talk", today(9, 0)), capture: { ...row(id, null, today(9, 0)).capture, audio: TALK, mime: "audio/mp4", wallClockSec: null, client: { origin: "import", sourceName: "talk.m4a", bytes: 42171 } } });

    it("the lock it left holds nothing: the recording goes, and the import it had not sent says why and offers Remove", async () => {
        // What the ended run's page left in storage: its lock, a recording and an import on their way.
        store.setItem("mivo.lock.upload", JSON.stringify({ holder: "fb077bdbd53d7", at: today(12, 0) }));
        const { root, p, transport } = await shown(
            { upload_recording: (a) => ((a.req as { path: string }).path === TALK ? { err: REFUSED } : { ok: { bytes: 10, status: "received" } }) },
            [imported("imp-1"), row("m-rec", "Weekly planning", today(9, 30))],
            "run-2",
        );
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("upload_recording").map((c) => (c.args!.req as { recordingId: string }).recordingId)).toEqual(["imp-1", "m-rec"]);
        const li = root.querySelector('.queue li[data-id="imp-1"]')!;
        expect(li.getAttribute("data-state")).toBe("terminal");
        expect(li.querySelector(".refusal p")!.textContent).toBe("Mivo may not read this file: it lies outside Mivo's own folder and was not picked since Mivo last started. Import the file again to send it.");
        expect(li.querySelector('[data-act="upload-remove"]')).not.toBeNull();
        expect(root.querySelector('.queue li[data-id="m-rec"]')).toBeNull();
        expect(root.querySelector('.uploaded li[data-id="m-rec"]')).not.toBeNull();
    });

    it("a lock another window of this run holds: the rows wait and say so, also after Upload now", async () => {
        store.setItem("mivo.lock.upload", JSON.stringify({ holder: "other-page", run: "run-2", at: today(12, 0) }));
        const { root, p, transport } = await shown({}, [row("m-rec", "Weekly planning", today(9, 30))], "run-2");
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        root.querySelector<HTMLButtonElement>('[data-act="upload"]')!.click();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("upload_recording")).toHaveLength(0);
        expect(root.querySelector('.queue li[data-id="m-rec"]')!.getAttribute("data-state")).toBe("waiting");
        // One line says it for the rows that wait.
        expect([...root.querySelectorAll(".waits-elsewhere")].map((e) => e.textContent)).toEqual(["Another Mivo window is uploading the recordings right now; this one waits until it is done."]);
    });
});

describe("a recording whose meeting the service would not make", () => {
    it("says so in a sentence with what can be done, never that it was uploaded", async () => {
        const { root, p } = await shown({}, [row("m-unmade", "Weekly planning", today(9, 0), { unmade: true, terminal: true, lastError: "meeting not made: HTTP 400 alert(1) bad x" })]);
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        const li = root.querySelector('.queue li[data-id="m-unmade"]')!;
        expect(li.querySelector(".state")!.textContent).toBe("not uploaded");
        expect(li.querySelector(".refusal p")!.textContent).toBe("Mivo's service would not make a meeting for this recording, so it was not uploaded. The recording stays on this computer: try again, or report the problem.");
        expect(li.textContent).not.toContain("alert");
        expect(li.querySelector('[data-act="upload-retry"]')).not.toBeNull();
        expect(root.querySelector(".uploaded")).toBeNull();
    });
});

describe("a picked file Mivo would not send", () => {
    it.each([
        ["lies outside the data folder and was not picked in this run", "refused: /home/p/Music/talk.m4a is neither inside Mivo's data folder nor a file picked in this run",
            "Mivo may not read this file: it lies outside Mivo's own folder and was not picked since Mivo last started. Import the file again to send it."],
        ["changed after its sound was checked", "refused: /home/p/Music/talk.m4a changed after Mivo checked its sound (20000 bytes then, 21000 bytes now), so what would be sent is not what was checked; import it again to send it as it is now",
            "Mivo did not send this file: it changed after Mivo checked its sound, so what would be sent is not what was checked. Import the file again to send it as it is now."],
    ])("says why when the file %s", async (_what, error, said) => {
        const { root, p } = await shown({}, [row("m-imp", "talk", today(9, 0), { pathRefused: true, terminal: true, lastError: error })]);
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        const li = root.querySelector('.queue li[data-id="m-imp"]')!;
        expect(li.querySelector(".refusal p")!.textContent).toBe(said);
        expect(li.textContent).not.toContain("/home/p");
    });
});

describe("dates and times", () => {
    it("the uploads screen and the dictation history say a day and a time the same way", async () => {
        const { root, p } = await shown(
            { dictation_history: { ok: [{ id: "h-1", at: new Date(today(6, 13)).toISOString(), text: "Book the room.", heard: "book the room", audio: null }] } },
            [row("m-titled", "Weekly planning", today(6, 0)), row("m-untitled", null, today(6, 9))],
        );
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        const titled = root.querySelector('.queue li[data-id="m-titled"] .meta')!.textContent!;
        const untitled = root.querySelector('.queue li[data-id="m-untitled"] .title')!.textContent!;
        expect(titled.split(" · ")[0]).toBe("Today 6:00 AM");
        expect(untitled).toBe("Today 6:09 AM");
        await p.load_history();
        p.show("dictation");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector("h3.day")!.textContent).toBe("Today");
        expect(root.querySelector('.history li[data-id="h-1"] .when')!.textContent).toBe("6:13 AM");
    });
});
