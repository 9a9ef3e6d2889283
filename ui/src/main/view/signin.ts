// The sign-in screen and the invitation to join that a sign-in may bring.
import { t } from "../../core/text";
import type { PageHost } from "../page_host";
import { provider_name } from "../sign_in_failure";
import { render_address } from "./address";
import { button, el, icon, on_value } from "./dom";
import { spinner } from "./spinner";

/// The invitation a sign-in brought: ask for the code by e-mail, then join with it.
function render_join(p: PageHost, body: HTMLElement): void {
    const j = p.joining!;
    const joined = j.state === "joined";
    const box = el("div", { class: "join stack", "data-join": j.state, "data-key": "join" }, el("h2", {}, t(joined ? "joinedTitle" : "invitedToJoin", { name: j.invitation.join_to })));
    if (joined) {
        box.append(el("p", { class: "ok", role: "status" }, t("joined")));
        body.append(box);
        return;
    }
    box.append(button(j.state === "sent" ? t("sendCodeAgain") : t("sendCode"), () => void j.send_code(), { "data-act": "join-send", disabled: j.state === "sending" || j.state === "joining" }));
    if (j.state === "sent" || j.state === "joining") {
        const code = el("input", { type: "text", class: "join-code", placeholder: t("codeFromEmail"), "aria-label": t("codeFromEmail"), inputmode: "numeric" });
        code.value = j.code;
        on_value(code, (v) => (j.code = v));
        // Enter in the field joins, as the button beside it does.
        code.addEventListener("keydown", (e) => {
            if (e.key !== "Enter" || e.isComposing) return;
            e.preventDefault();
            void p.join(code.value);
        });
        box.append(el("p", {}, t("codeSent")), el("div", { class: "actions" }, code, button(t("join"), () => void p.join(j.code), { class: "btn primary", "data-act": "join", disabled: j.state === "joining" })));
    }
    if (j.state === "sending") box.append(el("p", { class: "progress", role: "status" }, t("sendingCode")));
    if (j.state === "joining") box.append(el("p", { class: "progress", role: "status" }, t("joining")));
    if (j.error) box.append(el("p", { class: "error", "data-join-error": j.error.code }, j.error.text));
    body.append(box);
}

export function render_signin(p: PageHost, body: HTMLElement): void {
    const card = el("div", { class: "lone-card signin-card" }, el("div", { class: "lone-mark brand", "aria-hidden": "true" }, "M"), el("h1", {}, t("signInTitle")));
    const providers = el("div", { class: "providers" });
    // Each provider stays pressable while another waits in the browser: a press on it takes over.
    for (const [id, label] of [["google", "Google"], ["microsoft", "Microsoft"], ["apple", "Apple"]] as const)
        providers.append(
            button(t("continueWith", { name: label }), () => void p.sign_in(id), {
                class: p.signing_in === id ? "btn wide waiting" : "btn wide",
                "data-provider": id,
                "data-key": `provider-${id}`,
                "aria-busy": p.signing_in === id ? "true" : null,
            }),
        );
    card.append(providers);
    // Below the buttons, where a failure shows too, so that no button moves when the wait begins.
    if (p.signing_in)
        card.append(
            el(
                "div",
                { class: "signin-waiting", role: "status", "data-waiting": p.signing_in, "data-key": "signin-waiting" },
                spinner(p.env.root ?? body.ownerDocument),
                el("div", {}, el("p", { class: "lead" }, t("signInWaiting", { provider: provider_name(p.signing_in) })), el("p", { class: "dim" }, t("signInWaitingHint"))),
            ),
        );
    if (p.sign_in_address.link) card.append(render_address(p.sign_in_address, { name: "signin", lead: "signInOpenByHand", open: "openSignInPage", field: "signInAddress" }));
    if (p.notice && !p.signing_in) card.append(el("p", { class: "error signin-error", role: "alert" }, icon("info", 18), el("span", {}, p.notice)));
    body.append(card);
    if (p.joining) render_join(p, card);
}
