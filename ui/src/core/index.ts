// The shared core of every page: language and texts, theme, surface and the command bridge.
import { bridge } from "../bridge";
import { in_web_view, install_opener_hook } from "./opener_hook";
import { read } from "./storage";
import { lang } from "./text";
import { apply_theme, resolve_theme } from "./theme";

export * from "./strings";
export { choose_language } from "./lang";
export { lang, t } from "./text";
export { resolve_theme, apply_theme, type Theme } from "./theme";
export { read, write, remove, use_store, type Store } from "./storage";
export { invoke, bridge, set_bridge, Bridge, type Json } from "../bridge";

export type Surface = "windows" | "macos";

/// The surface the page presents, from the web view's user agent.
export function surface_of(user_agent: string): Surface {
    return user_agent.includes("Windows") ? "windows" : "macos";
}

export const surface: Surface = typeof navigator === "undefined" ? "macos" : surface_of(navigator.userAgent);


if (typeof document !== "undefined") {
    document.documentElement.lang = lang;
    document.documentElement.dataset.surface = surface;
    if (in_web_view(window as unknown as Parameters<typeof in_web_view>[0])) install_opener_hook(document, (url) => bridge().invoke("plugin:opener|open_url", { url }));
    const media = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: light)") : null;
    const apply = (): void => apply_theme(document.documentElement, resolve_theme(read("theme"), media?.matches ?? false));
    apply();
    media?.addEventListener?.("change", () => {
        if (read("theme") === "system") apply();
    });
}

/// Resolves once every style sheet of the page has loaded (or failed), so that measuring a drawn
/// shape gives its styled size.
export function styles_ready(doc: Document = document): Promise<void> {
    const links = [...doc.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].filter((l) => {
        try {
            return l.sheet === null;
        } catch {
            return true;
        }
    });
    return Promise.all(
        links.map(
            (l) =>
                new Promise<void>((ok) => {
                    l.addEventListener("load", () => ok(), { once: true });
                    l.addEventListener("error", () => ok(), { once: true });
                }),
        ),
    ).then(() => undefined);
}
