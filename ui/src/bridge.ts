// The page bridge: named commands and named events between a page and the native program.
//
// The messages are the same over both transports, one JSON object per message:
//   page -> native: {"id":N,"cmd":name,"args":{...}}, {"emit":event,"payload":json,"to":label|null},
//                   {"listen":event}, {"unlisten":event}
//   native -> page: {"id":N,"ok":json}, {"id":N,"bytes":base64}, {"id":N,"err":text},
//                   {"event":name,"payload":json}
// In a browser the transport is a WebSocket at /bridge?window=<label> whose first message is
// {"token":hex}, the token taken from the page address's fragment ("#token=hex"). In the GTK web view
// the page posts each message text to window.webkit.messageHandlers.mivo and native code hands its
// messages to window.__MIVO_BRIDGE__.receive(text), the object the shell's first init script defines
// (it keeps messages until the page listens); without that object, to window.__MIVO_BRIDGE_RECEIVE__(text).

import type { PageCommand } from "./commands";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/// One way of moving message texts between the page and the native program.
export interface Transport {
    send(text: string): void;
    /// Registers the receiver of native messages and of the transport's end (text = why).
    attach(receive: (text: string) => void, closed: (why: string) => void): void;
}

export interface BridgeEvent<T = unknown> {
    event: string;
    id: number;
    payload: T;
}
export type Handler<T = unknown> = (e: BridgeEvent<T>) => void;
export type Unlisten = () => void;

interface Pending {
    resolve: (value: unknown) => void;
    reject: (why: string) => void;
}

export function base64_to_bytes(text: string): Uint8Array {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
}

function is_object(v: unknown): v is Record<string, unknown> {
    return typeof v === "object" && v !== null && !Array.isArray(v);
}

export class Bridge {
    private next_id = 1;
    private next_listener = 1;
    private readonly pending = new Map<number, Pending>();
    private readonly handlers = new Map<string, Map<number, Handler>>();
    private closed_why: string | null = null;
    private readonly close_watchers: ((why: string) => void)[] = [];

    constructor(private readonly transport: Transport) {
        transport.attach(
            (text) => this.receive(text),
            (why) => this.close(why),
        );
    }

    /// Calls one of the pages' commands. Answers its JSON value, or a Uint8Array for a raw-byte
    /// answer; a failure rejects with the failure's text.
    invoke<T = unknown>(name: PageCommand, args: Record<string, unknown> = {}): Promise<T> {
        return this.invoke_any<T>(name, args);
    }

    /// The same for any name: the shell's global script, which offers the shell's whole surface to
    /// a page, calls through this.
    invoke_any<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
        if (this.closed_why !== null) return Promise.reject(this.closed_why);
        const id = this.next_id++;
        return new Promise<T>((resolve, reject) => {
            this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
            try {
                this.transport.send(JSON.stringify({ id, cmd: name, args }));
            } catch (e) {
                this.pending.delete(id);
                reject(`the bridge could not send the command ${name}: ${String(e)}`);
            }
        });
    }

    /// Why the bridge closed, or null while it is open.
    get closed(): string | null {
        return this.closed_why;
    }

    /// Runs `watch` once the bridge closes (at once when it already has).
    on_close(watch: (why: string) => void): void {
        if (this.closed_why !== null) watch(this.closed_why);
        else this.close_watchers.push(watch);
    }

    /// Listens to an event sent to this window; answers the function that stops listening.
    listen<T = unknown>(event: string, handler: Handler<T>): Unlisten {
        let set = this.handlers.get(event);
        if (!set) {
            set = new Map();
            this.handlers.set(event, set);
            this.post({ listen: event });
        }
        const id = this.next_listener++;
        set.set(id, handler as Handler);
        return () => {
            const s = this.handlers.get(event);
            if (!s || !s.delete(id)) return;
            if (s.size === 0) {
                this.handlers.delete(event);
                this.post({ unlisten: event });
            }
        };
    }

    /// Listens to the next delivery of an event only.
    once<T = unknown>(event: string, handler: Handler<T>): Unlisten {
        const stop = this.listen<T>(event, (e) => {
            stop();
            handler(e);
        });
        return stop;
    }

    /// Sends an event to every window and to native listeners.
    emit(event: string, payload: unknown = null): void {
        this.post({ emit: event, payload: payload === undefined ? null : payload, to: null });
    }

    /// Sends an event to the windows with the given label.
    emit_to(label: string, event: string, payload: unknown = null): void {
        this.post({ emit: event, payload: payload === undefined ? null : payload, to: label });
    }

    private post(message: Record<string, unknown>): void {
        if (this.closed_why !== null) return;
        try {
            this.transport.send(JSON.stringify(message));
        } catch {
            // A message the transport cannot take is lost like one sent on a closed bridge.
        }
    }

    private receive(text: string): void {
        let message: unknown;
        try {
            message = JSON.parse(text);
        } catch {
            return;
        }
        if (!is_object(message)) return;
        if (typeof message.event === "string") {
            const set = this.handlers.get(message.event);
            if (!set) return;
            const payload = "payload" in message ? message.payload : null;
            for (const [id, handler] of [...set]) {
                try {
                    handler({ event: message.event, id, payload });
                } catch (e) {
                    console.error(`a handler of ${message.event} failed:`, e);
                }
            }
            return;
        }
        if (typeof message.id !== "number") return;
        const call = this.pending.get(message.id);
        if (!call) return;
        this.pending.delete(message.id);
        if ("err" in message) call.reject(typeof message.err === "string" ? message.err : JSON.stringify(message.err));
        else if (typeof message.bytes === "string") {
            try {
                call.resolve(base64_to_bytes(message.bytes));
            } catch {
                call.reject("the answer's bytes are not base64");
            }
        } else if ("ok" in message) call.resolve(message.ok);
        else call.reject("the answer holds neither a value nor a failure");
    }

    private close(why: string): void {
        if (this.closed_why !== null) return;
        this.closed_why = why;
        const calls = [...this.pending.values()];
        this.pending.clear();
        for (const c of calls) c.reject(why);
        for (const w of this.close_watchers.splice(0)) {
            try {
                w(why);
            } catch (e) {
                console.error("a watcher of the bridge's close failed:", e);
            }
        }
    }
}

/// The parts of the window object the transports read.
export interface BridgeHost {
    location: { host: string; search: string; hash: string; protocol: string };
    webkit?: { messageHandlers?: Record<string, { postMessage(text: string): void } | undefined> };
    __MIVO_BRIDGE_RECEIVE__?: (text: string) => void;
    __MIVO_BRIDGE__?: { onmessage: ((text: string) => void) | null; take(): string[] };
    WebSocket?: new (url: string) => WebSocketLike;
}

export interface WebSocketLike {
    readyState: number;
    send(text: string): void;
    close(): void;
    onopen: ((e: unknown) => void) | null;
    onmessage: ((e: { data: unknown }) => void) | null;
    onclose: ((e: unknown) => void) | null;
    onerror: ((e: unknown) => void) | null;
}

/// The token in the address fragment: "#token=hex" (other fragment fields are allowed beside it).
export function token_of(hash: string): string | null {
    const text = hash.startsWith("#") ? hash.slice(1) : hash;
    for (const part of text.split("&")) {
        const eq = part.indexOf("=");
        if (eq < 0) continue;
        if (part.slice(0, eq) === "token") {
            const value = decodeURIComponent(part.slice(eq + 1));
            return /^[0-9a-fA-F]+$/.test(value) ? value : null;
        }
    }
    return null;
}

/// The window label in the address query ("?window=label").
export function label_of(search: string): string | null {
    return new URLSearchParams(search).get("window");
}

export class GtkTransport implements Transport {
    constructor(
        private readonly host: BridgeHost,
        private readonly handler: { postMessage(text: string): void },
    ) {}
    send(text: string): void {
        this.handler.postMessage(text);
    }
    attach(receive: (text: string) => void): void {
        // The GTK shell's first init script keeps what arrives before the page listens; take it over.
        const native = this.host.__MIVO_BRIDGE__;
        if (native) {
            native.onmessage = receive;
            for (const text of native.take()) receive(text);
            return;
        }
        this.host.__MIVO_BRIDGE_RECEIVE__ = receive;
    }
}

export class SocketTransport implements Transport {
    private socket: WebSocketLike | null = null;
    private queue: string[] = [];
    private open = false;
    private receive: (text: string) => void = () => {};
    private closed: (why: string) => void = () => {};

    constructor(
        private readonly make: (url: string) => WebSocketLike,
        private readonly url: string,
        private readonly token: string,
    ) {}

    attach(receive: (text: string) => void, closed: (why: string) => void): void {
        this.receive = receive;
        this.closed = closed;
        let socket: WebSocketLike;
        try {
            socket = this.make(this.url);
        } catch (e) {
            closed(`the bridge could not connect: ${String(e)}`);
            return;
        }
        this.socket = socket;
        socket.onopen = () => {
            socket.send(JSON.stringify({ token: this.token }));
            this.open = true;
            const queued = this.queue;
            this.queue = [];
            for (const text of queued) socket.send(text);
        };
        socket.onmessage = (e) => {
            if (typeof e.data === "string") this.receive(e.data);
        };
        socket.onclose = () => {
            this.open = false;
            this.closed("the bridge to the program closed");
        };
    }

    send(text: string): void {
        if (!this.socket) throw new Error("not connected");
        if (this.open) this.socket.send(text);
        else this.queue.push(text);
    }
}

/// A transport that fails every call with one text (no way to reach the program).
class NoTransport implements Transport {
    constructor(private readonly why: string) {}
    send(): void {
        throw new Error(this.why);
    }
    attach(_receive: (text: string) => void, closed: (why: string) => void): void {
        closed(this.why);
    }
}

/// Picks the transport of the shell that shows the page: the GTK message handler when present,
/// else the WebSocket named by the page's address.
export function pick_transport(host: BridgeHost): Transport {
    const handler = host.webkit?.messageHandlers?.mivo;
    if (handler && typeof handler.postMessage === "function") return new GtkTransport(host, handler);
    const token = token_of(host.location.hash);
    const label = label_of(host.location.search);
    if (!token || !label) return new NoTransport("the page address names no bridge token or window");
    if (!host.WebSocket) return new NoTransport("this page has no WebSocket");
    const scheme = host.location.protocol === "https:" ? "wss:" : "ws:";
    const url = `${scheme}//${host.location.host}/bridge?window=${encodeURIComponent(label)}`;
    const Socket = host.WebSocket;
    return new SocketTransport((u) => new Socket(u), url, token);
}

let shared: Bridge | null = null;

/// The bridge behind the shell's global object (window.__MIVO__), when the shell injected it.
export function shell_bridge(host: unknown): Bridge | null {
    const core = (host as { __MIVO__?: { core?: { bridge?: unknown } } } | null)?.__MIVO__?.core;
    return core && typeof core.bridge === "function" ? (core.bridge() as Bridge) : null;
}

/// The page's one bridge, made on first use: the one the shell's global object holds when there is
/// one (one transport per page, whichever way a script reaches the program), else a bridge of its own.
export function bridge(): Bridge {
    if (!shared) shared = shell_bridge(window) ?? new Bridge(pick_transport(window as unknown as BridgeHost));
    return shared;
}

/// Replaces the page's bridge (page harnesses and tests).
export function set_bridge(b: Bridge | null): void {
    shared = b;
}

export function invoke<T = unknown>(name: PageCommand, args: Record<string, unknown> = {}): Promise<T> {
    return bridge().invoke<T>(name, args);
}
