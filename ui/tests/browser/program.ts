// The real program for page tests: `mivo` with the browser shell and the simulated machine, and a
// driver that talks to it over the bridge as the main window does.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";

const root = resolve(import.meta.dirname, "../../..");
export const MIVO = [process.env.MIVO_BIN, join(root, "build/app/mivo"), join(root, "build/src/mivo")].find((p) => p && existsSync(p));

export class Program {
    stderr = "";
    private constructor(
        private readonly child: ChildProcess,
        private readonly tmp: string,
    ) {}

    /// Starts mivo; `machine` is the simulated machine's JSON (MIVO_SIM), `port` the browser shell's port
    /// (else one of its own choosing), `data_home` the folder that holds its data folder (else one of
    /// its own), `display` an X display it sees (else none).
    static async start(machine?: unknown, port?: number, data_home?: string, display?: string): Promise<Program> {
        const tmp = mkdtempSync(join(tmpdir(), "mivo-pages-"));
        const run = join(tmp, "run");
        mkdirSync(run, { mode: 0o700 });
        const env: NodeJS.ProcessEnv = { ...process.env, MIVO_SHELL: "browser", MIVO_PLATFORM: "sim", XDG_DATA_HOME: data_home ?? join(tmp, "data"), XDG_RUNTIME_DIR: run, HOME: tmp };
        delete env.DISPLAY;
        delete env.WAYLAND_DISPLAY;
        delete env.MIVO_BROWSER_PORT;
        delete env.MIVO_SIM;
        if (port !== undefined) env.MIVO_BROWSER_PORT = String(port);
        if (display !== undefined) env.DISPLAY = display;
        if (machine !== undefined) {
            env.MIVO_SIM = join(tmp, "machine.json");
            writeFileSync(env.MIVO_SIM, JSON.stringify(machine));
        }
        const child = spawn(MIVO!, [], { env, stdio: ["ignore", "ignore", "pipe"] });
        const p = new Program(child, tmp);
        child.stderr!.on("data", (chunk: Buffer) => (p.stderr += chunk.toString()));
        await p.window_url("main");
        return p;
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
        if (this.child.exitCode === null) {
            this.child.kill("SIGTERM");
            await new Promise((ok) => this.child.once("exit", ok));
        }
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
