// The uploads screen: one row per meeting still on its way (its date and time, length, state and
// progress, and what the person can do when the service refused it), then the meetings that arrived
// while the page runs. File names are never shown.
import { t } from "../../core/text";
import type { PageHost } from "../page_host";
import type { QueueRow } from "../queue_rows";
import { changed_since_judged, failure_status } from "../upload_verdict";
import { bar, button, chip, el, icon, icon_button, type Kid } from "./dom";
import { clock_text, date_time_text, size_text } from "./format";

export interface UploadState {
    kind: "waiting" | "sending" | "terminal" | "uploaded";
    label: string;
    /// Sent share (0..1), null for a send whose progress is not reported, undefined for no bar.
    share?: number | null;
}

/// Where a queued meeting stands.
export function upload_state(p: PageHost, r: QueueRow): UploadState {
    if (r.terminal) return { kind: "terminal", label: r.audioGone ? t("audioGone") : r.unjoinable ? t("cannotJoin") : r.unmade ? t("notUploaded") : t("refused") };
    if (!p.queue.is_sending(r.recordingId)) return { kind: "waiting", label: t("waiting") };
    const prog = p.queue.progress_of(r.recordingId);
    if (!prog) return { kind: "sending", label: t("uploadingNow"), share: null };
    return { kind: "sending", label: t("uploadingPct", { pct: Math.floor((100 * prog.sent) / prog.total) }), share: prog.sent / prog.total };
}

function bytes_of(r: QueueRow): number {
    const b = Number((r.capture.client as { bytes?: unknown } | undefined)?.bytes);
    return Number.isFinite(b) && b > 0 ? b : 0;
}

/// The line of one meeting on its way, under the finished recording: its state and progress.
export function upload_line(p: PageHost, id: string): HTMLElement {
    const row = p.queue.row_of(id);
    if (!row) {
        const done = p.queue.uploaded_row(id);
        return el("div", { class: "upload-line", role: "status", "data-upload": done ? "uploaded" : "none" }, done ? chip("ok", t("uploaded"), "check") : null);
    }
    const st = upload_state(p, row);
    return el(
        "div",
        { class: "upload-line", role: "status", "data-upload": st.kind },
        chip(st.kind, st.label),
        st.share !== undefined ? bar(st.share, st.label) : null,
        st.kind === "waiting" ? waits_elsewhere(p) : null,
        row.terminal ? help(p, row) : row.lastError && st.kind !== "sending" ? retrying(p, row) : null,
    );
}

/// A waiting row while another page of this run holds the upload pass: it says so.
function waits_elsewhere(p: PageHost): HTMLElement | null {
    if (!p.queue.waits_on_other_page) return null;
    return el("p", { class: "waits-elsewhere", role: "status" }, icon("info", 16), el("span", {}, t("uploadWaitsOtherWindow")));
}

/// The sentence for an upload that will be tried again: the service out of reach, busy, or another
/// failure. The failure's own text (addresses, ids) goes into the problem report, never on screen.
export function upload_failure_text(text: string): string {
    const status = failure_status(text);
    if (status !== null && status >= 500) return t("uploadServiceBusy");
    if (status === null && /^(upload failed: |meeting not made: )?(could not connect|could not be built|timed out|no answer|network\b|the service did not answer)/.test(text)) return t("uploadOffline");
    return t("uploadRetrying");
}

/// A failed try of an upload that goes on: its sentence, and what the person can do meanwhile.
function retrying(p: PageHost, r: QueueRow): HTMLElement {
    return el(
        "div",
        { class: "retrying", "data-retry": r.recordingId },
        el("p", { class: "last-error" }, icon("info", 16), el("span", {}, upload_failure_text(r.lastError ?? ""))),
        el(
            "div",
            { class: "actions" },
            icon_button("refresh-cw", t("tryAgain"), () => p.queue.retry(r.recordingId), { "data-act": "upload-retry", "data-key": `retry-${r.recordingId}` }),
            icon_button("flag", t("reportAProblem"), () => p.open_problem(null, r.recordingId), { "data-act": "upload-report", "data-key": `report-${r.recordingId}` }),
        ),
    );
}

/// What the person can do about a meeting the service would not take.
function help(p: PageHost, r: QueueRow): HTMLElement {
    const box = el("div", { class: "refusal" });
    if (r.audioGone) {
        box.append(el("p", {}, t("audioGoneHelp")), el("div", { class: "actions" }, button(t("remove"), () => p.queue.forget_gone(r.recordingId), { "data-act": "upload-remove", "data-key": `remove-${r.recordingId}` })));
        return box;
    }
    if (r.pathRefused) {
        // Trying again cannot help: only a new pick lets Mivo read the file.
        box.append(
            el("p", {}, t(changed_since_judged(r.lastError) ? "pathChangedHelp" : "pathRefusedHelp")),
            el(
                "div",
                { class: "actions" },
                button(t("remove"), () => p.queue.forget_refused_path(r.recordingId), { "data-act": "upload-remove", "data-key": `remove-${r.recordingId}` }),
                icon_button("flag", t("reportAProblem"), () => p.open_problem(null, r.recordingId), { "data-act": "upload-report", "data-key": `report-${r.recordingId}` }),
            ),
        );
        return box;
    }
    box.append(el("p", {}, r.unmade ? t("meetingNotMadeHelp") : r.unjoinable ? t("cannotJoinHelp") : t("refusedHelp")));
    const acts = el("div", { class: "actions" });
    if (!r.unjoinable) acts.append(icon_button("refresh-cw", t("tryAgain"), () => p.queue.retry(r.recordingId), { "data-act": "upload-retry", "data-key": `retry-${r.recordingId}` }));
    acts.append(icon_button("flag", t("reportAProblem"), () => p.open_problem(null, r.recordingId), { "data-act": "upload-report", "data-key": `report-${r.recordingId}` }));
    box.append(acts);
    return box;
}

function meeting_head(title: string | undefined, started: string, sec: number, bytes: number): Kid[] {
    const when = date_time_text(started);
    // A length of 0 is one that nobody could tell (a sound file whose headers do not say): none is shown.
    const meta = [title ? when : null, sec > 0 ? clock_text(sec) : null, bytes ? size_text(bytes) : null].filter((x): x is string => !!x);
    return [title ? el("div", { class: "title" }, title) : el("div", { class: "title" }, el("span", { class: "when" }, when)), el("div", { class: "meta" }, meta.join(" · "))];
}

export function render_uploads(p: PageHost, body: HTMLElement): void {
    body.append(
        el(
            "header",
            { class: "screen-head" },
            el("h1", {}, t("tabUploads")),
            el(
                "div",
                { class: "head-actions" },
                icon_button("refresh-cw", t("uploadNow"), () => void p.queue.pass(), { "data-act": "upload", "data-key": "upload-now" }),
                icon_button("file-plus", t("importSound"), () => void p.import_audio(), { "data-act": "import", "data-key": "import", disabled: !!p.importing }),
            ),
        ),
    );
    if (p.importing) body.append(el("div", { class: "working", role: "status" }, el("span", {}, p.importing), el("div", { class: "bar busy", "aria-hidden": "true" }, el("i"))));
    if (p.import_error) body.append(el("p", { class: "error error-box", role: "alert", "data-key": "import-error" }, icon("info", 18), el("span", {}, p.import_error)));
    const rows = p.queue.rows();
    if (rows.length === 0) body.append(el("div", { class: "card empty-state" }, el("div", { class: "empty-mark" }, icon("check", 28)), el("p", { class: "empty" }, t("allUploaded"))));
    else {
        // One line for every row that waits while another window sends.
        const waits = rows.some((r) => upload_state(p, r).kind === "waiting") ? waits_elsewhere(p) : null;
        if (waits) body.append(waits);
        const list = el("ul", { class: "queue list" });
        for (const r of [...rows].reverse()) {
            const st = upload_state(p, r);
            const li = el(
                "li",
                { "data-id": r.recordingId, "data-state": st.kind, "data-key": `row-${r.recordingId}` },
                el("div", { class: "row-main" }, el("div", { class: "meeting" }, ...meeting_head(r.title, r.startedAt, r.capture.fileDurationSec, bytes_of(r))), chip(st.kind, st.label, undefined, { class: "state" })),
            );
            if (st.share !== undefined) li.append(bar(st.share, st.label));
            // A row says one thing: while it is being sent, the failure of an earlier try is past.
            if (r.terminal) li.append(help(p, r));
            else if (r.lastError && st.kind !== "sending") li.append(retrying(p, r));
            list.append(li);
        }
        body.append(list);
    }
    if (p.queue.uploaded.length) {
        body.append(el("h2", {}, t("uploaded")));
        body.append(
            el(
                "ul",
                { class: "uploaded list" },
                ...p.queue.uploaded.map((u) =>
                    el(
                        "li",
                        { "data-id": u.recordingId, "data-key": `done-${u.recordingId}` },
                        el("div", { class: "row-main" }, el("div", { class: "meeting" }, ...meeting_head(u.title, u.startedAt, u.durationSec, 0)), chip("ok", t("uploaded"), "check")),
                    ),
                ),
            ),
        );
    }
}
