// The all-day screen: whether the day runs, the time recorded, its level, a stop that shows while it
// lasts, what the day kept once judged, what went wrong with its files, and the meetings the day closed.
import { t } from "../../core/text";
import type { PageHost } from "../page_host";
import { day_sources } from "../allday";
import { source_lines } from "../recording";
import { day_trouble_sentences } from "../day_trouble";
import { meter_fill } from "../machine";
import { el, icon, icon_button } from "./dom";
import { clock_text, count_text, date_time_text, time_text } from "./format";

/// A meeting's start: its time of day, with its day when that is not today.
function start_text(at: number, now = new Date()): string {
    return new Date(at).toDateString() === now.toDateString() ? time_text(at) : date_time_text(at, now);
}

export function render_allday(p: PageHost, body: HTMLElement): void {
    const d = p.allday;
    const running = d.status?.running === true;
    const stopping = d.stopping || (running && d.status?.stopping === true);
    const ended = !running && !stopping && d.ended !== null;
    const state = stopping ? "stopping" : running ? "running" : ended ? "stopped" : "off";
    body.append(el("header", { class: "screen-head" }, el("h1", {}, t("tabAllDay"))));
    const card = el("div", { class: "card day-card", "data-key": "day-card" });
    // Each part keeps its key, so that the controls stay the same element (and keep the focus) as the
    // day starts, stops and ends. One line says the day's state: a day just stopped says that, not
    // that the mode is off.
    card.append(
        el("p", { class: "state", "data-state": state, role: "status", "data-key": "day-state" }, stopping ? t("stoppingNow") : running ? t("allDayRunning") : ended ? t("allDayStopped") : t("allDayOff")),
    );
    // What changes as the day runs, stops and ends lives in one part that always stands before the
    // controls, so that the controls never move (moving an element drops its focus).
    const shows = el("div", { class: "day-shows", "data-key": "day-shows" });
    // The time the day reached stays while it stops; it is said once, here.
    if (running || stopping) shows.append(el("div", { class: "clock big", "data-key": "day-clock" }, clock_text(d.live.writtenSec)));
    // What the day records, when a page saw its start say so.
    const sources = running || stopping ? day_sources(d.status) : null;
    if (sources && (sources.microphone || sources.system))
        shows.append(el("p", { class: "dim", "data-line": "records" }, t(sources.microphone && sources.system ? "allDayRecordsBoth" : sources.microphone ? "allDayRecordsMic" : "allDayRecordsSystem")));
    // What each half delivers, said as the Record screen says it (a microphone that stopped
    // delivering, the computer's sound that went): a day left running unattended says it too.
    const heard = running && !stopping ? source_lines(d.capture) : [];
    if (heard.length)
        shows.append(el("ul", { class: "heard-lines", role: "status", "data-key": "day-heard" }, ...heard.map((line) => el("li", { class: "heard" }, icon("info", 16), el("span", {}, line)))));
    if (running && !stopping) {
        const level = el("meter", { class: "level", id: "day-level", min: "0", max: "1", value: String(meter_fill(d.live.level)) });
        shows.append(el("div", { class: "level-row", "data-key": "day-level" }, el("label", { class: "dim", for: "day-level" }, t("dayLevel")), level));
    }
    if (stopping) shows.append(el("div", { class: "bar busy", "aria-hidden": "true" }, el("i")));
    if (!running && !stopping && d.ended)
        shows.append(
            el(
                "div",
                { class: "day-kept", "data-meetings": String(d.ended.meetings) },
                el("p", { "data-line": "recorded" }, t("recordedSound", { time: clock_text(d.ended.recorded_sec) })),
                d.ended.kept_sec !== null ? el("p", { "data-line": "kept" }, t("keptSound", { time: clock_text(d.ended.kept_sec) })) : null,
                d.ended.dropped_sec ? el("p", { "data-line": "dropped" }, t("droppedSound", { time: clock_text(d.ended.dropped_sec) })) : null,
                el("p", { "data-line": "meetings" }, t("keptMeetings", { n: count_text(d.ended.meetings) })),
            ),
        );
    // The day's faults in sentences, while it runs and with what it kept.
    if (running || stopping || d.ended)
        day_trouble_sentences(d.status, running && !stopping ? d.writes : null).forEach((line, i) =>
            shows.append(el("p", { class: `day-trouble ${line.past ? "dim" : "error"}`, role: "status", "data-key": `day-trouble-${i}` }, line.text)),
        );
    if (d.error) shows.append(el("p", { class: "error", role: "alert" }, d.error));
    // A recording was asked for while the day runs: the day records the meeting already.
    if (p.day_note && running && !stopping) shows.append(el("p", { class: "lead", role: "status", "data-note": "day-records-meeting", "data-key": "day-note" }, t("dayRecordsMeeting")));
    card.append(shows);
    // One key for both faces, so that the focus stays on the button when it turns; while the day
    // stops the button says so but is not disabled, which would drop the focus.
    card.append(
        el(
            "div",
            { class: "controls", "data-key": "day-controls" },
            running || stopping
                ? icon_button("square", t("stopAllDay"), () => void d.stop(), { class: "btn danger", "data-act": "allday-stop", "data-key": "allday-toggle", "aria-disabled": stopping ? "true" : null })
                : icon_button("calendar-clock", t("startAllDay"), () => void d.start(), { class: "btn primary", "data-act": "allday-start", "data-key": "allday-toggle" }),
        ),
    );
    body.append(card);
    // Every page lists the day's meetings, whichever page took them over.
    const meetings = d.meetings();
    if (meetings.length) {
        body.append(el("h2", {}, t("meetingsOfDay")));
        body.append(
            el(
                "ul",
                { class: "list day-meetings" },
                ...meetings.map((m) => el("li", { "data-id": m.id }, el("div", { class: "row-main" }, el("span", { class: "title" }, icon("clock", 16), start_text(m.startedAt)), el("span", { class: "meta" }, clock_text(m.fileDurationSec))))),
            ),
        );
    }
}
