// The dictation history's actions, the problem report's picture, a sign-in invitation, each kind of
// sign-in failure and a sign-in and a link without a working opener, through the real program (browser shell,
// simulated machine) and the local service stand-in. The program
// reads a dictation journal with kept sound from its data folder; the system browser of the sign-in
// is a small stand-in that follows the sign-in address to the program's loopback callback. The
// program comes back on a port of its own choosing while the usual callback ports are held, as a
// running Mivo that waits for a sign-in holds them (only during the sign-in case, so that a person's
// own Mivo can sign in while the tests run).
import { createServer, type Server } from "node:net";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { MIVO, page_label, PYTHON, Stage } from "./program";
import { have_chromium, keep_screenshot } from "./chromium";
import { TABLES } from "../support/tables";

let stage: Stage | undefined;
let tmp: string;
let service = "";
let address: { origin: string; token: string };
let context: BrowserContext;
/// The kept sound of the journal's dictation.
const SOUND = Buffer.concat([Buffer.from("OggS"), Buffer.alloc(600, 7)]);

/// Listens on 127.0.0.1 at `port`; nothing when the port is taken already.
function hold(port: number): Promise<Server | undefined> {
    return new Promise((done) => {
        const server = createServer();
        server.once("error", () => done(undefined));
        server.listen(port, "127.0.0.1", () => done(server));
    });
}

/// Runs `body` while the usual callback ports are held (one that another program holds already is
/// left to it), and gives them back as soon as it ends.
async function with_callback_ports_held<T>(body: () => Promise<T>): Promise<T> {
    const held = (await Promise.all([53170, 53171, 53172, 53173, 53174].map(hold))).filter((s): s is Server => s !== undefined);
    try {
        return await body();
    } finally {
        await Promise.all(held.map((server) => new Promise((closed) => server.close(closed))));
    }
}

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-history");
    tmp = stage.tmp;
    service = await stage.standin();
    // One dictation of the account u1, long enough ago to be due for sending, with its sound kept.
    const data = join(tmp, "data", "app.mivo.desktop");
    mkdirSync(join(data, "dictations"), { recursive: true });
    writeFileSync(join(data, "dictations", "h-1.ogg"), SOUND);
    writeFileSync(
        join(data, "dictations.jsonl"),
        [
            { id: "h-1", at: "2025-03-07T09:05:03.042Z", audio: "dictations/h-1.ogg", ms: 1250, user: "u1" },
            { id: "h-1", at: "2025-03-07T09:05:04.000Z", said: "meet in sadar", text: "Meet in Sadar.", language: "en", app: "notes", bundle: "notes.exe" },
        ]
            .map((l) => JSON.stringify(l))
            .join("\n") + "\n",
    );
    // The system browser: follows the address it is given, redirects and all, in the background.
    const bin = join(tmp, "bin");
    mkdirSync(bin);
    // While the file "hold-browser" exists the browser waits, as a person who has not yet finished there;
    // while "no-browser" exists the opener fails at once, as on a desktop where none works.
    writeFileSync(
        join(bin, "xdg-open"),
        `#!/bin/sh\n[ -e '${join(tmp, "no-browser")}' ] && exit 3\n(while [ -e '${join(tmp, "hold-browser")}' ]; do sleep 0.1; done; exec ${PYTHON} -c 'import sys,urllib.request; urllib.request.urlopen(sys.argv[1]).read()' "$1" >/dev/null 2>&1 &)\nexit 0\n`,
    );
    chmodSync(join(bin, "xdg-open"), 0o755);
    const program = await stage.program({
        machine: {
            inputs: [{ id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
            outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { tone: 1000, dbfs: -24 } }],
            defaultInput: "mic-1",
            defaultOutput: "spk-1",
        },
        bin,
        home: tmp,
        env: { MIVO_CALLBACK_PORTS: "0" },
    });
    address = await program.address();
    context = await stage.chromium({ width: 560, height: 760 });
}, 60_000);

afterAll(() => stage?.end());

async function open_main(signed = true, lang = "en"): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript(
        ([base, session, language]) => {
            if (session) localStorage.setItem("mivo.session", session);
            else localStorage.removeItem("mivo.session");
            localStorage.setItem("lang", language!);
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service, signed ? JSON.stringify({ token: "history-token", user: { id: "u1", name: "Tester" } }) : "", lang],
    );
    await page.goto(`${address.origin}/index.html?window=main#token=${address.token}`);
    return page;
}

type Logged = { method: string; path: string; body?: Record<string, unknown> | null; shot?: { name: string; type: string; bytes: number; stored: string } };
const get = async <T,>(path: string): Promise<T> => (await fetch(`${service}${path}`)).json() as Promise<T>;
const post = (path: string, body: unknown) => fetch(`${service}${path}`, { method: "POST", body: JSON.stringify(body) });

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("history actions, the report's picture and a sign-in invitation", () => {
    it("a dictation of the journal is transcribed again after its kept sound reached the service, corrected and reported", async () => {
        await post("/_standin/config", { againHeard: "meet in Zadar" });
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "history-actions"));
        await page.click('nav [data-screen="dictation"]');
        const row = 'li[data-id="h-1"]';
        await page.waitForSelector(row, { timeout: 15_000 });
        expect(await page.textContent(`${row} .text`)).toBe("Meet in Sadar.");

        await page.click(`${row} [data-act="again"]`);
        await page.waitForSelector(`${row} [data-again="h-1"]`, { timeout: 20_000 });
        expect(await page.textContent(`${row} [data-again="h-1"] .text`)).toBe("meet in Zadar");
        // The sound went up with the history upload before the service was asked, byte for byte.
        const log = await get<Logged[]>("/_standin/log");
        const put = log.findIndex((r) => r.method === "PUT" && r.path === "/v1/dictations/h-1");
        const again = log.findIndex((r) => r.method === "POST" && r.path === "/v1/dictations/h-1/again");
        expect(put).toBeGreaterThanOrEqual(0);
        expect(again).toBeGreaterThan(put);
        expect(log[put]!.body).toMatchObject({ heard: "meet in sadar", pasted: "Meet in Sadar.", language: "en", audio: SOUND.length, surface: "windows" });
        expect(readFileSync(join(tmp, "service", "dictations", "h-1.ogg")).equals(SOUND)).toBe(true);

        await page.click(`${row} [data-act="correct"]`);
        await page.selectOption(`${row} select[data-field="heard"]`, "Sadar");
        await page.fill(`${row} input[data-field="written"]`, "Zadar");
        await page.click(`${row} [data-act="correct-save"]`);
        await page.waitForSelector(`${row} [data-outcome="ok"]`, { timeout: 10_000 });
        expect(await page.textContent(`${row} [data-outcome="ok"]`)).toBe("Mivo will write “Zadar” where it hears “Sadar”.");
        expect((await get<{ words: unknown[] }>("/_standin/dictations")).words).toEqual([{ heard: "Sadar", written: "Zadar", learned: false }]);

        await page.click(`${row} [data-act="report-dictation"]`);
        await page.waitForSelector('.problem [data-dictation="h-1"]');
        await page.fill("textarea.problem-note", "The town is wrong.");
        await page.waitForSelector('.problem [data-shot="ready"]', { timeout: 10_000 });
        await page.click(".problem input.problem-shot"); // without the picture
        await page.click('[data-act="problem-send"]');
        await page.waitForSelector('[data-note="report-sent"]', { timeout: 10_000 });
        const sent = (await get<Logged[]>("/_standin/log")).filter((r) => r.method === "POST" && r.path === "/v1/feedback").at(-1)!;
        expect(sent.shot).toBeUndefined();
        expect(sent.body).toMatchObject({ note: "The town is wrong.", screen: "dictation", surface: "windows" });
        expect(sent.body!.crumbs as string[]).toEqual(expect.arrayContaining(["dictation h-1", "dictation written: Meet in Sadar.", "dictation heard: meet in sadar", "dictation heard again: meet in Zadar"]));
        await page.close();
    }, 60_000);

    it("a problem report carries the picture of the screen it was opened on, as shot.jpg beside the report", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "report-shot"));
        await page.click('nav [data-screen="account"]');
        await page.waitForSelector("section.screen-account h1");
        await page.click('[data-act="problem"]');
        await page.waitForSelector('.problem [data-shot="ready"] input:checked', { timeout: 10_000 });
        await page.waitForSelector(".problem img.shot-preview");
        await page.fill("textarea.problem-note", "Nothing happens.");
        await page.click('[data-act="problem-send"]');
        // A report that went is done: its dialog closes and the screen says it was sent.
        await page.waitForSelector('[data-note="report-sent"]', { timeout: 10_000 });
        expect(await page.textContent('[data-note="report-sent"] .text')).toBe("Thank you — the report was sent.");
        expect(await page.$(".problem")).toBeNull();
        const log = await get<Logged[]>("/_standin/log");
        const sent = log.filter((r) => r.method === "POST" && r.path === "/v1/feedback").at(-1)!;
        expect(sent.body).toMatchObject({ note: "Nothing happens.", screen: "account", build: await page_label(page), surface: "windows" });
        expect(sent.shot).toMatchObject({ name: "shot.jpg", type: "image/jpeg" });
        const reports = readFileSync(join(tmp, "service", sent.shot!.stored));
        expect(reports.length).toBe(sent.shot!.bytes);
        expect([...reports.subarray(0, 2)]).toEqual([0xff, 0xd8]);
        // The picture is the screen, not an empty canvas: decoded, it holds more than one colour.
        const colours = await page.evaluate(async (b64) => {
            const img = new Image();
            img.src = `data:image/jpeg;base64,${b64}`;
            await img.decode();
            const c = document.createElement("canvas");
            c.width = img.width;
            c.height = img.height;
            const g = c.getContext("2d")!;
            g.drawImage(img, 0, 0);
            const d = g.getImageData(0, 0, c.width, c.height).data;
            const seen = new Set<number>();
            for (let i = 0; i < d.length; i += 4 * 97) seen.add(((d[i]! >> 5) << 6) | ((d[i + 1]! >> 5) << 3) | (d[i + 2]! >> 5));
            return { width: img.width, kinds: seen.size };
        }, reports.toString("base64"));
        expect(colours.width).toBeGreaterThan(100);
        expect(colours.kinds).toBeGreaterThan(1);
        await page.close();
    }, 40_000);

    it("a sign-in that brings an invitation is joined with the e-mailed code, then the sign-in goes through", async () =>
        with_callback_ports_held(async () => {
            await post("/_standin/config", { signInReturn: { error: "join_required", error_description: "join your team first", extra: "join=inv-7&join_to=Acme&join_door=google" }, user: { id: "u1", name: "Tester" } });
            // In Greek the service's refusal of a wrong code (its words are English) reads in Greek.
            const greek = await open_main(false, "el");
            onTestFailed(() => keep_screenshot(greek, "join-el"));
            await greek.click('[data-provider="google"]');
            await greek.click('[data-act="join-send"]', { timeout: 20_000 });
            await greek.fill(".join input.join-code", "000000");
            await greek.click('[data-act="join"]');
            await greek.waitForSelector('[data-join-error="bad_code"]');
            expect(await greek.textContent('[data-join-error="bad_code"]')).toBe(`${TABLES.el.joinNotMade} ${TABLES.el.joinBadCode}`);
            expect(await greek.textContent(".screen-signin")).not.toContain("That code is not right");
            await greek.close();
            await post("/_standin/reset", {});
            const page = await open_main(false);
            onTestFailed(() => keep_screenshot(page, "join"));
            await page.click('[data-provider="google"]');
            await page.waitForSelector(".join h2", { timeout: 20_000 });
            expect(await page.textContent(".join h2")).toBe("You are invited to join Acme");
            expect(await page.textContent("p.error")).toBe("Your team asks you to join it before you sign in. Open the invitation you received, or ask for one.");
            await page.click('[data-act="join-send"]');
            await page.waitForSelector(".join input.join-code");
            await page.fill(".join input.join-code", "000000");
            await page.click('[data-act="join"]');
            await page.waitForSelector('[data-join-error="bad_code"]');
            expect(await page.textContent('[data-join-error="bad_code"]')).toBe("You have not joined. That code is not right. Check the e-mail and type the code again.");
            await page.fill(".join input.join-code", "123456");
            await page.click('[data-act="join"]');
            await page.waitForSelector('.join[data-join="joined"]');
            // Joined: the invitation and the sign-in's "join first" are done, and neither shows.
            expect(await page.textContent(".join h2")).toBe("You joined Acme");
            expect(await page.textContent(".join p.ok")).toBe("Sign in again to go on.");
            expect(await page.$(".signin-error")).toBeNull();
            expect(await page.$("[data-join-error]")).toBeNull();
            const log = await get<Logged[]>("/_standin/log");
            const joins = log.filter((r) => r.path.startsWith("/v1/auth/join"));
            expect(joins.map((r) => [r.path, r.body])).toEqual([
                ["/v1/auth/join/send", { join: "inv-7", to: "Acme", door: "google" }],
                ["/v1/auth/join", { join: "inv-7", to: "Acme", door: "google", code: "000000" }],
                ["/v1/auth/join", { join: "inv-7", to: "Acme", door: "google", code: "123456" }],
            ]);
            await post("/_standin/config", { signInReturn: {} });
            await page.click('[data-provider="google"]');
            await page.waitForSelector("nav.tabs [data-screen=\"uploads\"]", { timeout: 20_000 });
            expect(await page.evaluate(() => JSON.parse(localStorage.getItem("mivo.session") ?? "null")?.user?.id)).toBe("u1");
            expect(await page.$('[data-note="adopted"]')).toBeNull();
            await page.close();
        }), 60_000);

    it("each kind of sign-in failure reads as the page's sentence that gives its reason, in English and German", async () => {
        // What the browser brings back, or how the service answers the program's requests after it,
        // and the page's sentence for it in each language.
        const kinds: { kind: string; config?: Record<string, unknown>; faults?: Record<string, unknown>[]; en: string; de: string }[] = [
            {
                kind: "an OAuth error the person cannot mend",
                config: { signInReturn: { error: "unauthorized_client" } },
                en: "The sign-in service refused Mivo's request. Update Mivo, or report the problem.",
                de: "Der Anmeldedienst hat die Anfrage von Mivo abgelehnt. Aktualisieren Sie Mivo oder melden Sie das Problem.",
            },
            {
                kind: "the token request answered 503 in plain text",
                faults: [{ path: "^/oauth/token", status: 503, body: "Service Unavailable" }],
                en: "Mivo's service could not finish the sign-in. Try again in a few minutes.",
                de: "Der Mivo-Dienst konnte die Anmeldung nicht abschließen. Versuchen Sie es in einigen Minuten erneut.",
            },
            {
                kind: "the token request answered 502 with nothing",
                faults: [{ path: "^/oauth/token", status: 502, body: "" }],
                en: "Mivo's service could not finish the sign-in. Try again in a few minutes.",
                de: "Der Mivo-Dienst konnte die Anmeldung nicht abschließen. Versuchen Sie es in einigen Minuten erneut.",
            },
            {
                kind: "the account refused with the new sign-in",
                faults: [{ path: "^/v1/me", status: 401, body: "" }],
                en: "You signed in, but Mivo's service did not accept the new sign-in. Sign in again.",
                de: "Sie haben sich angemeldet, aber der Mivo-Dienst hat die neue Anmeldung nicht angenommen. Melden Sie sich erneut an.",
            },
        ];
        try {
            for (const lang of ["en", "de"] as const) {
                const page = await open_main(false, lang);
                onTestFailed(() => keep_screenshot(page, `sign-in-failures-${lang}`));
                for (const k of kinds) {
                    await post("/_standin/config", { signInReturn: {}, ...k.config });
                    await post("/_standin/faults", k.faults ?? []);
                    const want = k[lang];
                    await page.click('[data-provider="google"]');
                    // The sentence of the kind before stands until this press's outcome replaces it.
                    await page.waitForFunction((w) => document.querySelector(".signin-error")?.textContent === w, want, { timeout: 20_000 }).catch(() => undefined);
                    expect(await page.textContent(".signin-error"), `${lang}: ${k.kind}`).toBe(want);
                    expect(await page.$(".signin-waiting")).toBeNull();
                }
                await page.close();
            }
        } finally {
            await post("/_standin/config", { signInReturn: {} });
            await post("/_standin/faults", []);
        }
    }, 60_000);

    it("with no opener that works, the page's link opens the sign-in in the browser itself, and the sign-in lands", async () => {
        await post("/_standin/config", { signInReturn: {}, user: { id: "u1", name: "Tester" } });
        const none = join(tmp, "no-browser");
        writeFileSync(none, "");
        const page = await open_main(false);
        onTestFailed(() => keep_screenshot(page, "sign-in-no-opener"));
        try {
            await page.click('[data-provider="google"]');
            const link = await page.waitForSelector(".signin-link a", { timeout: 15_000 });
            expect(await link.getAttribute("href")).toMatch(new RegExp(`^${service}/oauth/authorize\\?client_id=mivo-desktop&`));
            // The wait goes on beside the link.
            expect(await page.getAttribute(".signin-waiting", "data-waiting")).toBe("google");
            const opened = context.waitForEvent("page", { timeout: 10_000 });
            await link.click();
            const tab = await opened;
            // The browser follows the sign-in page back to the program, which finishes the sign-in.
            await page.waitForSelector('nav.tabs [data-screen="uploads"]', { timeout: 20_000 });
            expect(await page.evaluate(() => JSON.parse(localStorage.getItem("mivo.session") ?? "null")?.user?.id)).toBe("u1");
            await tab.close();
        } finally {
            rmSync(none, { force: true });
        }
        await page.close();
    }, 40_000);

    it("with no opener that works, linking a way to sign in shows the page's address on the account screen, and the link lands once it is opened", async () => {
        await post("/_standin/config", { linkReturn: { extra: "linked=1" } });
        const none = join(tmp, "no-browser");
        writeFileSync(none, "");
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "link-no-opener"));
        try {
            await page.click('nav [data-screen="account"]');
            await page.click('[data-act="link"][data-provider="google"]');
            const link = await page.waitForSelector(".account-link a", { timeout: 15_000 });
            expect(await link.getAttribute("href")).toMatch(new RegExp(`^${service}/oauth/provider\\?redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A`));
            expect(await page.textContent(".account-link p")).toBe("Mivo could not open a browser for this. Open the page in a browser, or copy its address into one: Mivo keeps waiting.");
            // The wait goes on beside the link.
            expect(await page.textContent('[data-key="sign-ins"] .progress')).toBe("Waiting for the sign-in in the browser…");
            const opened = context.waitForEvent("page", { timeout: 10_000 });
            await link.click();
            const tab = await opened;
            // The browser follows the provider's page back to the program, which finishes the link.
            await page.waitForSelector('[data-key="sign-ins"] p.ok', { timeout: 20_000 });
            expect(await page.textContent('[data-key="sign-ins"] p.ok')).toBe("The Google sign-in is linked.");
            expect(await page.$(".account-link")).toBeNull();
            await tab.close();
        } finally {
            rmSync(none, { force: true });
            await post("/_standin/config", { linkReturn: {} });
        }
        await page.close();
    }, 40_000);

    it("with no opener that works, connecting a calendar shows the wait and the page's address under the calendars, and the calendar is connected and listed once the page is opened", async () => {
        await post("/_standin/config", { linkReturn: {} });
        await post("/_standin/reset", {});
        const none = join(tmp, "no-browser");
        writeFileSync(none, "");
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "calendar-no-opener"));
        try {
            await page.click('nav [data-screen="account"]');
            await page.waitForSelector('[data-key="calendars"] p.dim');
            expect(await page.textContent('[data-key="calendars"] p.dim')).toBe("No calendar is connected.");
            await page.click('[data-act="calendar"][data-provider="google"]');
            // Where the person pressed, not under the sign-ins further down.
            const link = await page.waitForSelector('[data-key="calendars"] .account-link a', { timeout: 15_000 });
            expect(await page.textContent('[data-key="calendars"] .progress')).toBe("Waiting for the calendar in the browser…");
            expect(await page.$('[data-key="sign-ins"] .progress, [data-key="sign-ins"] .account-link')).toBeNull();
            // A calendar's connection carries no state of its own; its provider goes with it.
            const href = new URL((await link.getAttribute("href"))!);
            expect(href.origin + href.pathname).toBe(`${service}/oauth/provider`);
            expect(href.searchParams.get("door")).toBe("calendars");
            expect(href.searchParams.get("provider")).toBe("google");
            expect(href.searchParams.has("state")).toBe(false);
            const opened = context.waitForEvent("page", { timeout: 10_000 });
            await link.click();
            const tab = await opened;
            // The browser comes back with the calendar's claim code; the page claims it and lists the calendar.
            await page.waitForSelector('[data-key="calendars"] p.ok', { timeout: 20_000 });
            expect(await page.textContent('[data-key="calendars"] p.ok')).toBe("standin@example.com is connected.");
            await page.waitForSelector('[data-key="calendars"] li[data-calendar]');
            expect(await page.textContent('[data-key="calendars"] li[data-calendar] .name')).toBe("Google · standin@example.com");
            expect(await page.textContent('[data-key="calendars"]')).not.toContain("No calendar is connected.");
            expect(await page.$('[data-key="calendars"] .account-link')).toBeNull();
            await tab.close();
            // Every request the pages made was answered by a route of the stand-in's.
            const log = await get<(Logged & { status?: number })[]>("/_standin/log");
            expect(log.filter((r) => r.status === 404).map((r) => `${r.method} ${r.path}`)).toEqual([]);
            expect(log.some((r) => r.method === "POST" && r.path === "/v1/calendars/claim" && r.status === 200)).toBe(true);
        } finally {
            rmSync(none, { force: true });
        }
        await page.close();
    }, 40_000);

    it("a sign-in shows which provider waits in the browser, and a press on another provider takes over", async () => {
        await post("/_standin/config", { signInReturn: {}, user: { id: "u1", name: "Tester" } });
        const hold = join(tmp, "hold-browser");
        writeFileSync(hold, "");
        const page = await open_main(false);
        onTestFailed(() => keep_screenshot(page, "sign-in-waiting"));
        try {
            await page.click('[data-provider="google"]');
            await page.waitForSelector('.signin-waiting[data-waiting="google"]', { timeout: 10_000 });
            expect(await page.textContent(".signin-waiting .lead")).toBe("Finish signing in with Google in your browser.");
            expect(await page.getAttribute('[data-provider="google"]', "aria-busy")).toBe("true");
            await page.click('[data-provider="microsoft"]');
            await page.waitForSelector('.signin-waiting[data-waiting="microsoft"]', { timeout: 10_000 });
            // The superseded sign-in's answer changes nothing on the screen.
            await page.waitForTimeout(500);
            expect(await page.getAttribute(".signin-waiting", "data-waiting")).toBe("microsoft");
            expect(await page.$(".signin-error")).toBeNull();
        } finally {
            rmSync(hold, { force: true });
        }
        await page.waitForSelector('nav.tabs [data-screen="uploads"]', { timeout: 20_000 });
        expect(await page.evaluate(() => JSON.parse(localStorage.getItem("mivo.session") ?? "null")?.user?.id)).toBe("u1");
        await page.close();
    }, 40_000);
});
