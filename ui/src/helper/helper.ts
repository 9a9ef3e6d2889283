// The permission helper: guides the user through adding the program to a system permission list.
import type { Bridge } from "../bridge";
import type { StringKey } from "../core/strings";

export interface Subject {
    which: "accessibility" | "input";
    pane?: string;
}

type Text = (key: StringKey, values?: Record<string, string>) => string;

export function is_subject(v: unknown): v is Subject {
    if (typeof v !== "object" || v === null) return false;
    const s = v as Record<string, unknown>;
    return (s.which === "accessibility" || s.which === "input") && (s.pane === undefined || s.pane === null || typeof s.pane === "string");
}

export function pane_of(s: Subject, t: Text): string {
    if (typeof s.pane === "string" && s.pane !== "") return s.pane;
    return s.which === "input" ? t("paneInput") : t("paneAccessibility");
}

export class HelperPage {
    panel: HTMLElement | null = null;
    private arrow: HTMLElement | null = null;

    constructor(
        private readonly bridge: Bridge,
        private readonly root: HTMLElement,
        private readonly t: Text,
    ) {}

    async start(): Promise<void> {
        this.bridge.listen("mivo://helper-done", () => this.done());
        let subject: unknown = null;
        try {
            subject = await this.bridge.invoke("helper_subject");
        } catch {
            subject = null;
        }
        if (!is_subject(subject)) {
            void this.bridge.invoke("helper_close").catch(() => undefined);
            return;
        }
        this.draw(subject);
    }

    private el(tag: string, cls: string, text?: string): HTMLElement {
        const e = document.createElement(tag);
        if (cls) e.className = cls;
        if (text !== undefined) e.textContent = text;
        return e;
    }

    draw(subject: Subject): void {
        const t = this.t;
        this.arrow = this.el("div", "arrow");
        const panel = this.el("div", "panel");
        const tile = this.el("div", "tile");
        const app_icon = this.el("span", "app-icon");
        tile.append(app_icon, this.el("span", "name", "Mivo"));
        const close = this.el("button", "close", "✕");
        close.setAttribute("aria-label", t("close"));
        close.addEventListener("click", () => void this.bridge.invoke("helper_close").catch(() => undefined));
        panel.append(tile, this.el("h2", "title", t("helperTitle")), this.el("p", "pane", t("helperPane", { pane: pane_of(subject, t) })), this.el("p", "remove", t("helperRemove")), close);
        this.panel = panel;
        this.root.replaceChildren(this.arrow, panel);
        const report = (): void => this.report(app_icon);
        if (typeof ResizeObserver !== "undefined") new ResizeObserver(report).observe(panel);
        report();
    }

    private report(app_icon: HTMLElement): void {
        if (!this.panel) return;
        const pad = parseFloat(getComputedStyle(this.root).paddingBottom) || 0;
        const height = Math.ceil(this.panel.getBoundingClientRect().bottom + pad);
        if (height > 0) void this.bridge.invoke("helper_height", { height }).catch(() => undefined);
        const r = app_icon.getBoundingClientRect();
        void this.bridge.invoke("helper_tile", { x: r.left, y: r.top, w: r.width, h: r.height }).catch(() => undefined);
    }

    done(): void {
        const panel = this.panel;
        if (!panel) return;
        panel.replaceChildren(this.el("div", "check", "✓"), this.el("h2", "title", this.t("helperDoneTitle")), this.el("p", "", this.t("helperDoneText")));
        panel.classList.add("done");
        this.arrow?.remove();
        this.arrow = null;
    }
}
