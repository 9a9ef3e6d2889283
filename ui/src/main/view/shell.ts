// The main window's frame: the screens' navigation, the update and call bars, the report dialog, and
// the full-page states (sign-in, a build below the service's minimum, the program gone). Each draw
// builds the whole window afresh and patches the elements in place.
import type { StringKey } from "../../core/strings";
import { t } from "../../core/text";
import { load_session } from "../session";
import type { PageHost, Screen } from "../page_host";
import { button, el, icon, patch, type Kid } from "./dom";
import { render_address, select_shown } from "./address";
import { render_account } from "./account";
import { render_allday } from "./allday";
import { render_ask } from "./ask";
import { render_dictation } from "./dictation";
import { render_forget, render_problem, render_quit } from "./problem";
import { render_recording } from "./record";
import { render_signin } from "./signin";
import { render_uploads } from "./uploads";

const TABS: readonly [Exclude<Screen, "signin">, StringKey, string][] = [
    ["record", "record", "mic"],
    ["uploads", "tabUploads", "arrow-up"],
    ["allday", "tabAllDay", "calendar-clock"],
    ["dictation", "tabDictation", "audio-lines"],
    ["ask", "tabAsk", "sparkles"],
    ["account", "tabAccount", "user"],
];

/// What a tab does when pressed: the screen shows at once, and what it lists is asked for.
function open_tab(p: PageHost, s: Exclude<Screen, "signin">): void {
    if (s === "record") {
        void p.open_recording({ start: false }).then((shown) => shown || p.show("record"));
        return;
    }
    p.show(s);
    if (s === "account") void Promise.all([p.load_devices(), p.load_account()]);
    else if (s === "dictation") {
        void p.load_history();
        // With dictation off for the account, whether the machine would hear its keys is asked now.
        if (load_session() !== null) void p.dictation.probe_hooks();
    }
    else if (s === "ask") {
        void p.load_asks();
        void p.open_ask(null);
    }
}

function nav(p: PageHost): HTMLElement {
    const n = el("nav", { class: "tabs", "aria-label": t("appName"), "data-key": "nav" }, el("div", { class: "brand", "aria-hidden": "true" }, el("span", { class: "brand-mark" }, "M"), t("appName")));
    // Each tab shows its name: no tooltip repeats it over the tab below.
    // The tab of what records now (here or on another page) carries a dot, on every screen.
    const live: Partial<Record<Screen, boolean>> = { record: p.session?.phase === "recording", allday: p.allday.status?.running === true };
    for (const [s, label, glyph] of TABS) {
        const here = p.screen === s;
        const on = live[s] === true;
        n.append(
            button([icon(glyph, 20), el("span", { class: "label" }, t(label)), on ? el("span", { class: "tab-live", "aria-hidden": "true" }) : null], () => open_tab(p, s), {
                class: "tab",
                "data-screen": s,
                "data-key": `tab-${s}`,
                "data-live": on ? "yes" : null,
                "aria-current": here ? "page" : null,
            }),
        );
    }
    return n;
}

function bars(p: PageHost, signed: boolean): Kid[] {
    const out: Kid[] = [];
    const bar = p.updates.bar;
    if (bar) {
        const strip = el("div", { class: "banner update-bar", role: "status", "data-key": "update-bar" }, el("span", { class: "text" }, bar.text));
        if (bar.action) strip.append(button(bar.action.label, bar.action.run, { class: "btn primary update-action", "data-key": "update-action" }));
        strip.append(button(icon("x", 18), () => p.updates.dismiss(), { class: "btn icon-only quiet", "aria-label": t("dismiss"), title: t("dismiss"), "data-key": "update-dismiss" }));
        out.push(strip);
    }
    const offer = p.offers.bar;
    if (offer && signed) {
        out.push(
            el(
                "div",
                { class: "banner offer-bar", "data-source": offer.id, "data-key": "offer-bar" },
                el("span", { class: "live-dot", "aria-hidden": "true" }),
                el("span", { class: "text" }, t("inCall", { app: offer.app || t("aMeetingApp") })),
                button(t("record"), () => void p.take_offer(offer.id), { class: "btn danger", "data-act": "offer-record", "data-key": "offer-record" }),
                button(t("dismiss"), () => p.offers.settle(offer.id, false), { class: "btn quiet", "data-act": "offer-dismiss", "data-key": "offer-dismiss" }),
            ),
        );
    }
    if (p.sent_note && signed)
        out.push(
            el(
                "div",
                { class: "banner ok", role: "status", "data-note": "report-sent", "data-key": "report-sent" },
                icon("check", 18),
                el("span", { class: "text" }, p.sent_note),
                button(icon("x", 18), () => ((p.sent_note = null), p.draw()), { class: "btn icon-only quiet", "aria-label": t("dismiss"), title: t("dismiss") }),
            ),
        );
    if (p.adopted_note && signed)
        out.push(
            el(
                "div",
                { class: "banner ok", "data-note": "adopted", "data-key": "adopted" },
                icon("check", 18),
                el("span", { class: "text" }, p.adopted_note),
                button(icon("x", 18), () => ((p.adopted_note = null), p.draw()), { class: "btn icon-only quiet", "aria-label": t("dismiss"), title: t("dismiss") }),
            ),
        );
    return out;
}

/// A page that stands alone: the program gone, or a build the service no longer takes.
function lone(kind: string, glyph: string, title: string, text: string, ...more: Kid[]): HTMLElement {
    return el("section", { class: `lone ${kind}`, role: kind === "gone" ? "alert" : null, "data-key": kind }, el("div", { class: "lone-card" }, el("div", { class: "lone-mark" }, icon(glyph, 28)), el("h1", {}, title), el("p", {}, text), ...more));
}

function screen(p: PageHost): HTMLElement {
    const body = el("section", { class: `screen screen-${p.screen}`, "data-key": `screen-${p.screen}` });
    if (p.screen === "record") render_recording(p, body);
    else if (p.screen === "uploads") render_uploads(p, body);
    else if (p.screen === "allday") render_allday(p, body);
    else if (p.screen === "dictation") render_dictation(p, body);
    else if (p.screen === "ask") render_ask(p, body);
    else render_account(p, body);
    return body;
}

export function render(p: PageHost, root: HTMLElement): void {
    const doc = root.ownerDocument;
    if (p.gone !== null) {
        patch(root, [lone("gone", "wifi-off", t("goneTitle"), t("goneText"))]);
        return;
    }
    if (p.gate) {
        // The download page no browser could be opened for shows below, to open or copy by hand.
        const by_hand = p.download_address.link ? render_address(p.download_address, { name: "download", lead: "downloadOpenByHand", open: "openLinkPage", field: "linkAddress" }) : null;
        patch(root, [lone("gate", "download", t("updateMivo"), t("unsupported"), button(t("download"), () => void p.open_download(), { class: "btn primary", "data-act": "download" }), by_hand)]);
        select_shown(root, p.download_address, "download");
        return;
    }
    const signed = load_session() !== null;
    const forgetting = signed && p.screen === "dictation" && !p.problem.open ? p.forgetting : null;
    const quit_ask = signed && !p.problem.open ? p.quit_ask : null;
    const dialog = (p.problem.open && signed) || forgetting !== null || quit_ask !== null;
    const kids: Node[] = [];
    if (!signed || p.screen === "signin") {
        const body = el("section", { class: "screen screen-signin", "data-key": "screen-signin" });
        render_signin(p, body);
        kids.push(el("div", { class: "frame lone", "data-key": "frame-signin" }, body));
    } else {
        const content = el("div", { class: "content", "data-key": "content" }, ...bars(p, signed), screen(p));
        kids.push(el("div", { class: "frame", "data-key": "frame", inert: dialog }, nav(p), content));
    }
    if (p.problem.open && signed) kids.push(render_problem(p));
    else if (forgetting !== null) kids.push(render_forget(p, forgetting));
    else if (quit_ask !== null) kids.push(render_quit(p, quit_ask));
    patch(root, kids);
    select_shown(root, p.sign_in_address, "signin");
    select_shown(root, p.link_address, "account");
    // The dialog holds the focus while it is open.
    const box = root.querySelector<HTMLElement>(".problem");
    if (box && !box.contains(doc.activeElement)) box.querySelector<HTMLElement>("textarea.problem-note")?.focus();
    const ask = root.querySelector<HTMLElement>(".forget.dialog");
    if (ask && !ask.contains(doc.activeElement)) ask.querySelector<HTMLElement>('[data-act="forget-keep"]')?.focus();
    const quit = root.querySelector<HTMLElement>(".quit.dialog");
    if (quit && !quit.contains(doc.activeElement)) quit.querySelector<HTMLElement>('[data-act="quit-keep"]')?.focus();
}
