// Builds the pill's shapes from its view.
import { LANGUAGE_NAMES, t, UI_LANGUAGES, type UiLanguage } from "../core";
import { icon, orb_dots, ORB_HALO } from "../prefs";
import type { PillActions } from "./controller";
import { is_fail_reason, trouble_sentences } from "../core/dictation_trouble";
import { meter_bars, pill_clock, trouble_action, type Item, type PillState, type View } from "./state";

type Child = Node | string | null | undefined | false;

function h(tag: string, attrs: Record<string, string | undefined> = {}, ...children: Child[]): HTMLElement {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) if (v !== undefined) el.setAttribute(k, v);
    for (const c of children) if (c) el.append(c);
    return el;
}

function svg(text: string): HTMLElement {
    const span = document.createElement("span");
    span.className = "glyph";
    span.innerHTML = text;
    return span;
}

function on(el: HTMLElement, event: string, fn: (e: Event) => void): HTMLElement {
    el.addEventListener(event, fn);
    return el;
}

function keycap(key: string, held = false): HTMLElement {
    return h("kbd", { class: held ? "keycap held" : "keycap" }, key);
}

function mark(): HTMLElement {
    return svg(
        '<svg class="mark" viewBox="0 0 1024 1024" width="18" height="18" aria-hidden="true"><rect x="64" y="64" width="896" height="896" rx="220" fill="currentColor" opacity="0.15"/><path d="M272 704V320l240 224 240-224v384" fill="none" stroke="currentColor" stroke-width="96" stroke-linecap="round" stroke-linejoin="round"/></svg>',
    );
}

function orb_el(actions: PillActions): HTMLElement {
    const dots = orb_dots()
        .map((d) => `<circle cx="${d.x.toFixed(2)}" cy="${d.y.toFixed(2)}" r="${d.r.toFixed(2)}" opacity="${d.opacity.toFixed(2)}"/>`)
        .join("");
    const el = svg(
        `<svg viewBox="0 0 22 22" width="22" height="22" aria-hidden="true"><circle class="halo" cx="11" cy="11" r="${ORB_HALO.toFixed(2)}"/><g class="dots" fill="currentColor">${dots}</g></svg>`,
    );
    el.classList.add("orb");
    el.setAttribute("data-point", "orb");
    return on(el, "click", () => actions.orb());
}

function lang_code(code: string): string {
    return code === "auto" ? "AUTO" : code.toUpperCase();
}

function lang_name(code: string): string {
    return code === "auto" ? t("automatic") : (LANGUAGE_NAMES[code as UiLanguage] ?? code);
}

function tick(on_: boolean): HTMLElement | null {
    return on_ ? svg(icon("check", 14)) : null;
}

function menu_row(point: string, label: Child, note: Child, chosen: boolean, fn: () => void, extra: Record<string, string> = {}): HTMLElement {
    const row = h("button", { class: chosen ? "row chosen" : "row", "data-point": point, ...extra }, h("span", { class: "label" }, label), note ? h("span", { class: "note" }, note) : null, tick(chosen));
    return on(row, "click", fn);
}

function bar_button(item: Item, label: string, content: Child[], actions: PillActions, fn: () => void, cls = ""): HTMLElement {
    const b = h("button", { class: `bar-btn ${cls}`.trim(), "data-point": item, "data-item": item, "aria-label": label }, ...content);
    on(b, "mouseenter", () => actions.point(item));
    return on(b, "click", fn);
}

function hover_shape(v: Extract<View, { kind: "hover" }>, actions: PillActions, trigger: string): HTMLElement {
    const style_name = v.styles ? (v.styles.list.find((s) => s.id === v.styles?.chosen)?.name ?? "") : null;
    const buttons: [Item, string, Child[], () => void, string][] = [
        ["lang", `${t("dictationLanguage")}: ${lang_name(v.lang)}`, [svg(icon("globe", 16)), h("span", { class: "code" }, lang_code(v.lang))], () => actions.toggle_menu("lang"), ""],
    ];
    if (style_name !== null)
        buttons.push(["style", `${t("style")}: ${style_name}`, [h("span", { class: "style-name" }, style_name), svg(icon("chevron-down", 14))], () => actions.toggle_menu("style"), "wide"]);
    buttons.push(
        ["mic", t("microphone"), [svg(icon("mic", 16)), svg(icon("chevron-down", 14))], () => actions.toggle_menu("mic"), "wide"],
        ["record", t("newRecording"), [h("span", { class: "rec-dot" })], () => actions.record(), ""],
        ["app", t("openMivo"), [mark()], () => actions.open_app(), ""],
    );
    const bar = h("div", { class: "pill bar" }, ...buttons.map(([item, label, content, fn, cls]) => bar_button(item, label, content, actions, fn, cls)));
    let above: HTMLElement;
    if (v.menu) above = menu_el(v, actions);
    else {
        above = h("div", { class: "tips" });
        for (const [item, label] of buttons) {
            const align = item === "lang" || item === "style" ? "start" : item === "mic" ? (style_name !== null ? "middle" : "start") : "end";
            const body: Child[] = item === "mic" ? [t("hold"), " ", keycap(trigger), " ", t("andSpeak")] : [label];
            above.append(h("div", { class: `tip align-${align}${item === v.on ? " shown" : ""}`, "data-tip": item }, ...body));
        }
    }
    return h("div", { class: "hover-area" }, above, bar);
}

function menu_el(v: Extract<View, { kind: "hover" }>, actions: PillActions): HTMLElement {
    if (v.menu === "lang") {
        const list = h("div", { class: "menu-list scroll", "data-list": "lang" });
        list.append(menu_row("lang-auto", t("automatic"), "AUTO", v.lang === "auto", () => actions.choose_language("auto"), { "data-chosen": String(v.lang === "auto") }));
        list.append(h("hr"));
        for (const code of UI_LANGUAGES)
            list.append(menu_row(`lang-${code}`, LANGUAGE_NAMES[code], code.toUpperCase(), v.lang === code, () => actions.choose_language(code), { "data-chosen": String(v.lang === code) }));
        return h("div", { class: "menu", "data-menu": "lang" }, list);
    }
    if (v.menu === "mic") {
        const devices = v.mics?.devices ?? [];
        const chosen = v.mics?.chosen ?? null;
        const known = chosen !== null && devices.includes(chosen);
        const m = h("div", { class: "menu", "data-menu": "mic" }, h("div", { class: "menu-head" }, t("microphone")));
        m.append(menu_row("mic-default", t("systemDefault"), v.mics?.default ?? null, !known, () => actions.choose_mic(null)));
        if (devices.length) m.append(h("hr"));
        for (const d of devices) m.append(menu_row("mic-device", d, null, known && d === chosen, () => actions.choose_mic(d)));
        return m;
    }
    const m = h("div", { class: "menu", "data-menu": "style" });
    const list = h("div", { class: "menu-list scroll", "data-list": "style" });
    for (const s of v.styles?.list ?? []) {
        const row = menu_row("style-row", s.name, null, s.id === v.styles?.chosen, () => actions.choose_style(s.id), { "data-chosen": String(s.id === v.styles?.chosen) });
        on(row, "mouseenter", () => actions.point_style(s.id));
        list.append(row);
    }
    m.append(list, h("hr"), menu_row("style-edit", t("editStyles"), null, false, () => actions.edit_styles()));
    const pointed = v.styles?.list.find((s) => s.id === v.styles?.pointed);
    if (pointed) m.append(h("div", { class: "style-about" }, pointed.about));
    return m;
}

function meter(levels: readonly number[], sec: number, waiting: boolean, style: string | undefined): HTMLElement {
    const bars = h("div", { class: "meter" }, ...meter_bars(levels).map((px) => h("i", { style: `height:${px}px` })));
    return h(
        "div",
        { class: waiting ? "pill live waiting" : "pill live" },
        h("span", { class: "live-dot" }),
        bars,
        h("span", { class: "clock" }, pill_clock(sec)),
        style !== undefined ? h("span", { class: "rule" }) : null,
        style !== undefined ? h("span", { class: "style-name" }, style) : null,
    );
}

function close_btn(label: string, fn: () => void): HTMLElement {
    return on(h("button", { class: "close", "data-point": "close", "aria-label": label }, svg(icon("x", 14))), "click", fn);
}

function hey_words(state: string): string {
    if (state === "speaking") return t("heySpeaking");
    if (state === "checking") return t("heyChecking");
    if (state === "connecting") return t("heyConnecting");
    if (state === "failed") return t("heyFailed");
    return t("heyListening");
}

function hey_hint(talk: string | undefined, trigger: string): HTMLElement | null {
    if (talk !== "hands_free" && talk !== "push_to_talk") return null;
    const held = talk === "push_to_talk";
    const [before, after] = t(held ? "heyEndPushToTalk" : "heyEndHandsFree").split("{key}");
    return h("span", { class: "hint" }, before ?? "", keycap(trigger, held), after ?? "");
}

function shape(v: View, actions: PillActions, trigger: string): HTMLElement {
    switch (v.kind) {
        case "rest":
            return h("div", { class: "pill sliver" });
        case "hover":
            return hover_shape(v, actions, trigger);
        case "listening":
            return meter(v.levels, v.sec, false, v.style);
        case "opening":
            return meter([], 0, true, undefined);
        case "writing":
            return h("div", { class: "pill writing" }, h("i"), h("i"), h("i"));
        case "card": {
            const copy = on(
                h("button", { class: v.copied ? "copy copied" : "copy", "data-point": "copy" }, v.copied ? svg(icon("check", 14)) : null, v.copied ? t("copied") : t("copy")),
                "click",
                () => actions.copy(),
            );
            const hint = v.unkept === "unkept-full" ? t("cardUnkeptFull") : v.unkept === "unkept" ? t("cardUnkept") : t("noTextField");
            return h("div", { class: "pill card", "data-card": "text", "data-unkept": v.unkept }, h("div", { class: "hint-row" }, h("span", { class: "hint" }, hint), close_btn(t("close"), () => actions.close("card"))), h("div", { class: "text" }, v.text), copy);
        }
        case "deaf":
            if (v.failed) return h("div", { class: "pill card", "data-card": "deaf" }, h("p", {}, t("relaunchFailed")), close_btn(t("close"), () => actions.close("deaf")));
            return h(
                "div",
                { class: "pill card", "data-card": "deaf" },
                h("p", {}, t("deaf")),
                close_btn(t("close"), () => actions.close("deaf")),
                on(h("button", { class: "action", "data-point": "relaunch" }, t("relaunch")), "click", () => actions.relaunch()),
            );
        case "trouble": {
            const reason = is_fail_reason(v.reason) ? v.reason : null;
            const [text, sound] = trouble_sentences(v.why, reason, v.sound === "saved" || v.sound === "unkept" || v.sound === "unkept-full" ? v.sound : null, v.device ?? null);
            const action = trouble_action(v);
            const button = action === "history" ? t("openHistory") : action === "mic" ? t("chooseMicrophone") : null;
            return h(
                "div",
                { class: "pill card", "data-card": "trouble", "data-why": v.why, "data-reason": reason ?? undefined },
                h("p", {}, text),
                sound ? h("p", { class: "sound" }, sound) : null,
                close_btn(t("close"), () => actions.close("trouble")),
                button ? on(h("button", { class: "action", "data-point": "trouble" }, button), "click", () => actions.trouble_button()) : null,
            );
        }
        case "hey": {
            const failed = v.state === "failed";
            const dots = v.state === "checking" || v.state === "connecting" ? h("span", { class: "dots" }, h("i"), h("i"), h("i")) : null;
            const live = v.state !== "connecting" && !failed ? h("span", { class: "live-dot" }) : null;
            return h(
                "div",
                { class: `pill hey state-${v.state}` },
                failed ? mark() : orb_el(actions),
                h("span", { class: "words" }, hey_words(v.state)),
                dots,
                !failed ? hey_hint(v.talk, trigger) : null,
                live,
                on(h("button", { class: "end", "data-point": "end" }, failed ? t("dismiss") : t("end")), "click", () => actions.hey_end()),
            );
        }
        case "hey-confirm":
            return h(
                "div",
                { class: "pill card hey-confirm" },
                h("div", { class: "head" }, orb_el(actions), h("span", {}, t("mivoAsks")), v.talk === "push_to_talk" ? hey_hint(v.talk, trigger) : null, h("span", { class: "live-dot" }), on(h("button", { class: "end", "data-point": "end" }, t("end")), "click", () => actions.hey_end())),
                h("p", { class: "question" }, v.question),
                h(
                    "div",
                    { class: "answers" },
                    h("span", { class: "say" }, t("saySomething")),
                    on(h("button", { class: "no", "data-point": "no" }, t("no")), "click", () => actions.hey_answer(false)),
                    on(h("button", { class: v.destroys ? "yes destroys" : "yes", "data-point": "yes" }, v.destroys ? t("delete") : t("yes")), "click", () => actions.hey_answer(true)),
                ),
            );
    }
}

function tip_card(state: Readonly<PillState>, actions: PillActions): HTMLElement | null {
    const tip = state.tip;
    if (!tip) return null;
    const [before, after] = t("tipHey").split("{key}");
    return h(
        "div",
        { class: "tip-card" },
        h("div", { class: "head" }, mark(), h("strong", {}, t("didYouKnow")), close_btn(t("close"), () => actions.tip_close())),
        h("p", {}, t("tipDictation")),
        h("p", {}, before ?? "", keycap(tip.key), after ?? ""),
        h("p", { class: "say" }, tip.say),
    );
}

/// Replaces the page's shape with the view's, keeping the scroll of an open list.
export function draw(root: HTMLElement, v: View, state: Readonly<PillState>, actions: PillActions, show_tip: boolean, trigger: string): void {
    const old_list = root.querySelector<HTMLElement>(".menu-list");
    const kept = old_list ? { list: old_list.dataset.list, top: old_list.scrollTop } : null;
    const box = h("div", { class: `shape kind-${v.kind}`, "data-kind": v.kind });
    if (show_tip) box.append(tip_card(state, actions) ?? "");
    box.append(shape(v, actions, trigger));
    root.replaceChildren(box);
    const list = root.querySelector<HTMLElement>(".menu-list");
    if (list) {
        if (kept && kept.list === list.dataset.list) list.scrollTop = kept.top;
        else list.querySelector<HTMLElement>('[data-chosen="true"]')?.scrollIntoView?.({ block: "nearest" });
    }
}
