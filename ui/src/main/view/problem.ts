// The page's dialogs: the report-a-problem dialog (in view above the window, the focus in its note; the
// picture of the screen as it was when the dialog opened), forgetting a dictation, and a quit refused
// while something records.
import { t } from "../../core/text";
import type { PageHost } from "../page_host";
import { keep_recording, stop_and_quit, type QuitAsk } from "../page_quit";
import { button, el, icon_only, on_checked, on_value } from "./dom";

export function render_problem(p: PageHost): HTMLElement {
    const pr = p.problem;
    const title = pr.dictation ? t("reportDictation") : t("reportAProblem");
    const close = (): void => {
        pr.open = false;
        p.draw();
    };
    const box = el("div", { class: "problem dialog", role: "dialog", "aria-modal": "true", "aria-label": title }, el("header", { class: "dialog-head" }, el("h2", {}, title), icon_only("x", t("close"), close, { class: "btn icon-only quiet", "data-act": "problem-x" })));
    if (pr.dictation) box.append(el("p", { class: "about", "data-dictation": pr.dictation.id }, `“${pr.dictation.text ?? pr.dictation.heard ?? ""}”`));
    const note = el("textarea", { class: "problem-note", placeholder: pr.dictation ? t("whatIsWrongDictation") : t("whatWentWrong"), "aria-label": pr.dictation ? t("whatIsWrongDictation") : t("whatWentWrong") });
    note.value = pr.note;
    on_value(note, (v) => (pr.note = v));
    box.append(note);
    if (pr.shot_state === "taking") box.append(el("p", { class: "progress", role: "status", "data-shot": "taking" }, t("takingPicture")));
    else if (pr.shot_state === "failed") box.append(el("p", { class: "error", "data-shot": "failed" }, pr.shot_error ?? ""));
    else if (pr.shot_state === "ready") {
        const attach = el("input", { type: "checkbox", class: "problem-shot", checked: pr.attach });
        attach.checked = pr.attach;
        on_checked(attach, (on) => {
            pr.attach = on;
            p.draw();
        });
        box.append(el("label", { class: "setting check", "data-shot": "ready" }, attach, el("span", {}, t("attachPicture"))));
        if (pr.shot_url && pr.attach) box.append(el("img", { class: "shot-preview", src: pr.shot_url, alt: t("thePicture"), width: "160" }));
    }
    if (pr.sending) box.append(el("p", { class: "progress", role: "status" }, t("sending")));
    if (pr.outcome) box.append(el("p", { class: pr.outcome.ok ? "ok" : "error", "data-sent": pr.outcome.ok ? "yes" : "no" }, pr.outcome.text));
    box.append(
        el(
            "div",
            { class: "actions end" },
            button(t("close"), close, { "data-act": "problem-close" }),
            button(t("send"), () => void p.send_problem(), { class: "btn primary", "data-act": "problem-send", disabled: pr.sending }),
        ),
    );
    const overlay = el("div", { class: "overlay", "data-key": "problem-dialog" }, box);
    overlay.onclick = (e) => {
        if (e.target === overlay) close();
    };
    return overlay;
}

/// Asks whether to forget a dictation: the page's own dialog, the focus on its safe answer; Escape
/// or a click beside it keeps the dictation.
export function render_forget(p: PageHost, id: string): HTMLElement {
    const keep = (): void => p.ask_forget(null);
    const box = el(
        "div",
        { class: "forget dialog", role: "alertdialog", "aria-modal": "true", "aria-label": t("forget"), "data-forget": id },
        el("p", { class: "lead" }, t("forgetConfirm")),
        el(
            "div",
            { class: "actions end" },
            button(t("cancel"), keep, { "data-act": "forget-keep" }),
            button(t("forget"), () => void p.forget(id), { class: "btn danger", "data-act": "forget-yes" }),
        ),
    );
    box.addEventListener("keydown", (e) => {
        if (e.key === "Escape") keep();
    });
    const overlay = el("div", { class: "overlay", "data-key": "forget-dialog" }, box);
    overlay.onclick = (e) => {
        if (e.target === overlay) keep();
    };
    return overlay;
}

/// Asks whether to stop what records and quit (a quit the program refused): the page's own dialog, the
/// focus on keeping the recording; Escape or a click beside it keeps it.
export function render_quit(p: PageHost, what: QuitAsk): HTMLElement {
    const keep = (): void => keep_recording(p);
    const box = el(
        "div",
        { class: "quit dialog", role: "alertdialog", "aria-modal": "true", "aria-label": t("quit"), "data-quit": what },
        el("p", { class: "lead" }, t(what === "day" ? "quitWhileDay" : "quitWhileMeeting")),
        el(
            "div",
            { class: "actions end" },
            button(t("keepRecording"), keep, { "data-act": "quit-keep" }),
            button(t("stopAndQuit"), () => void stop_and_quit(p), { class: "btn danger", "data-act": "quit-yes" }),
        ),
    );
    box.addEventListener("keydown", (e) => {
        if (e.key === "Escape") keep();
    });
    const overlay = el("div", { class: "overlay", "data-key": "quit-dialog" }, box);
    overlay.onclick = (e) => {
        if (e.target === overlay) keep();
    };
    return overlay;
}
