// The main page's files from disk: a sound file imported as a new meeting, and a file attached to a
// meeting while or after it records.
import { t } from "../core/text";
import { attach_failure_text, attach_status_text } from "./attach_failure";
import { BUILD } from "./build";
import { create_failure_text, pick_failure_text } from "./import_failure";
import { pick_audio, pick_file, type PickedFile } from "./machine";
import { uuid4 } from "./recording";
import { account_keys, load_session, parked_owners } from "./session";
import type { Attachment, PageHost } from "./page_host";
import { text_of } from "./thrown_text";

/// What the imports and the attachments see of the page.
export type ImportsHost = Pick<PageHost, "api" | "attachments" | "draw" | "env" | "import_error" | "importing" | "invoke" | "queue" | "report" | "show">;

/// Imports a sound file as a new meeting: the meeting on the service, then the file through the
/// upload queue. A meeting that cannot be made gives the import up.
export async function import_audio(page: ImportsHost): Promise<void> {
    page.import_error = null;
    page.importing = t("choosingFile");
    page.draw();
    let picked;
    try {
        picked = await pick_audio(page.invoke);
    } catch (e) {
        const why = text_of(e);
        page.import_error = pick_failure_text(why);
        if (why !== "nosound" && why !== "badtype") page.report("import_pick", why);
        page.importing = null;
        page.draw();
        return;
    }
    if (!picked) {
        page.importing = null;
        page.draw();
        return;
    }
    page.importing = t("importingFile", { name: picked.name });
    page.draw();
    const id = uuid4();
    const title = picked.name.replace(/\.[^.]*$/, "");
    const startedAt = new Date(Date.now() - picked.durationSec * 1000).toISOString();
    try {
        await page.api.request("/v1/recordings", { method: "POST", body: { id, startedAt, notes: "", origin: "import", title, keepPrivate: true, surface: "windows" } });
    } catch (e) {
        page.import_error = create_failure_text(e);
        page.report("import_meeting", e);
        page.importing = null;
        await page.invoke("discard_import", { path: picked.path }).catch((x) => page.report("discard_import", x));
        page.draw();
        return;
    }
    page.queue.enqueue(
        id,
        {
            audio: picked.path,
            fileDurationSec: picked.durationSec,
            wallClockSec: null,
            pausedSec: 0,
            pauses: 0,
            sleptSec: 0,
            lostSec: 0,
            mime: picked.mime,
            interruptions: 0,
            restartAttempts: 0,
            client: { origin: "import", build: BUILD, surface: "windows", sourceName: picked.name, mime: picked.mime, bytes: picked.bytes, measured: false },
        },
        { title, startedAt, keepPrivate: true },
    );
    page.importing = null;
    page.show("uploads");
}

/// Attaches a file to a meeting, at the recording second when it records. A file that could not be
/// attached says why in a sentence; the program's text goes into the problem report.
export async function attach_file(page: ImportsHost, meeting: string, at_sec: number | null): Promise<void> {
    let f: PickedFile | null;
    try {
        f = await pick_file(page.invoke);
    } catch (e) {
        page.attachments.push({ name: t("attachFile"), status: "failed", error: attach_failure_text(text_of(e)) });
        page.report("attach_pick", e);
        page.draw();
        return;
    }
    if (!f) return;
    const row: Attachment = { name: f.name, status: "sending" };
    page.attachments.push(row);
    page.draw();
    const owner = parked_owners()[meeting];
    const token = owner && owner !== load_session()?.user.id ? account_keys()[owner] : load_session()?.token;
    if (!token) {
        row.status = "failed";
        row.error = t("attachNoKey");
        page.report("upload_attachment", "this device holds no key to the account that recorded it");
        page.draw();
        return;
    }
    try {
        const a = await page.invoke<{ status?: number }>("upload_attachment", {
            req: { apiBase: page.env.api_base, token, recordingId: meeting, attachmentId: uuid4(), path: f.path, name: f.name, mime: f.mime, atSec: at_sec, origin: "desktop" },
        });
        const status = Number(a?.status);
        if (status >= 200 && status < 300) row.status = "stored";
        else {
            row.status = "failed";
            row.error = attach_status_text(status);
            page.report("upload_attachment", `HTTP ${status}`);
        }
    } catch (e) {
        row.status = "failed";
        row.error = attach_failure_text(text_of(e));
        page.report("upload_attachment", e);
    }
    page.draw();
}
