// The Ask screen: a question about the meetings, its answer as it streams, the screen's own
// dictation, and earlier questions.
import { t } from "../../core/text";
import type { PageHost } from "../page_host";
import { button, el, icon, icon_button, icon_only, on_value } from "./dom";

export function render_ask(p: PageHost, body: HTMLElement): void {
    const a = p.ask;
    body.append(el("header", { class: "screen-head" }, el("h1", {}, t("askMivo"))));
    if (a.asked || a.answer || a.busy)
        body.append(
            el(
                "div",
                { class: "card stack exchange", "data-key": "ask-exchange" },
                a.asked ? el("p", { class: "asked" }, a.asked) : null,
                a.answer || a.busy ? el("div", { class: "answer", "data-busy": a.busy ? "yes" : "no", "aria-live": "polite" }, a.answer || t("thinking")) : null,
            ),
        );
    if (a.error) body.append(el("p", { class: "error", role: "alert" }, a.error));
    const field = el("textarea", { class: "question", placeholder: t("askAbout"), "aria-label": t("askAbout"), "data-key": "ask-question" });
    field.value = a.question;
    on_value(field, (v) => (a.question = v));
    const d = a.dictation;
    const listening = d !== null && (d.state === "connecting" || d.state === "listening");
    const box = el("div", { class: "card stack ask-box", "data-key": "ask-box" }, field);
    if (d && d.state !== "done" && d.state !== "failed") box.append(el("p", { class: "progress", role: "status", "data-dictation": d.state }, d.state === "finishing" ? t("writing") : a.live || (d.state === "connecting" ? t("connecting") : t("listening"))));
    box.append(
        el(
            "div",
            { class: "actions" },
            icon_button(listening ? "square" : "mic", listening ? t("stop") : t("dictate"), () => p.ask_dictate(), { "data-act": "ask-dictate", "data-key": "ask-dictate" }),
            icon_button("arrow-up", t("tabAsk"), () => void p.ask_question(), { class: "btn primary", "data-act": "ask-send", "data-key": "ask-send", disabled: a.busy }),
            a.conversation ? icon_button("plus", t("newQuestion"), () => void p.open_ask(null), { class: "btn quiet", "data-act": "ask-new", "data-key": "ask-new" }) : null,
        ),
    );
    body.append(box);
    if (p.asks.length) {
        body.append(el("h2", {}, t("earlierQuestions")));
        body.append(
            el(
                "ul",
                { class: "asks list" },
                ...p.asks.map((c) =>
                    el(
                        "li",
                        { "data-ask": c.id, "data-key": `ask-${c.id}` },
                        el("div", { class: "row-main" }, button([icon("message-square", 16), el("span", { class: "label" }, c.title)], () => void p.open_ask(c.id), { class: "btn link", "data-act": "ask-open" }), icon_only("trash", t("delete"), () => void p.forget_ask(c.id), { class: "btn icon-only quiet", "data-act": "ask-delete" })),
                    ),
                ),
            ),
        );
    }
}
