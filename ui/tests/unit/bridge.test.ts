import { describe, expect, it, vi } from "vitest";
import { Bridge, GtkTransport, label_of, pick_transport, SocketTransport, token_of, type BridgeHost, type WebSocketLike } from "../../src/bridge";
import { scripted } from "../support/fake_bridge";

class FakeSocket implements WebSocketLike {
    static made: FakeSocket[] = [];
    readyState = 0;
    sent: string[] = [];
    onopen: ((e: unknown) => void) | null = null;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onclose: ((e: unknown) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    constructor(public url: string) {
        FakeSocket.made.push(this);
    }
    send(text: string): void {
        this.sent.push(text);
    }
    close(): void {
        this.onclose?.({});
    }
    open(): void {
        this.readyState = 1;
        this.onopen?.({});
    }
    deliver(text: string): void {
        this.onmessage?.({ data: text });
    }
}

function host(href: string, extra: Partial<BridgeHost> = {}): BridgeHost {
    const u = new URL(href);
    return { location: { host: u.host, search: u.search, hash: u.hash, protocol: u.protocol }, WebSocket: FakeSocket, ...extra };
}

describe("address of the bridge", () => {
    it.each([
        ["#token=ab12", "ab12"],
        ["#x=1&token=ABCDEF", "ABCDEF"],
        ["", null],
        ["#token=", null],
        ["#token=zz", null],
        ["#tokens=ab", null],
    ])("token in %j is %j", (hash, token) => {
        expect(token_of(hash)).toBe(token);
    });

    it.each([
        ["?window=pill", "pill"],
        ["?a=1&window=card-3", "card-3"],
        ["?window=card%2D3", "card-3"],
        ["", null],
    ])("label in %j is %j", (search, label) => {
        expect(label_of(search)).toBe(label);
    });
});

describe("transport choice", () => {
    it("takes the GTK message handler when the web view offers one, with no socket", () => {
        FakeSocket.made = [];
        const posted: string[] = [];
        const h = host("http://127.0.0.1:9/pill.html?window=pill#token=aa", { webkit: { messageHandlers: { mivo: { postMessage: (t) => posted.push(t) } } } });
        const t = pick_transport(h);
        expect(t).toBeInstanceOf(GtkTransport);
        const b = new Bridge(t);
        void b.invoke("pill_fresh");
        expect(FakeSocket.made).toHaveLength(0);
        expect(JSON.parse(posted[0] ?? "")).toEqual({ id: 1, cmd: "pill_fresh", args: {} });
        // Native answers through the receive function the transport installed.
        expect(typeof h.__MIVO_BRIDGE_RECEIVE__).toBe("function");
    });

    it("takes over the GTK shell's bridge object: drains what it kept and answers through it", async () => {
        const kept: string[] = [JSON.stringify({ event: "mivo://early", payload: 1 })];
        const native = { onmessage: null as ((t: string) => void) | null, take: () => kept.splice(0) };
        const posted: string[] = [];
        const h = host("mivo-ui://app/pill.html?window=pill", {
            webkit: { messageHandlers: { mivo: { postMessage: (t) => posted.push(t) } } },
            __MIVO_BRIDGE__: native,
        });
        const b = new Bridge(pick_transport(h));
        const answer = b.invoke("pill_fresh");
        expect(typeof native.onmessage).toBe("function");
        native.onmessage!(JSON.stringify({ id: 1, ok: true }));
        await expect(answer).resolves.toBe(true);
        expect(h.__MIVO_BRIDGE_RECEIVE__).toBeUndefined();
        expect(kept).toHaveLength(0);
        expect(JSON.parse(posted[0] ?? "")).toEqual({ id: 1, cmd: "pill_fresh", args: {} });
    });

    it("opens the WebSocket of its window and sends the token first, then what was queued", async () => {
        FakeSocket.made = [];
        const t = pick_transport(host("http://127.0.0.1:4567/card.html?window=card-1#token=00ff"));
        expect(t).toBeInstanceOf(SocketTransport);
        const b = new Bridge(t);
        const answer = b.invoke("card_subject");
        b.listen("mivo://x", () => {});
        const s = FakeSocket.made[0]!;
        expect(s.url).toBe("ws://127.0.0.1:4567/bridge?window=card-1");
        expect(s.sent).toEqual([]);
        s.open();
        expect(s.sent.map((x) => JSON.parse(x))).toEqual([{ token: "00ff" }, { id: 1, cmd: "card_subject", args: {} }, { listen: "mivo://x" }]);
        s.deliver('{"id":1,"ok":{"id":"a","title":"T","app":"Zoom"}}');
        await expect(answer).resolves.toEqual({ id: "a", title: "T", app: "Zoom" });
    });

    it.each([
        ["no token", "http://127.0.0.1:1/pill.html?window=pill"],
        ["no window", "http://127.0.0.1:1/pill.html#token=aa"],
    ])("with %s every call fails with a sentence", async (_what, href) => {
        const b = new Bridge(pick_transport(host(href)));
        await expect(b.invoke("pill_fresh")).rejects.toMatch(/names no bridge token or window/);
    });

    it("fails the calls in flight when the socket closes, and later ones at once", async () => {
        FakeSocket.made = [];
        const b = new Bridge(pick_transport(host("http://127.0.0.1:1/p.html?window=main#token=aa")));
        const s = FakeSocket.made[0]!;
        s.open();
        const pending = b.invoke_any("slow");
        s.close();
        await expect(pending).rejects.toBe("the bridge to the program closed");
        await expect(b.invoke_any("next")).rejects.toBe("the bridge to the program closed");
    });

    it("tells its close to every watcher once, before the failed calls' handlers run, and at once to a later watcher", async () => {
        FakeSocket.made = [];
        const b = new Bridge(pick_transport(host("http://127.0.0.1:1/p.html?window=main#token=aa")));
        const s = FakeSocket.made[0]!;
        s.open();
        const told: string[] = [];
        b.on_close((why) => told.push(`first: ${why}`));
        expect(b.closed).toBeNull();
        const pending = b.invoke_any("slow").catch(() => told.push("call failed"));
        s.close();
        s.close();
        await pending;
        b.on_close((why) => told.push(`late: ${why}`));
        expect(told).toEqual(["first: the bridge to the program closed", "call failed", "late: the bridge to the program closed"]);
        expect(b.closed).toBe("the bridge to the program closed");
    });
});

describe("answers", () => {
    it.each<[string, Record<string, unknown>, "resolves" | "rejects", unknown]>([
        ["a JSON value", { ok: { a: [1, "x"] } }, "resolves", { a: [1, "x"] }],
        ["null", { ok: null }, "resolves", null],
        ["raw bytes", { bytes: "AAEC/w==" }, "resolves", new Uint8Array([0, 1, 2, 255])],
        ["a failure text", { err: "command x not found" }, "rejects", "command x not found"],
        ["bytes that are not base64", { bytes: "%%%" }, "rejects", "the answer's bytes are not base64"],
        ["neither value nor failure", {}, "rejects", "the answer holds neither a value nor a failure"],
    ])("%s", async (_what, reply, how, expected) => {
        const { transport, bridge } = scripted({ cmd: "hold" });
        const p = bridge.invoke_any("cmd", { n: 1 });
        transport.receive(JSON.stringify({ id: 1, ...reply }));
        if (how === "resolves") await expect(p).resolves.toEqual(expected);
        else await expect(p).rejects.toEqual(expected);
    });

    it("matches answers to calls by id, in any order, and ignores unknown ids and junk", async () => {
        const { transport, bridge } = scripted({ a: "hold", b: "hold" });
        const a = bridge.invoke_any("a");
        const b = bridge.invoke_any("b");
        transport.receive("not json");
        transport.receive('{"id":99,"ok":1}');
        transport.receive("[1,2]");
        transport.answer("b", { ok: "B" });
        transport.answer("a", { ok: "A" });
        await expect(Promise.all([a, b])).resolves.toEqual(["A", "B"]);
    });
});

describe("events", () => {
    it("listens once per event on the wire, delivers to every handler, unlistens with the last", () => {
        const { transport, bridge } = scripted();
        const got: unknown[] = [];
        const stop1 = bridge.listen("dictate-state", (e) => got.push(["1", e.event, e.payload]));
        const stop2 = bridge.listen("dictate-state", (e) => got.push(["2", e.payload]));
        transport.fire("dictate-state", { state: "opening" });
        transport.fire("other", 1);
        stop1();
        stop1();
        transport.fire("dictate-state", 7);
        stop2();
        transport.fire("dictate-state", 8);
        expect(got).toEqual([["1", "dictate-state", { state: "opening" }], ["2", { state: "opening" }], ["2", 7]]);
        expect(transport.sent).toEqual([{ listen: "dictate-state" }, { unlisten: "dictate-state" }]);
    });

    it("once stops after the first delivery, and a failing handler does not stop the others", () => {
        const { transport, bridge } = scripted();
        const got: unknown[] = [];
        const logged = vi.spyOn(console, "error").mockImplementation(() => {});
        bridge.listen("e", () => {
            throw new Error("boom");
        });
        bridge.once("e", (e) => got.push(e.payload));
        transport.fire("e", 1);
        transport.fire("e", 2);
        expect(got).toEqual([1]);
        expect(logged).toHaveBeenCalledTimes(2);
        logged.mockRestore();
    });

    it.each<[string, (b: Bridge) => void, unknown]>([
        ["emit to all", (b) => b.emit("mivo://pill-mic", { name: null }), { emit: "mivo://pill-mic", payload: { name: null }, to: null }],
        ["emit without payload", (b) => b.emit("mivo://pill-deaf"), { emit: "mivo://pill-deaf", payload: null, to: null }],
        ["emit to a label", (b) => b.emit_to("main", "mivo://card", { a: 1 }), { emit: "mivo://card", payload: { a: 1 }, to: "main" }],
    ])("%s", (_what, act, wire) => {
        const { transport, bridge } = scripted();
        act(bridge);
        expect(transport.sent).toEqual([wire]);
    });
});
