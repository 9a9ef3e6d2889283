// The real program for page tests: `mivo` with the browser shell and the simulated machine, a driver
// that talks to it over the bridge as the main window does, and the start of what a test runs beside
// it (the service stand-in, Chromium) with their end.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { launch, WINDOWS_UA, type Launched } from "./chromium";

/// The source tree's root.
export const ROOT = resolve(import.meta.dirname, "../../..");
export const MIVO = [process.env.MIVO_BIN, join(ROOT, "build/app/mivo"), join(ROOT, "build/src/mivo")].find((p) => p && existsSync(p));
/// Whether that program is a sanitized build (MIVO_SANITIZED=1, as the test script sets beside
/// MIVO_BIN): its own work runs many times slower than a release build's.
export const SANITIZED = process.env.MIVO_SANITIZED === "1";
/// The Python that runs the stand-in and the speech-to-text peer.
export const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));

/// How a test starts the program; each left out takes the program's own choice, on the simulated machine.
export interface Start {
    /// The simulated machine's JSON (MIVO_SIM).
    machine?: unknown;
    /// "linux": the machine itself (its keys, its sound server), not the simulated one.
    platform?: "sim" | "linux";
    /// The browser shell's port.
    port?: number;
    /// Its home folder (else one of its own).
    home?: string;
    /// The folder that holds its data folder (else "data" in its home).
    data_home?: string;
    /// An X display it sees (else none).
    display?: string;
    /// Its command line.
    args?: string[];
    /// A folder put first on its PATH (a system browser's stand-in, say: see `follow_opener`).
    bin?: string;
    /// More of its environment.
    env?: Record<string, string>;
}

export class Program {
    stderr = "";
    private constructor(
        readonly child: ChildProcess,
        private readonly tmp: string,
    ) {}

    /// Starts mivo as `how` says, with a home and runtime folder of its own, once it printed the main
    /// window's address.
    static async start(how: Start = {}): Promise<Program> {
        const tmp = mkdtempSync(join(tmpdir(), "mivo-pages-"));
        const run = join(tmp, "run");
        mkdirSync(run, { mode: 0o700 });
        const env: NodeJS.ProcessEnv = { ...process.env, MIVO_SHELL: "browser", MIVO_PLATFORM: how.platform ?? "sim", XDG_DATA_HOME: how.data_home ?? join(how.home ?? tmp, "data"), XDG_RUNTIME_DIR: run, HOME: how.home ?? tmp };
        for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT", "MIVO_SIM", "PULSE_SERVER"]) delete env[k];
        if (how.port !== undefined) env.MIVO_BROWSER_PORT = String(how.port);
        if (how.display !== undefined) env.DISPLAY = how.display;
        if (how.bin !== undefined) env.PATH = `${how.bin}:${process.env.PATH ?? "/usr/bin:/bin"}`;
        if (how.machine !== undefined) {
            env.MIVO_SIM = join(tmp, "machine.json");
            writeFileSync(env.MIVO_SIM, JSON.stringify(how.machine));
        }
        Object.assign(env, how.env);
        const child = spawn(MIVO!, how.args ?? [], { env, stdio: ["ignore", "ignore", "pipe"] });
        const p = new Program(child, tmp);
        child.stderr!.on("data", (chunk: Buffer) => (p.stderr += chunk.toString()));
        await p.window_url("main");
        return p;
    }

    /// The main window's origin and the token of its address.
    async address(): Promise<{ origin: string; token: string }> {
        const main = new URL(await this.window_url("main"));
        return { origin: main.origin, token: main.hash.replace(/^#token=/, "") };
    }

    /// The address the program printed for a window, once it has built it.
    async window_url(label: string, ms = 20_000): Promise<string> {
        const re = new RegExp(`\\[mivo\\] window ${label}: (http://127\\.0\\.0\\.1:\\d+/\\S+)`);
        const end = Date.now() + ms;
        for (;;) {
            const m = re.exec(this.stderr);
            if (m) return m[1]!;
            if (this.child.exitCode !== null) throw new Error(`mivo ended with ${this.child.exitCode}: ${this.stderr}`);
            if (Date.now() > end) throw new Error(`no window line for ${label}: ${this.stderr}`);
            await new Promise((ok) => setTimeout(ok, 50));
        }
    }

    /// The address of another page of the program as the window `label`.
    async page_url(page: string, label = "main"): Promise<string> {
        const main = new URL(await this.window_url("main"));
        return `${main.origin}/${page}?window=${label}${main.hash}`;
    }

    async stop(): Promise<void> {
        await stop(this.child);
        rmSync(this.tmp, { recursive: true, force: true });
    }
}

/// Ends a child process (SIGTERM) and waits for it, unless it ended already.
export function stop(child: ChildProcess | undefined): Promise<unknown> {
    if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    child.kill("SIGTERM");
    return new Promise((ok) => child.once("exit", ok));
}

/// Writes into `bin` a system browser's stand-in (xdg-open) that follows the address it is given,
/// redirects and all, in the background: a sign-in lands on the program's loopback callback.
export function follow_opener(bin: string): void {
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\n(exec ${PYTHON} -c 'import sys,urllib.request; urllib.request.urlopen(sys.argv[1]).read()' "$1" >/dev/null 2>&1 &)\nexit 0\n`);
    chmodSync(join(bin, "xdg-open"), 0o755);
}

/// The local service stand-in (tools/standin), its store under `folder`, with `args` besides; it
/// ends itself after `idle_exit` seconds without a request.
export async function start_standin(folder: string, args: string[] = [], idle_exit = 120): Promise<{ child: ChildProcess; url: string }> {
    const child = spawn(PYTHON!, [join(ROOT, "tools/standin/standin.py"), "--store", join(folder, "service"), "--idle-exit", String(idle_exit), ...args], { stdio: ["ignore", "pipe", "pipe"] });
    const port = await line_of(child, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line");
    return { child, url: `http://127.0.0.1:${port[1]}` };
}

/// The speech-to-text peer (tools/stt_peer) answering as `script` says, its script, log and port file
/// (peer.json, peer.jsonl, peer-port) in `folder`.
export async function start_peer(folder: string, script: unknown): Promise<{ child: ChildProcess; port: number }> {
    writeFileSync(join(folder, "peer.json"), JSON.stringify(script));
    const port_file = join(folder, "peer-port");
    const child = spawn(PYTHON!, [join(ROOT, "tools/stt_peer/stt_peer.py"), "--engine", "soniox", "--script", join(folder, "peer.json"), "--log", join(folder, "peer.jsonl"), "--port-file", port_file], { stdio: "ignore" });
    let port = 0;
    for (let i = 0; i < 1000 && !port; i++) {
        if (existsSync(port_file)) port = Number(readFileSync(port_file, "utf8")) || 0;
        else await new Promise((ok) => setTimeout(ok, 20));
    }
    if (!port) {
        await stop(child);
        throw new Error("the speech-to-text peer did not start");
    }
    return { child, port };
}

/// What a browser test starts once for all its cases: a folder of its own, the processes it starts
/// in it (the stand-in, the program, a peer) and Chromium with a context; `end` closes the browser,
/// ends the processes and removes the folder.
export class Stage {
    private readonly children: ChildProcess[] = [];
    private readonly programs: Program[] = [];
    private browser: Launched | undefined;
    context!: BrowserContext;

    private constructor(readonly tmp: string) {}

    /// A stage whose folder's name starts with `name`.
    static make(name: string): Stage {
        return new Stage(mkdtempSync(join(tmpdir(), `${name}-`)));
    }

    /// Starts the stand-in (as `start_standin`) and gives its address.
    async standin(args: string[] = [], idle_exit = 120): Promise<string> {
        const s = await start_standin(this.tmp, args, idle_exit);
        this.children.push(s.child);
        return s.url;
    }

    /// Starts the speech-to-text peer (as `start_peer`) and gives its port.
    async peer(script: unknown): Promise<number> {
        const p = await start_peer(this.tmp, script);
        this.children.push(p.child);
        return p.port;
    }

    /// A process to end with the stage.
    own<T extends ChildProcess>(child: T): T {
        this.children.push(child);
        return child;
    }

    /// Starts the program (as `Program.start`), ended with the stage.
    async program(how: Start = {}): Promise<Program> {
        const p = await Program.start(how);
        this.programs.push(p);
        return p;
    }

    /// Chromium with one context of a Windows web view's face at `viewport`.
    async chromium(viewport: { width: number; height: number }): Promise<BrowserContext> {
        this.browser = await launch();
        this.context = await this.browser.browser.newContext({ userAgent: WINDOWS_UA, viewport });
        return this.context;
    }

    get launched(): Launched {
        return this.browser!;
    }

    /// Ends it all; `before_removal` runs once the processes ended, before the folder goes.
    async end(before_removal?: () => unknown): Promise<void> {
        await this.context?.close();
        await this.browser?.close();
        await Promise.all([...this.programs.map((p) => p.stop()), ...this.children.map(stop)]);
        before_removal?.();
        rmSync(this.tmp, { recursive: true, force: true });
    }
}

/// The first match of `pattern` in what a child process writes to `stream` (20 s at most).
export function line_of(child: ChildProcess, stream: "stdout" | "stderr", pattern: RegExp, what: string): Promise<RegExpExecArray> {
    return new Promise((ok, fail) => {
        let text = "";
        const timer = setTimeout(() => fail(new Error(`no ${what}: ${text}`)), 20_000);
        child[stream]!.on("data", (chunk: Buffer) => {
            text += chunk.toString();
            const m = pattern.exec(text);
            if (m) {
                clearTimeout(timer);
                ok(m);
            }
        });
        child.on("exit", (code) => fail(new Error(`${what}: the process ended with ${code}: ${text}`)));
    });
}

/// A page holding a bridge socket of the main window: it calls commands, listens and emits as the
/// main page would, and keeps every event it received.
export class Driver {
    private constructor(readonly page: Page) {}

    static async open(context: BrowserContext, program: Program, listen: string[]): Promise<Driver> {
        const page = await context.newPage();
        const url = new URL(await program.window_url("main"));
        // An address of the program without a page script of its own.
        await page.goto(`${url.origin}/nothing-here?window=main`);
        await page.evaluate(
            async ([token, events]) => {
                const w = window as unknown as { got: [string, unknown][]; ws: WebSocket; answers: Map<number, unknown>; next: number };
                w.got = [];
                w.answers = new Map();
                w.next = 1;
                const ws = new WebSocket(`ws://${location.host}/bridge?window=main`);
                await new Promise((ok) => (ws.onopen = ok));
                ws.send(JSON.stringify({ token }));
                for (const e of events) ws.send(JSON.stringify({ listen: e }));
                ws.onmessage = (m) => {
                    const msg = JSON.parse(String(m.data));
                    if (msg.event) w.got.push([msg.event, msg.payload]);
                    else if (typeof msg.id === "number") w.answers.set(msg.id, msg);
                };
                w.ws = ws;
            },
            [url.hash.replace(/^#token=/, ""), listen] as const,
        );
        const d = new Driver(page);
        await d.call("early_take", { event: "mivo://opened" }); // the listens were taken before this answer
        return d;
    }

    /// Calls a command; answers {ok} or {err}.
    async call(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; err?: string }> {
        return this.page.evaluate(
            async ([c, a]) => {
                const w = window as unknown as { ws: WebSocket; answers: Map<number, { ok?: unknown; err?: string }>; next: number };
                const id = w.next++;
                w.ws.send(JSON.stringify({ id, cmd: c, args: a }));
                for (let i = 0; i < 1500 && !w.answers.has(id); i++) await new Promise((ok) => setTimeout(ok, 10));
                const answer = w.answers.get(id);
                if (!answer) throw new Error(`no answer to ${c}`);
                const { id: _, ...rest } = answer as { id: number };
                return rest;
            },
            [cmd, args] as const,
        );
    }

    emit(event: string, payload: unknown, to: string | null = null): Promise<void> {
        return this.page.evaluate(([e, p, t]) => (window as unknown as { ws: WebSocket }).ws.send(JSON.stringify({ emit: e, payload: p, to: t })), [event, payload, to] as const);
    }

    async got(event: string, count = 1, ms = 20_000): Promise<unknown[]> {
        await this.page.waitForFunction(([e, n]) => (window as unknown as { got: [string][] }).got.filter((g) => g[0] === e).length >= n, [event, count] as const, { timeout: ms });
        return this.seen(event);
    }

    seen(event: string): Promise<unknown[]> {
        return this.page.evaluate((e) => (window as unknown as { got: [string, unknown][] }).got.filter((g) => g[0] === e).map((g) => g[1]), event);
    }
}

/// The build label the program gave a page it serves (window.__MIVO_BUILD__).
export function page_label(page: Page): Promise<string> {
    return page.evaluate(() => String((window as unknown as { __MIVO_BUILD__?: unknown }).__MIVO_BUILD__));
}
