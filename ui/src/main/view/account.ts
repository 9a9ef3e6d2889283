// The account screen: who is signed in, the page's language, the person's accounts, calendars and
// sign-ins, the microphone permission and the audio devices.
import { LANGUAGE_NAMES, UI_LANGUAGES } from "../../core/strings";
import { lang as page_lang, t } from "../../core/text";
import type { MicVerdict } from "../machine";
import type { PageHost } from "../page_host";
import { BUILD } from "../build";
import { device_labels } from "../device_names";
import { load_session } from "../session";
import { render_address } from "./address";
import { button, el, icon, icon_button, on_value } from "./dom";
import { render_offer_settings } from "./offers";

function verdict_text(v: MicVerdict): string {
    switch (v.kind) {
        case "switch":
            return t("micHeldBack", { system: "Windows" });
        case "busy":
            return t("micBusy");
        case "no-device":
            return t("noMicFound");
        case "muted":
            return t("micMuted");
        case "silent":
            return t("micNoSound");
        case "works":
            return t("micWorks");
        default:
            return t("checkFailed", { text: v.text });
    }
}

/// The page's language, by each language's own name; another choice is stored and the page reloads.
function language_row(p: PageHost): HTMLElement {
    const select = el("select", { "data-setting": "lang", "data-key": "page-lang" });
    for (const code of UI_LANGUAGES) select.append(el("option", { value: code, lang: code, selected: code === page_lang }, LANGUAGE_NAMES[code]));
    on_value(select, (v) => p.choose_language(v));
    return el("label", { class: "row setting" }, el("span", { class: "name" }, icon("globe", 18), t("language")), el("span", { class: "control" }, select));
}

function render_permissions(p: PageHost, body: HTMLElement): void {
    body.append(el("h2", {}, t("micPermission")));
    const card = el("div", { class: "card stack", "data-key": "permission" });
    const m = p.missing;
    if (m) card.append(el("div", { class: "missing", "data-why": m.why }, el("p", { class: "error" }, t("cannotUseMic")), el("ol", {}, ...m.steps.map((step) => el("li", {}, step)))));
    else card.append(el("p", { class: "ok" }, icon("check", 16), t("nothingMissing")));
    if (p.checking) card.append(el("p", { class: "progress", role: "status" }, t("checkingMic")));
    else if (p.mic_check) card.append(el("p", { class: p.mic_check.kind === "works" ? "ok" : "error", "data-check": p.mic_check.kind }, verdict_text(p.mic_check)));
    card.append(
        el(
            "div",
            { class: "actions" },
            icon_button("mic", t("checkMic"), () => void p.check_mic(), { "data-act": "mic-check", "data-key": "mic-check", disabled: p.checking }),
            icon_button("shield", t("openSettings"), () => void p.permissions.open("mic"), { class: "btn quiet", "data-act": "mic-open", "data-key": "mic-open" }),
        ),
    );
    body.append(card);
}

/// The wait, the page to open by hand and the outcome of the last press, shown in the part of the
/// screen whose button was pressed.
function press_outcome(p: PageHost, place: PageHost["account_place"]): HTMLElement[] {
    if (p.account_place !== place) return [];
    const parts = [
        p.account_busy ? el("p", { class: "progress", role: "status" }, p.account_busy) : null,
        // No browser could be opened for the link or the pairing that waits: its page, to open or copy.
        p.account_busy && p.link_address.link ? render_address(p.link_address, { name: "account", lead: "linkOpenByHand", open: "openLinkPage", field: "linkAddress" }) : null,
        p.account_note ? el("p", { class: p.account_note.ok ? "ok" : "error", role: p.account_note.ok ? "status" : "alert" }, p.account_note.text) : null,
    ];
    return parts.filter((e): e is HTMLElement => e !== null);
}

function render_accounts(p: PageHost, body: HTMLElement): void {
    const me = load_session()?.user.id;
    const busy = !!p.account_busy;
    if (p.accounts.length > 1) {
        body.append(el("h2", {}, t("yourAccounts")));
        body.append(
            el(
                "ul",
                { class: "accounts rows" },
                ...p.accounts.map((a) =>
                    el("li", { class: "row", "data-account": a.id }, el("span", { class: "name" }, icon("user", 18), a.name), a.id === me ? el("span", { class: "chip ok current" }, t("thisOne")) : button(t("switchAccount"), () => void p.switch_to(a.id), { "data-act": "switch" })),
                ),
            ),
        );
    }
    body.append(...press_outcome(p, "accounts"));
    body.append(el("h2", {}, t("calendars")));
    const cal = el("div", { class: "card stack", "data-key": "calendars" });
    if (p.calendars.length)
        cal.append(el("ul", { class: "calendars plain" }, ...p.calendars.map((c) => el("li", { "data-calendar": c.id }, icon("calendar", 16), el("span", { class: "name" }, c.name), button(t("remove"), () => void p.forget_calendar(c.id), { class: "btn quiet", "data-act": "calendar-remove" })))));
    // A calendar just connected is never said to be missing, even before the list shows it.
    else if (!(p.account_place === "calendars" && p.account_note?.ok)) cal.append(el("p", { class: "dim" }, t("noCalendar")));
    cal.append(
        el(
            "div",
            { class: "actions" },
            ...([["google", "Google"], ["microsoft", "Microsoft"]] as const).map(([id, label]) => icon_button("calendar", t("connectCalendar", { name: label }), () => void p.connect("calendar", id), { "data-act": "calendar", "data-provider": id, disabled: busy })),
        ),
        ...press_outcome(p, "calendars"),
    );
    body.append(cal);
    body.append(el("h2", {}, t("signIns")));
    body.append(
        el(
            "div",
            { class: "card stack", "data-key": "sign-ins" },
            el("div", { class: "actions" }, ...([["google", "Google"], ["microsoft", "Microsoft"], ["apple", "Apple"]] as const).map(([id, label]) => icon_button("link", t("linkProvider", { name: label }), () => void p.connect("link", id), { "data-act": "link", "data-provider": id, disabled: busy }))),
            ...press_outcome(p, "sign-ins"),
        ),
    );
}

/// The microphone and the computer's sound source: a choice for each, with the system default first.
export function render_devices(p: PageHost, body: HTMLElement): void {
    body.append(el("h2", {}, t("audioDevices")));
    const devices = p.devicewatch.devices;
    if (p.devicewatch.error) body.append(el("p", { class: "error" }, p.devicewatch.error));
    if (!devices) {
        body.append(el("p", { class: "progress" }, t("lookingForDevices")));
        return;
    }
    const rows = el("div", { class: "rows" });
    for (const [which, label, glyph, list] of [["mic", t("microphone"), "mic", devices.inputs], ["output", t("computerSoundFrom"), "monitor", devices.outputs]] as const) {
        const chosen = p.device(which);
        const select = el("select", { "data-device": which, "data-key": `device-${which}` });
        select.append(el("option", { value: "", selected: !chosen }, t("systemDefault")));
        const names = device_labels(list);
        for (const d of list) select.append(el("option", { value: d.uid, selected: d.uid === chosen }, names.get(d.uid) ?? d.name));
        if (chosen && !list.some((d) => d.uid === chosen)) select.append(el("option", { value: chosen, selected: true }, t("deviceGone")));
        on_value(select, (v) => void p.choose_device(which, list.find((x) => x.uid === v) ?? null));
        rows.append(el("label", { class: "row setting" }, el("span", { class: "name" }, icon(glyph, 18), label), el("span", { class: "control" }, select)));
    }
    body.append(rows);
}

export function render_account(p: PageHost, body: HTMLElement): void {
    const s = load_session();
    body.append(el("header", { class: "screen-head" }, el("h1", {}, t("tabAccount"))));
    body.append(
        el(
            "div",
            { class: "card stack who", "data-key": "who" },
            el("p", { class: "signed-in" }, icon("user", 18), t("signedInAs", { name: String(s?.user.name ?? s?.user.id ?? "") })),
            el("div", { class: "dim lines" }, el("p", {}, t("serviceAt", { address: p.api.base })), el("p", {}, t("buildNumber", { build: BUILD }))),
            el(
                "div",
                { class: "actions" },
                icon_button("refresh-cw", t("checkUpdates"), () => void p.updates.menu_check(), { "data-act": "check-updates", "data-key": "check-updates" }),
                icon_button("flag", t("reportAProblem"), () => p.open_problem(), { "data-act": "problem", "data-key": "problem" }),
                icon_button("log-out", t("signOut"), () => p.sign_out(), { class: "btn quiet", "data-act": "sign-out", "data-key": "sign-out" }),
            ),
        ),
    );
    body.append(el("div", { class: "rows", "data-key": "page-settings" }, language_row(p)));
    render_offer_settings(p, body);
    render_accounts(p, body);
    render_permissions(p, body);
    render_devices(p, body);
}
