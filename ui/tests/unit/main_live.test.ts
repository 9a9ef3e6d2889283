import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LiveChannel, reconnect_ms, type SocketLike } from "../../src/main/live";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

class Sock implements SocketLike {
    readyState = 0;
    sent: string[] = [];
    closed: number[] = [];
    onopen: ((e: unknown) => void) | null = null;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onclose: ((e: unknown) => void) | null = null;
    constructor(public url: string, public protocols: string[]) {}
    send(t: string): void {
        this.sent.push(t);
    }
    close(code = 1000): void {
        this.closed.push(code);
        this.readyState = 3;
        this.onclose?.({});
    }
    open(): void {
        this.readyState = 1;
        this.onopen?.({});
    }
}

describe("live channel", () => {
    it("connects with the token as subprotocol, pings every 25 s, closes 4000 without a pong, and reconnects with a pause", async () => {
        const made: Sock[] = [];
        let token: string | null = "tok";
        const kinds: string[] = [];
        const live = new LiveChannel({ base: "https://svc", token: () => token, make: (u, p) => (made.push(new Sock(u, p)), made.at(-1)!), changed: (k) => void kinds.push(k), random: () => 0.5 });
        live.start();
        expect(made[0]).toMatchObject({ url: "wss://svc/v1/live?surface=windows", protocols: ["mivo-live", "tok"] });
        made[0]!.open();
        made[0]!.onmessage!({ data: JSON.stringify({ t: "changed", kind: "recordings", at: 1 }) });
        expect(kinds).toEqual(["recordings"]);
        await vi.advanceTimersByTimeAsync(25_000);
        expect(made[0]!.sent).toEqual(["ping"]);
        made[0]!.onmessage!({ data: "pong" });
        await vi.advanceTimersByTimeAsync(25_000);
        expect(made[0]!.sent).toEqual(["ping", "ping"]);
        await vi.advanceTimersByTimeAsync(25_000);
        expect(made[0]!.closed).toEqual([4000]);
        await vi.advanceTimersByTimeAsync(999);
        expect(made).toHaveLength(1);
        await vi.advanceTimersByTimeAsync(1);
        expect(made).toHaveLength(2);
        made[1]!.open();
        token = "other";
        live.check();
        expect(made[1]!.closed).toEqual([4002]);
        expect(made.at(-1)!.protocols).toEqual(["mivo-live", "other"]);
    });

    it("waits min(30 s, 1 s × 2^min(tries, 5)) × (0.75 + random/2) before reconnecting", () => {
        expect([0, 1, 4, 5, 9].map((n) => reconnect_ms(n, 0.5))).toEqual([1000, 2000, 16_000, 30_000, 30_000]);
        expect(reconnect_ms(0, 0)).toBe(750);
        expect(reconnect_ms(0, 1)).toBe(1250);
    });
});
