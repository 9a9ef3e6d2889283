// The recording screen: the elapsed time, both halves' levels side by side with their devices, what is
// heard, the controls, the still-recording question, the device menu, attachments and notes; after the
// stop, the meeting's way to the service.
import type { StringKey } from "../../core/strings";
import { t } from "../../core/text";
import { record_failure_text } from "../record_failure";
import { device_labels } from "../device_names";
import { meter_fill } from "../machine";
import type { PageHost } from "../page_host";
import type { CaptureStatus } from "../recorder";
import { source_lines, type RecordingSession } from "../recording";
import { CANCEL_BEFORE_SEC } from "../recording_stop";
import { button, chip, el, icon, icon_button, on_value, steady } from "./dom";
import { clock_text } from "./format";
import { render_devices } from "./account";
import { upload_line } from "./uploads";
import { finished_write_sentence, live_write_sentences } from "../write_trouble";

/// The recording screen's state words.
const STATE_WORDS: Record<string, StringKey> = {
    starting: "stateStarting",
    recording: "stateRecording",
    paused: "statePaused",
    stalled: "stateStalled",
    recovering: "stateRecovering",
    stopping: "stateStopping",
    finished: "stateFinished",
    failed: "stateFailed",
    cancelled: "stateCancelled",
    ended: "stateFinished",
};

/// How recently the computer's sound must have been heard for its half to count as sounding now.
export const SYS_HEARD_RECENT_SEC = 2;

/// What the status says of each half: the microphone's own peak (`micLevel`), and of the meeting's
/// half only whether it is heard. Its loudness is not known: `level` is the peak of both halves
/// together, so it tells the meeting's half apart only while that half is the louder one. It counts
/// as heard while that half is asked for, live, not silent and not playing elsewhere, and either is
/// the louder half now or was heard within the last seconds (`sysHeardSec`). While the recording is
/// paused nothing is taken in, and both rest.
export function half_levels(st: CaptureStatus | null, paused = false): { mic: number; sys_heard: boolean } {
    if (!st || paused) return { mic: 0, sys_heard: false };
    const clamp = (v: unknown) => Math.max(0, Math.min(1, Number(v) || 0));
    const all = clamp(st.level);
    const mic = clamp(st.micLevel);
    const src = (st.sources ?? {}) as { sys?: unknown; sysLive?: unknown; sysSilent?: unknown; sysElsewhere?: unknown; sysHeardSec?: unknown };
    const written = Number(st.writtenSec ?? st.elapsedSec);
    const heard = Number(src.sysHeardSec);
    const live = src.sys !== false && src.sysLive === true && src.sysSilent !== true && !src.sysElsewhere;
    const louder = all >= HEARD_LEVEL && all > mic;
    const lately = heard > 0 && Number.isFinite(written) && written - heard <= SYS_HEARD_RECENT_SEC;
    return { mic, sys_heard: live && (louder || lately) };
}

/// The level from which sound counts as heard.
const HEARD_LEVEL = 0.015;

function half_head(which: "mic" | "sys", glyph: string, name: string, on: boolean, ...kids: HTMLElement[]): HTMLElement {
    return el("div", { class: `half half-${which}`, "data-half": which, "data-on": on ? "yes" : "no" }, el("div", { class: "half-head" }, icon(glyph, 18), el("span", { class: "half-name" }, name)), ...kids);
}

function mic_column(level: number, device: string, on: boolean): HTMLElement {
    const name = t("microphone");
    return half_head("mic", "mic", name, on, el("div", { class: "half-level" }, el("meter", { class: "level level-mic", min: "0", max: "1", value: String(meter_fill(level)), "aria-label": name })), el("div", { class: "device-name", title: device }, device));
}

/// The meeting's half: dots that light while it is heard, and the word for it.
function sys_column(heard: boolean, paused: boolean, device: string, on: boolean): HTMLElement {
    const word = paused ? t("statePaused") : heard ? t("heardNow") : t("notHeardNow");
    return half_head(
        "sys",
        "monitor",
        t("computerSound"),
        on,
        el(
            "div",
            { class: "half-level heard-level", "data-heard": heard ? "yes" : "no" },
            el("span", { class: "heard-dots", "aria-hidden": "true" }, el("i"), el("i"), el("i")),
            el("span", { class: "heard-word", role: "status" }, word),
        ),
        el("div", { class: "device-name", title: device }, device),
    );
}

function state_badge(state: string): HTMLElement {
    return el("span", { class: "badge state", "data-state": state }, el("i", { class: "dot", "aria-hidden": "true" }), el("span", { class: "word" }, STATE_WORDS[state] ? t(STATE_WORDS[state]) : state));
}

function render_device_menu(p: PageHost): HTMLElement {
    const w = p.devicewatch;
    const menu = el("div", { class: "card device-menu", "data-key": "device-menu" });
    render_devices(p, menu);
    const recording_uid = (p.session?.status?.devices as { micUid?: unknown } | undefined)?.micUid;
    const chosen = typeof recording_uid === "string" ? recording_uid : (p.device("mic") ?? w.devices?.defaultInput ?? null);
    const meters = el("ul", { class: "mic-meters" });
    const names = device_labels(w.devices?.inputs ?? []);
    for (const d of w.devices?.inputs ?? []) {
        if (d.uid === chosen) continue;
        const refused = w.refused.get(d.uid);
        meters.append(
            el(
                "li",
                { "data-uid": d.uid },
                el("span", { class: "mic-name" }, names.get(d.uid) ?? d.name),
                refused ? el("span", { class: "error" }, refused) : el("meter", { class: "mic-level", min: "0", max: "1", value: String(meter_fill(w.levels.get(d.uid) ?? 0)), "aria-label": names.get(d.uid) ?? d.name }),
            ),
        );
    }
    // Where the recording's microphone is the only one, there is no list to head.
    if (meters.childElementCount > 0) menu.append(el("h3", {}, t("otherMicrophones")), meters);
    menu.append(el("div", { class: "actions" }, button(t("close"), () => void w.close_menu(), { "data-act": "devices-close", "data-key": "devices-close" })));
    return menu;
}

/// After a recording: start the next one, or go to its upload.
function after_controls(p: PageHost): HTMLElement {
    return el(
        "div",
        { class: "controls" },
        icon_button("mic", t("newRecording"), () => void p.open_recording(), { class: "btn primary", "data-act": "start", "data-key": "rec-start" }),
        icon_button("arrow-up", t("tabUploads"), () => p.show("uploads"), { "data-act": "to-uploads", "data-key": "rec-to-uploads" }),
    );
}

/// The length the card shows: what was written so far, and once the recording is stopped (here, or in
/// another window that has queued it) the length of its file, which the last status before the stop
/// lagged by what the mix still held.
function shown_length(p: PageHost, s: RecordingSession): number {
    if (s.phase !== "ended" && s.phase !== "finished") return s.written;
    const file = p.queue.row_of(s.id)?.capture.fileDurationSec ?? p.queue.uploaded_row(s.id)?.durationSec;
    return typeof file === "number" && file > 0 ? file : s.written;
}

export function render_recording(p: PageHost, body: HTMLElement): void {
    const s = p.session;
    const head = el("header", { class: "screen-head" }, el("h1", {}, s?.title ?? t("recording")));
    body.append(head);
    if (!s) {
        body.append(
            el(
                "div",
                { class: "card empty-state" },
                el("div", { class: "empty-mark" }, icon("mic", 28)),
                el("p", {}, t("nothingRecords")),
                icon_button("mic", t("startRecording"), () => void p.open_recording(), { class: "btn primary", "data-act": "start", "data-key": "rec-start" }),
            ),
        );
        return;
    }
    const st = s.status;
    const running = s.phase === "recording";
    const state = running ? (s.paused ? "paused" : st?.stalled ? (st.recovering ? "recovering" : "stalled") : "recording") : s.phase;
    head.append(state_badge(state));

    const card = el("div", { class: "card rec-card", "data-key": "rec-card" });
    const length = shown_length(p, s);
    card.append(el("div", { class: "clock big time-chip", "data-written": String(Math.floor(length)), role: "timer", "aria-live": "off" }, clock_text(length)));
    if (running || s.phase === "starting") {
        const devices = (st?.devices ?? {}) as { mic?: string | null; output?: string | null };
        const halves = (st?.sources ?? {}) as { mic?: boolean; sys?: boolean };
        const levels = half_levels(st, s.paused);
        card.append(
            el(
                "div",
                { class: "levels", "data-paused": s.paused ? "yes" : "no" },
                mic_column(levels.mic, devices.mic ?? t("defaultDevice"), halves.mic !== false),
                sys_column(levels.sys_heard, s.paused, devices.output ?? t("defaultDevice"), halves.sys !== false),
            ),
        );
    }
    const still = s.still_text();
    if (running && still) {
        const ask = el("div", { class: "still-card", role: "alert", "data-question": s.question ?? "" }, el("p", {}, still));
        const answers = el("div", { class: "actions" }, button(t("keepRecording"), () => s.keep_going(), { class: "btn primary", "data-act": "keep", "data-key": "still-keep" }));
        if (s.question !== "cap") answers.append(button(t("stop"), () => void s.stop("still_answer"), { "data-act": "still-stop", "data-key": "still-stop" }));
        ask.append(answers);
        card.append(ask);
    }

    if (running) {
        const paused = s.paused;
        const stops = s.written >= CANCEL_BEFORE_SEC;
        const menu = p.devicewatch.menu_open;
        // The controls keep their size whatever they show, so none moves under the pointer: each
        // button's face is as wide as the widest of its words, and the device button stays while the
        // menu is open (it then closes it).
        card.append(
            el(
                "div",
                { class: "controls" },
                button([icon(paused ? "play" : "pause", 18), steady(paused ? t("resume") : t("pause"), paused ? t("pause") : t("resume"))], () => void s.press_hold(), {
                    class: paused ? "btn primary pause" : "btn pause",
                    "data-act": "pause",
                    "data-key": "rec-pause",
                    "aria-label": paused ? t("resume") : t("pause"),
                }),
                button([icon("square", 18), steady(stops ? t("stop") : t("cancel"), stops ? t("cancel") : t("stop"))], () => void s.stop(stops ? "button" : "cancel"), {
                    class: "btn danger",
                    "data-act": "stop",
                    "data-key": "rec-stop",
                    "aria-describedby": stops ? null : "cancel-hint",
                }),
                icon_button("paperclip", t("attachFile"), () => void p.attach_file(s.id, Math.floor(s.written)), { "data-act": "attach", "data-key": "rec-attach" }),
                // A button like those beside it: it opens the device menu, as they act at once.
                icon_button("sliders-horizontal", t("devices"), () => void (menu ? p.devicewatch.close_menu() : p.devicewatch.open_menu()), {
                    "data-act": "devices",
                    "data-key": "rec-devices",
                    "aria-expanded": menu ? "true" : "false",
                }),
            ),
        );
        // Before ten written seconds the red button cancels: a press throws the recording away.
        if (!stops) card.append(el("p", { class: "cancel-hint", id: "cancel-hint", "data-key": "cancel-hint" }, icon("info", 16), el("span", {}, t("cancelDiscards"))));
        const lines = source_lines(st);
        if (lines.length) card.append(el("ul", { class: "heard-lines" }, ...lines.map((line) => el("li", { class: "heard" }, icon("info", 16), el("span", {}, line)))));
    } else if (s.phase === "stopping") {
        card.append(el("div", { class: "working", role: "status" }, el("span", {}, t("stoppingNow")), el("div", { class: "bar busy", "aria-hidden": "true" }, el("i"))));
    } else if (s.phase === "finished") {
        card.append(upload_line(p, s.id));
        card.append(after_controls(p));
    } else if (s.phase === "ended") {
        card.append(el("p", { class: "ended-note", role: "status" }, icon("info", 16), el("span", {}, t("recordingStoppedElsewhere"))));
        card.append(upload_line(p, s.id));
        card.append(after_controls(p));
    } else if (s.phase === "cancelled") {
        card.append(el("div", { class: "controls" }, icon_button("mic", t("newRecording"), () => void p.open_recording(), { class: "btn primary", "data-act": "start", "data-key": "rec-start" })));
    } else if (s.phase === "failed") {
        card.append(el("div", { class: "controls" }, icon_button("refresh-cw", t("tryAgain"), () => void (s.stop_reason ? s.stop(s.stop_reason) : p.open_recording()), { class: "btn primary", "data-act": "retry", "data-key": "rec-retry" })));
    }
    // The disk's refusals in a sentence: while recording what waits and what was lost, after the stop
    // how much the recording lost.
    const write_lines = s.phase === "finished" ? (s.write_loss ? [finished_write_sentence(s.write_loss)] : []) : running ? live_write_sentences(st) : [];
    write_lines.forEach((line, i) =>
        card.append(el("p", { class: line.past ? "dim" : "error", role: "status", "data-key": `write-trouble-${i}` }, line.text)),
    );
    if (s.error) card.append(el("p", { class: "error", role: "alert", "data-key": "rec-error" }, record_failure_text(s.error_step, s.error)));
    body.append(card);

    if (running && p.devicewatch.menu_open) body.append(render_device_menu(p));
    if (running && p.attachments.length)
        body.append(
            el(
                "ul",
                { class: "attachments card" },
                ...p.attachments.map((a) =>
                    el(
                        "li",
                        { "data-state": a.status },
                        icon("paperclip", 16),
                        el("span", { class: "name" }, a.name),
                        chip(a.status === "stored" ? "ok" : a.status === "failed" ? "terminal" : "sending", t(a.status === "sending" ? "attachSending" : a.status === "stored" ? "attachStored" : "attachFailed")),
                        a.error ? el("span", { class: "error" }, a.error) : null,
                    ),
                ),
            ),
        );
    if (running) {
        const notes = el("textarea", { class: "notes", placeholder: t("notes"), "aria-label": t("notes"), "data-key": "rec-notes" });
        notes.value = s.notes;
        on_value(notes, (v) => s.type_notes(v));
        body.append(el("label", { class: "notes-card" }, el("span", { class: "field-label" }, t("notes")), notes));
    }
}
