// Debian's Chromium driven by playwright-core (never a downloaded browser), and a static server for
// the built pages (dist/ in the build folder's pages, ../support/pages.ts).
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { PAGES } from "../support/pages";

export const CHROMIUM = process.env.MIVO_CHROMIUM ?? "/usr/bin/chromium";
export const DIST = join(PAGES, "dist");
export const ARTEFACTS = resolve(import.meta.dirname, "../../test-artefacts");

/// Our web views present the Windows surface.
export const WINDOWS_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";

export function have_chromium(): boolean {
    return existsSync(CHROMIUM);
}

export interface Launched {
    browser: Browser;
    close(): Promise<void>;
}

/// Playwright starts Chromium with a fresh, empty profile folder of its own each time.
/// `scrollbars`: the page's scrollbars take their room as in a window (headless Chromium hides them).
export async function launch(opts: { scrollbars?: boolean } = {}): Promise<Launched> {
    const browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        ...(opts.scrollbars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
        args: [
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
        ],
    });
    return {
        browser,
        close: async () => {
            await browser.close();
        },
    };
}

const TYPES: Record<string, string> = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript",
    ".css": "text/css",
    ".svg": "image/svg+xml",
    ".webp": "image/webp",
};

/// Serves the built pages on 127.0.0.1; answers the port.
export async function serve_dist(): Promise<{ port: number; server: Server }> {
    const server = createServer((req, res) => {
        const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
        const file = join(DIST, path);
        if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
        res.end(readFileSync(file));
    });
    await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
    const address = server.address();
    return { port: typeof address === "object" && address ? address.port : 0, server };
}

/// Saves a screenshot of the page under test-artefacts/ (kept when a test fails).
export async function keep_screenshot(page: Page, name: string): Promise<void> {
    await page.screenshot({ path: join(ARTEFACTS, `${name}.png`), omitBackground: true }).catch(() => undefined);
}

/// For the calling file: Chromium launched once, the built pages served from dist, and one browser
/// context with the Windows user agent; `take` receives the context and the pages' base address.
export function chromium_over_dist(
    viewport: { width: number; height: number },
    take: (context: BrowserContext, base: string) => void,
): void {
    let launched: Launched | undefined;
    let server: Server | undefined;
    let context: BrowserContext | undefined;
    beforeAll(async () => {
        if (!have_chromium()) return;
        launched = await launch();
        const s = await serve_dist();
        server = s.server;
        context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport });
        take(context, `http://127.0.0.1:${s.port}`);
    });
    afterAll(async () => {
        await context?.close();
        await launched?.close();
        server?.close();
    });
}
