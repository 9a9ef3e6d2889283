// The box of an address that no browser could be opened for: a short link to open it, and a way to
// copy it into a browser by hand (the whole address shows, selected, once the link could not be
// opened either or the copy did not work).
import type { StringKey } from "../../core/strings";
import { t } from "../../core/text";
import type { BrowserAddress } from "../browser_address";
import { button, el, icon, steady } from "./dom";

/// What the box says, and the name its elements carry ("signin": "signin-link", "signin-open", …).
export interface AddressWords {
    name: string;
    lead: StringKey;
    open: StringKey;
    field: StringKey;
}

export function render_address(a: BrowserAddress, words: AddressWords): HTMLElement {
    const address = a.link ?? "";
    const n = words.name;
    const box = el(
        "div",
        { class: `address-box ${n}-link`, role: "status", "data-key": `${n}-link`, "data-copy": a.copy ?? "none", "data-open": a.open ?? "none" },
        el("p", {}, t(words.lead)),
        el(
            "div",
            { class: "actions" },
            el("a", { class: "btn primary", href: address, target: "_blank", rel: "noopener noreferrer", "data-act": `${n}-open`, "data-key": `${n}-open` }, icon("link", 18), el("span", { class: "label" }, t(words.open))),
            button([icon("copy", 18), steady(a.copy === "copied" ? t("copied") : t("copyAddress"), a.copy === "copied" ? t("copyAddress") : t("copied"))], () => void a.copy_link(), { "data-act": `${n}-copy`, "data-key": `${n}-copy` }),
        ),
    );
    if (a.by_hand) {
        const field = el("input", { type: "text", class: `address ${n}-address`, readonly: true, "aria-label": t(words.field), "data-key": `${n}-address` });
        field.value = address;
        field.onfocus = () => field.select();
        box.append(el("p", { class: "dim", role: "alert" }, t(a.open === "failed" ? "openByHand" : "copyByHand")), field);
    }
    return box;
}

/// Once the drawn screen holds it: selects the address that has just come to show by hand (the
/// focus goes to it), so that the person copies it at once.
export function select_shown(root: HTMLElement, a: BrowserAddress, name: string): void {
    if (!a.select_now) return;
    const field = root.querySelector<HTMLInputElement>(`input[data-key="${name}-address"]`);
    if (!field) return;
    a.select_now = false;
    field.focus();
    field.select();
}
