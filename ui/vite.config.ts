import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const here = import.meta.dirname;

// Which shared chunk a module belongs to: the pages load these beside their own script. Each language's
// table but English is a chunk of its own ("lang-pt-br"), fetched only by a page that speaks it.
function chunk_of(id: string): string | undefined {
    const path = id.replace(/\\/g, "/");
    const table = /\/src\/core\/strings\/([a-z_]+)\.ts$/.exec(path);
    if (table) return `lang-${table[1]!.replace(/_/g, "-")}`;
    if (path.includes("/src/core/") || path.endsWith("/src/bridge.ts")) return "core";
    if (path.includes("/src/prefs/") || path.includes("/node_modules/lucide-static/")) return "prefs";
    if (path.endsWith("/src/distribution.ts")) return "distribution";
    if (path.endsWith("/src/offers.ts")) return "offers";
    return undefined;
}

export default defineConfig({
    base: "/",
    build: {
        outDir: "dist",
        emptyOutDir: true,
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        rollupOptions: {
            input: {
                main: resolve(here, "index.html"),
                pill: resolve(here, "pill.html"),
                card: resolve(here, "card.html"),
                helper: resolve(here, "helper.html"),
            },
            output: {
                entryFileNames: "assets/[name]-[hash:8].js",
                chunkFileNames: "assets/[name]-[hash:8].js",
                assetFileNames: "assets/[name]-[hash:8][extname]",
                manualChunks: chunk_of,
            },
        },
    },
    test: {
        fileParallelism: false,
        projects: [
            {
                extends: true,
                test: { name: "unit", environment: "jsdom", include: ["tests/unit/**/*.test.ts"] },
            },
            {
                extends: true,
                test: {
                    name: "browser",
                    environment: "node",
                    include: ["tests/browser/**/*.test.ts"],
                    testTimeout: 60_000,
                    hookTimeout: 120_000,
                },
            },
        ],
    },
});
