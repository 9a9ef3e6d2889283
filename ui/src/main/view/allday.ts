// The all-day screen: whether the day runs, the time kept, its level, a stop that shows while it
// lasts, and the meetings the day closed.
import { t } from "../../core/text";
import type { MainPage } from "../page";
import { meter_fill } from "../machine";
import { el, icon, icon_button } from "./dom";
import { clock_text, time_text } from "./format";

export function render_allday(p: MainPage, body: HTMLElement): void {
    const d = p.allday;
    const running = d.status?.running === true;
    const stopping = d.stopping || (running && d.status?.stopping === true);
    const state = stopping ? "stopping" : running ? "running" : "off";
    body.append(el("header", { class: "screen-head" }, el("h1", {}, t("tabAllDay"))));
    const card = el("div", { class: "card day-card", "data-key": "day-card" });
    card.append(
        el("p", { class: "state", "data-state": state, role: "status" }, stopping ? t("stoppingNow") : running ? t("allDayRunning", { time: clock_text(d.live.writtenSec) }) : t("allDayOff")),
    );
    if (running) card.append(el("div", { class: "clock big", "aria-hidden": "true" }, clock_text(d.live.writtenSec)));
    if (running && !stopping) card.append(el("meter", { class: "level", min: "0", max: "1", value: String(meter_fill(d.live.level)), "aria-label": t("microphone") }));
    if (stopping) card.append(el("div", { class: "bar busy", "aria-hidden": "true" }, el("i")));
    if (d.error) card.append(el("p", { class: "error", role: "alert" }, d.error));
    // One key for both faces, so that the focus stays on the button when it turns.
    card.append(
        el(
            "div",
            { class: "controls" },
            running || stopping
                ? icon_button("square", t("stopAllDay"), () => void d.stop(), { class: "btn danger", "data-act": "allday-stop", "data-key": "allday-toggle", disabled: stopping })
                : icon_button("calendar-clock", t("startAllDay"), () => void d.start(), { class: "btn primary", "data-act": "allday-start", "data-key": "allday-toggle" }),
        ),
    );
    body.append(card);
    const closed = d.status?.closed ?? [];
    if (closed.length) {
        body.append(el("h2", {}, t("meetingsOfDay")));
        body.append(
            el(
                "ul",
                { class: "list day-meetings" },
                ...closed.map((m) => el("li", { "data-id": m.id }, el("div", { class: "row-main" }, el("span", { class: "title" }, icon("clock", 16), time_text(m.startedAt)), el("span", { class: "meta" }, clock_text(m.fileDurationSec))))),
            ),
        );
    }
}
