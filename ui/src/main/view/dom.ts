// Building the main page's screens: a screen is drawn afresh as detached elements, and `patch` moves the
// window's elements to match it in place (morphdom), so that a control under the pointer or the keyboard
// focus survives every redraw. Handlers are element properties (onclick, oninput, …), which the patch
// carries over to the element that stays.
import morphdom from "morphdom";
import { icon as icon_svg } from "../../prefs/icons";

export type Kid = Node | string | null | undefined | false;
export type Attrs = Record<string, string | boolean | null | undefined>;

/// An element with attributes (true: present and empty; false, null, undefined: left out) and children
/// (null, undefined and false are left out).
export function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...kids: Kid[]): HTMLElementTagNameMap[K] {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
        if (v === false || v === null || v === undefined) continue;
        e.setAttribute(k, v === true ? "" : v);
    }
    for (const k of kids) if (k !== null && k !== undefined && k !== false) e.append(k);
    return e;
}

// Each icon's markup is read once; every later one is a copy of that (reading the markup anew costs
// far more, and a long list draws hundreds of icons at once).
const glyphs = new Map<string, HTMLElement>();

/// An icon drawn from the SVG text of the preferences module, hidden from screen readers.
export function glyph(svg: string): HTMLElement {
    let made = glyphs.get(svg);
    if (!made) {
        made = el("span", { class: "glyph", "aria-hidden": "true" });
        made.innerHTML = svg.replace(/>\s+</g, "><");
        glyphs.set(svg, made);
    }
    return made.cloneNode(true) as HTMLElement;
}

/// A line icon of the preferences module (20 pixels unless given).
export function icon(name: string, size = 20): HTMLElement {
    return glyph(icon_svg(name, size));
}

/// A button that runs `act` when pressed. `face` is its text or its children.
export function button(face: Kid | Kid[], act: () => void, attrs: Attrs = {}): HTMLButtonElement {
    const b = el("button", { type: "button", class: "btn", ...attrs }, ...(Array.isArray(face) ? face : [face]));
    b.onclick = act;
    return b;
}

/// A button with an icon before its name.
export function icon_button(name: string, label: string, act: () => void, attrs: Attrs = {}): HTMLButtonElement {
    return button([icon(name, 18), el("span", { class: "label" }, label)], act, attrs);
}

/// A button that shows only its icon; its name is read out and shown as a tooltip.
export function icon_only(name: string, label: string, act: () => void, attrs: Attrs = {}): HTMLButtonElement {
    return button(icon(name, 18), act, { ...attrs, class: `btn icon-only ${attrs.class ?? ""}`.trim(), "aria-label": label, title: label });
}

/// A text that keeps the size of the larger of itself and `other`, so that a button turning from one to
/// the other never moves under the pointer.
export function steady(text: Kid, other: string): HTMLElement {
    return el("span", { class: "steady", "data-other": other }, el("span", {}, text));
}

/// A small label of a state; its text starts with a capital whatever the word's case.
export function chip(kind: string, text: string, glyph_name?: string, attrs: Attrs = {}): HTMLElement {
    return el("span", { ...attrs, class: `chip ${kind} ${attrs.class ?? ""}`.trim() }, glyph_name ? icon(glyph_name, 14) : null, el("span", { class: "word" }, text));
}

type Field = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

/// Hands a field's value to `take` as it changes (typing, or a choice). The handler reads the element
/// it runs on, which is the one in the window, not the one a draw built.
export function on_value(e: Field, take: (value: string) => void): void {
    const read = (ev: Event): void => take((ev.currentTarget as Field).value);
    if (e instanceof HTMLSelectElement) e.onchange = read;
    else e.oninput = read;
}

/// Hands a check box's state to `take` as it changes.
export function on_checked(e: HTMLInputElement, take: (on: boolean) => void): void {
    e.onchange = (ev) => take((ev.currentTarget as HTMLInputElement).checked);
}

/// A progress bar: a share between 0 and 1, or null for work whose end is not known.
export function bar(share: number | null, label: string): HTMLElement {
    if (share === null) return el("div", { class: "bar busy", role: "progressbar", "aria-label": label }, el("i"));
    const pct = Math.max(0, Math.min(100, Math.round(share * 100)));
    const fill = el("i");
    fill.style.width = `${pct}%`;
    return el("div", { class: "bar", role: "progressbar", "aria-label": label, "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(pct) }, fill);
}

const HANDLERS = ["onclick", "oninput", "onchange", "onkeydown", "onsubmit"] as const;

function key_of(node: Node): string | undefined {
    return node.nodeType === 1 ? ((node as Element).getAttribute("data-key") ?? undefined) : undefined;
}

/// Makes the children of `root` match `kids`, keeping every element that stays (matched by its
/// "data-key" where it has one, else by its place and tag).
export function patch(root: HTMLElement, kids: Node[]): void {
    const next = root.cloneNode(false) as HTMLElement;
    next.append(...kids);
    morphdom(root, next, {
        childrenOnly: true,
        getNodeKey: key_of,
        onBeforeElUpdated: (from, to) => {
            for (const h of HANDLERS) if (from[h] !== to[h]) (from as unknown as Record<string, unknown>)[h] = to[h];
            return true;
        },
    });
}
