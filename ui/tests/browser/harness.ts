// A page-only harness: the page runs over the GTK transport, whose message handler is a scripted
// bridge in the test process, so rows the native side cannot reach yet are driven from here.
import type { BrowserContext, Page } from "playwright-core";

export interface Message {
    id?: number;
    cmd?: string;
    args?: Record<string, unknown>;
    emit?: string;
    payload?: unknown;
    to?: string | null;
    listen?: string;
    unlisten?: string;
    at: number; // the page's performance.now() when it was posted
}

/// A command's answer; "hold" never answers (a call that is still running).
export type Reply = { ok: unknown } | { err: string } | "hold";
/// A command's answer: the same for every call, or made from the call's arguments as the program makes it.
export type Answer = Reply | ((args: Record<string, unknown>) => Reply);

/// `dictation_history` as the program answers it: the whole list, newest first, or with `newest` only
/// that many of its first entries and the count of all.
export function history_answer(rows: unknown[]): Answer {
    return (args) => {
        const newest = typeof args.newest === "number" ? args.newest : null;
        return { ok: newest === null ? rows : { total: rows.length, newest: rows.slice(0, newest) } };
    };
}

export class Harness {
    sent: Message[] = [];
    constructor(
        public page: Page,
        private readonly answers: Record<string, Answer>,
    ) {}

    static async open(
        context: BrowserContext,
        url: string,
        answers: Record<string, Answer> = {},
        storage: Record<string, string> = {},
        before?: (page: Page) => Promise<void>,
    ): Promise<Harness> {
        const page = await context.newPage();
        await before?.(page);
        const h = new Harness(page, answers);
        await page.exposeBinding("__harness_post", (_source, text: string, at: number) => h.on_post(text, at));
        await page.addInitScript((items: Record<string, string>) => {
            for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
            const post = (window as unknown as { __harness_post: (t: string, at: number) => void }).__harness_post;
            (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { mivo: { postMessage: (text: string) => post(text, performance.now()) } } };
            Object.defineProperty(window, "__MIVO_DISTRIBUTION__", { value: "direct" });
            (window as unknown as { __MIVO_DEVICE__: unknown }).__MIVO_DEVICE__ = {};
            // The label the program gives the pages: a release build's.
            Object.defineProperty(window, "__MIVO_BUILD__", { value: "0.2.253-b8d4a219" });
        }, storage);
        await page.goto(url);
        return h;
    }

    private on_post(text: string, at: number): void {
        const m = { ...(JSON.parse(text) as Omit<Message, "at">), at };
        this.sent.push(m);
        if (m.cmd === undefined || m.id === undefined) return;
        const answer = this.answers[m.cmd] ?? { ok: null };
        const reply = typeof answer === "function" ? answer((m.args ?? {}) as Record<string, unknown>) : answer;
        if (reply === "hold") return;
        // An answer to a call the page made as the test closed it has nowhere to go.
        void this.deliver({ id: m.id, ...reply }).catch((e) => {
            if (!this.page.isClosed()) throw e;
        });
    }

    async deliver(message: unknown): Promise<void> {
        await this.page.evaluate((text) => (window as unknown as { __MIVO_BRIDGE_RECEIVE__: (t: string) => void }).__MIVO_BRIDGE_RECEIVE__(text), JSON.stringify(message));
    }

    async fire(event: string, payload: unknown = null): Promise<void> {
        await this.deliver({ event, payload });
    }

    calls(cmd: string): Message[] {
        return this.sent.filter((m) => m.cmd === cmd);
    }

    emits(event: string): Message[] {
        return this.sent.filter((m) => m.emit === event);
    }

    async until<T>(what: () => T | undefined | null | false, label: string, ms = 5000): Promise<T> {
        const end = Date.now() + ms;
        for (;;) {
            const v = what();
            if (v) return v;
            if (Date.now() > end) throw new Error(`timed out waiting for ${label}; sent: ${JSON.stringify(this.sent)}`);
            await new Promise((r) => setTimeout(r, 20));
        }
    }
}
