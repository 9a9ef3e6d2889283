// The settings screen's call offers: the switch, and the applications whose calls are not offered,
// each with a button that offers them again.
import { t } from "../../core/text";
import type { PageHost } from "../page_host";
import { button, el, icon, on_checked } from "./dom";

export function render_offer_settings(p: PageHost, body: HTMLElement): void {
    const s = p.offer_settings;
    body.append(el("h2", {}, t("callOffers")));
    const box = el("input", { type: "checkbox", class: "switch", role: "switch", "data-setting": "offers", "data-key": "setting-offers" });
    box.checked = s.on;
    on_checked(box, (on) => s.switch(on));
    const rows = el(
        "div",
        { class: "rows", "data-key": "offer-settings" },
        el("label", { class: "row setting" }, el("span", { class: "name" }, icon("phone", 18), t("offerCalls")), el("span", { class: "control" }, box)),
    );
    const muted = s.muted;
    if (muted.length === 0) rows.append(el("p", { class: "row note dim", "data-key": "no-muted" }, t("noMutedApps")));
    else {
        rows.append(el("p", { class: "row note dim", "data-key": "muted-head" }, t("mutedApps")));
        for (const app of muted)
            rows.append(
                el(
                    "div",
                    { class: "row muted-app", "data-app": app.name, "data-key": `muted-${app.name}` },
                    el("span", { class: "name" }, icon("volume-x", 18), app.name),
                    button(t("offerAgain"), () => s.unmute(app), { class: "btn quiet", "data-act": "unmute" }),
                ),
            );
    }
    body.append(rows);
    if (s.error) body.append(el("p", { class: "error", role: "alert" }, s.error));
}
