import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/main/api";
import { fetch_ticket } from "../../src/main/dictation_ticket";
import { fresh_store_on_fake_clock } from "../support/fake_bridge";

fresh_store_on_fake_clock(() => undefined);
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

type Service = (path: string, opts: { method?: string; body?: unknown; signal?: AbortSignal }) => Promise<unknown>;

describe("the dictation ticket", () => {
    it("a try that times out at 6500 ms is tried again after 500 ms with 5000 ms; no third try fits the 12 s budget", async () => {
        const starts: number[] = [];
        const never: Service = () => {
            starts.push(Date.now());
            return new Promise(() => undefined);
        };
        const t0 = Date.now();
        const got = fetch_ticket(never as never, {}).catch((e: Error) => e);
        await settle(12_500);
        const e = (await got) as Error;
        expect(starts.map((s) => s - t0)).toEqual([0, 7000]);
        expect(e.message).toBe("no answer to the dictation key in 5000 ms");
    });

    it.each([
        [new ApiError("bad gateway", 502, { detail: { code: "dictation_key_failed" } }), 2],
        [new ApiError("bad gateway", 502, { detail: { code: "other" } }), 1],
        [new ApiError("the service did not answer", 0, null, true), 2],
        [new ApiError("forbidden", 403), 1],
    ])("after %s the ticket is asked %i times", async (first, calls) => {
        let n = 0;
        const svc: Service = async () => {
            if (n++ === 0) throw first;
            return { url: "wss://stt", key: "k" };
        };
        const got = fetch_ticket(svc as never, {}).then((v) => v.tries, () => "failed");
        await settle(2000);
        expect(n).toBe(calls);
        expect(await got).toBe(calls === 2 ? 2 : "failed");
    });
});
