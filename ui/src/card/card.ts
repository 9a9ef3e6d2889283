// The call card's behaviour: draw the offer, send the answer, report the height, run the 10 s clock.
import type { Bridge } from "../bridge";
import type { StringKey } from "../core/strings";
import { CARD_EXPIRES_MS } from "../offers";

export interface Offer {
    id: string;
    title: string;
    app: string;
}

type Text = (key: StringKey, values?: Record<string, string>) => string;

export function is_offer(v: unknown): v is Offer {
    if (typeof v !== "object" || v === null) return false;
    const o = v as Record<string, unknown>;
    return typeof o.id === "string" && typeof o.title === "string" && typeof o.app === "string";
}

/// Sends height reports one after another, skipping a height equal to the last one sent.
export class HeightReports {
    private last = -1;
    private chain: Promise<void> = Promise.resolve();

    constructor(private readonly send: (height: number) => Promise<unknown>) {}

    queue(height: number): Promise<void> {
        if (!(height > 0)) return this.chain;
        this.chain = this.chain.then(async () => {
            if (height === this.last) return;
            this.last = height;
            try {
                await this.send(height);
            } catch {
                this.last = -1;
            }
        });
        return this.chain;
    }
}

/// The expiry clock: counts time only while the pointer is away and the menu is closed.
export class ExpiryClock {
    elapsed = 0;
    private last: number;

    constructor(now: number) {
        this.last = now;
    }

    tick(now: number, paused: boolean): number {
        if (!paused) this.elapsed += Math.max(0, now - this.last);
        this.last = now;
        return Math.min(1, this.elapsed / CARD_EXPIRES_MS);
    }
}

export class CardPage {
    offer: Offer | null = null;
    private timer: ReturnType<typeof setInterval> | null = null;
    private hovered = false;
    private menu_open = false;
    private readonly heights: HeightReports;
    private observer: ResizeObserver | null = null;

    constructor(
        private readonly bridge: Bridge,
        private readonly root: HTMLElement,
        private readonly t: Text,
    ) {
        this.heights = new HeightReports((height) => this.bridge.invoke("card_height", { height }));
    }

    async start(): Promise<void> {
        let offer: unknown = null;
        try {
            offer = await this.bridge.invoke("card_subject");
        } catch {
            offer = null;
        }
        if (is_offer(offer)) this.draw(offer);
    }

    answer(action: "record" | "open" | "mute" | "settings" | "dismiss" | "expire"): void {
        if (!this.offer) return;
        void this.bridge.invoke("card_answer", { action, id: this.offer.id }).catch(() => undefined);
    }

    /// The height to report for a panel of the given height.
    report(panel_height: number): Promise<void> {
        const style = getComputedStyle(this.root);
        const pad = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
        return this.heights.queue(Math.ceil(panel_height + pad));
    }

    draw(offer: Offer): void {
        this.offer = offer;
        const t = this.t;
        const el = (tag: string, cls: string, text?: string): HTMLElement => {
            const e = document.createElement(tag);
            if (cls) e.className = cls;
            if (text !== undefined) e.textContent = text;
            return e;
        };
        const panel = el("div", "panel");
        // The product mark: the letter on the accent square, as in the main window.
        const mark = el("span", "mark", "M");
        mark.setAttribute("aria-hidden", "true");
        const words = el("div", "words");
        words.append(el("div", "title", offer.title), el("div", "app", offer.app));
        const record = el("button", "record", t("record"));
        record.addEventListener("click", () => this.answer("record"));
        const caret = el("button", "caret");
        caret.setAttribute("aria-label", t("more"));
        caret.setAttribute("aria-expanded", "false");
        caret.textContent = "▾";
        const pair = el("div", "pair");
        pair.append(record, caret);
        const close = el("button", "close", "✕");
        close.setAttribute("aria-label", t("dismiss"));
        close.addEventListener("click", () => this.answer("dismiss"));
        // The clock runs along the panel's bottom edge, clipped to its rounded corners.
        const clock = el("div", "clock");
        const track = el("div", "clock-track");
        track.setAttribute("aria-hidden", "true");
        track.append(clock);
        // The menu opens inside the panel, under its first line: the panel grows, and the window with it.
        const menu = el("div", "menu");
        menu.hidden = true;
        const row = (text: string, action: "open" | "mute" | "settings"): HTMLElement => {
            const b = el("button", "row", text);
            b.dataset.action = action;
            b.addEventListener("click", () => this.answer(action));
            return b;
        };
        menu.append(row(t("openMivo"), "open"), el("hr", ""), row(t("muteApp", { name: offer.app }), "mute"), row(t("settings"), "settings"));
        caret.addEventListener("click", () => {
            this.menu_open = menu.hidden;
            menu.hidden = !this.menu_open;
            caret.setAttribute("aria-expanded", String(this.menu_open));
        });
        panel.append(close, mark, words, pair, track, menu);
        panel.addEventListener("mouseenter", () => (this.hovered = true));
        panel.addEventListener("mouseleave", () => (this.hovered = false));
        this.root.replaceChildren(panel);

        this.observer?.disconnect();
        if (typeof ResizeObserver !== "undefined") {
            this.observer = new ResizeObserver(() => void this.report(panel.getBoundingClientRect().height));
            this.observer.observe(panel);
        } else void this.report(panel.getBoundingClientRect().height);

        if (this.timer !== null) clearInterval(this.timer);
        const expiry = new ExpiryClock(Date.now());
        this.timer = setInterval(() => {
            const part = expiry.tick(Date.now(), this.hovered || this.menu_open);
            clock.style.width = `${part * 100}%`;
            if (part >= 1) {
                if (this.timer !== null) clearInterval(this.timer);
                this.timer = null;
                this.answer("expire");
            }
        }, 100);
    }
}
