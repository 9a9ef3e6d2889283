// The built pages: tagged asset names, relative-free references, and each page's JavaScript budget.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { UI_LANGUAGES } from "../../src/core/strings";
import { TABLES } from "../support/tables";
import { DIST } from "./chromium";

const PAGES = ["index.html", "pill.html", "card.html", "helper.html"];
const OTHERS = UI_LANGUAGES.filter((l) => l !== "en");

describe.skipIf(!existsSync(join(DIST, "pill.html")))("built pages", () => {
    it("names every asset stem-TAG.ext with an 8-character tag of letters, digits, _ and -", () => {
        const files = readdirSync(join(DIST, "assets"));
        expect(files.length).toBeGreaterThan(0);
        for (const f of files) expect(f).toMatch(/^[a-z][a-z0-9-]*-[A-Za-z0-9_-]{8}\.(js|css|webp|svg)$/);
        expect(readdirSync(DIST).sort()).toEqual(["assets", ...PAGES].sort());
    });

    it.each(PAGES)("%s refers only to existing tagged assets, has no inline script, and keeps its JavaScript under 150 KB gzip", (page) => {
        const html = readFileSync(join(DIST, page), "utf8");
        expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
        expect(html).toContain("<title>Mivo</title>");
        const refs = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]!);
        expect(refs.some((r) => r.endsWith(".css"))).toBe(true);
        let gz = 0;
        for (const r of refs) {
            const bytes = readFileSync(join(DIST, r));
            if (r.endsWith(".js")) gz += gzipSync(bytes).length;
        }
        expect(gz).toBeGreaterThan(0);
        expect(gz).toBeLessThan(150 * 1024);
    });

    it("gives each language but English a chunk of its own, which no page loads at start and which holds its texts", () => {
        const files = readdirSync(join(DIST, "assets"));
        const chunks = files.filter((f) => f.startsWith("lang-"));
        expect(chunks.map((f) => f.replace(/-[A-Za-z0-9_-]{8}\.js$/, "")).sort()).toEqual(OTHERS.map((l) => `lang-${l}`).sort());
        for (const lang of OTHERS) {
            const chunk = chunks.find((f) => f.replace(/-[A-Za-z0-9_-]{8}\.js$/, "") === `lang-${lang}`)!;
            expect(readFileSync(join(DIST, "assets", chunk), "utf8"), lang).toContain(TABLES[lang].noTextField);
        }
        for (const page of PAGES) expect(readFileSync(join(DIST, page), "utf8"), page).not.toMatch(/\/assets\/lang-/);
    });

    it.each(PAGES)("%s carries no other language's texts in the scripts it loads at start", (page) => {
        const html = readFileSync(join(DIST, page), "utf8");
        const scripts = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.js)"/g)].map((m) => readFileSync(join(DIST, m[1]!), "utf8"));
        expect(scripts.length).toBeGreaterThan(0);
        const all = scripts.join("\n");
        expect(all).toContain(TABLES.en.noTextField);
        for (const lang of OTHERS) {
            for (const key of ["noTextField", "deaf", "relaunchFailed"] as const) expect(all.includes(TABLES[lang][key]), `${page} holds ${lang}.${key}`).toBe(false);
        }
    });
});
