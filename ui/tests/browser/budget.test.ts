// The built pages: tagged asset names, relative-free references, and each page's JavaScript budget.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { DIST } from "./chromium";

const PAGES = ["index.html", "pill.html", "card.html", "helper.html"];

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
});
