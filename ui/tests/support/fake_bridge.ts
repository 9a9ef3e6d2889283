// A scripted bridge: records what the page sends and answers commands from a table.
import { afterEach, beforeEach, vi } from "vitest";
import { Bridge, type Transport } from "../../src/bridge";
import { use_store } from "../../src/core/storage";

export interface Sent {
    id?: number;
    cmd?: string;
    args?: Record<string, unknown>;
    emit?: string;
    payload?: unknown;
    to?: string | null;
    listen?: string;
    unlisten?: string;
}

export type Reply = { ok: unknown } | { err: string } | { bytes: string } | "hold";

export class ScriptedTransport implements Transport {
    sent: Sent[] = [];
    receive: (text: string) => void = () => {};
    closed: (why: string) => void = () => {};
    held = new Map<number, string>();

    constructor(public replies: Record<string, Reply | ((args: Record<string, unknown>) => Reply)> = {}) {}

    attach(receive: (text: string) => void, closed: (why: string) => void): void {
        this.receive = receive;
        this.closed = closed;
    }

    send(text: string): void {
        const m = JSON.parse(text) as Sent;
        this.sent.push(m);
        if (m.cmd === undefined || m.id === undefined) return;
        const rule = this.replies[m.cmd];
        const reply = typeof rule === "function" ? rule(m.args ?? {}) : (rule ?? { ok: null });
        if (reply === "hold") {
            this.held.set(m.id, m.cmd);
            return;
        }
        const id = m.id;
        queueMicrotask(() => this.receive(JSON.stringify({ id, ...reply })));
    }

    answer(cmd: string, reply: Exclude<Reply, "hold">): void {
        for (const [id, name] of this.held) {
            if (name !== cmd) continue;
            this.held.delete(id);
            this.receive(JSON.stringify({ id, ...reply }));
            return;
        }
        throw new Error(`no held call of ${cmd}`);
    }

    fire(event: string, payload: unknown): void {
        this.receive(JSON.stringify({ event, payload }));
    }

    calls(cmd?: string): Sent[] {
        return this.sent.filter((m) => m.cmd !== undefined && (cmd === undefined || m.cmd === cmd));
    }

    emits(event?: string): Sent[] {
        return this.sent.filter((m) => m.emit !== undefined && (event === undefined || m.emit === event));
    }

    clear(): void {
        this.sent = [];
    }
}

export function scripted(replies: ConstructorParameters<typeof ScriptedTransport>[0] = {}): { transport: ScriptedTransport; bridge: Bridge } {
    const transport = new ScriptedTransport(replies);
    return { transport, bridge: new Bridge(transport) };
}

/// Storage in memory; `fail` makes every access throw.
export class MemoryStore {
    map = new Map<string, string>();
    fail = false;
    getItem(key: string): string | null {
        if (this.fail) throw new Error("storage is unavailable");
        return this.map.get(key) ?? null;
    }
    setItem(key: string, value: string): void {
        if (this.fail) throw new Error("storage is full");
        this.map.set(key, value);
    }
    removeItem(key: string): void {
        if (this.fail) throw new Error("storage is unavailable");
        this.map.delete(key);
    }
}

/// Gives each test of the calling file a fresh memory store as the pages' storage, on the fake clock;
/// `take` receives each new store.
export function fresh_store_on_fake_clock(take: (store: MemoryStore) => void): void {
    beforeEach(() => {
        const store = new MemoryStore();
        take(store);
        use_store(store);
        vi.useFakeTimers();
    });
    afterEach(() => {
        vi.useRealTimers();
        use_store(null);
    });
}
