// Builds the five global API scripts (src/global/scripts/*.ts) into dist-global/<name>.js, each one
// self-contained script (no imports, no exports) that the shells inject before a page's first script.
// The program compiles them in from there.
import { resolve } from "node:path";
import { build } from "vite";

const here = resolve(import.meta.dirname, "..");
export const NAMES = ["shell", "dialog", "opener", "updater", "window_state"];

for (const [i, name] of NAMES.entries()) {
    await build({
        configFile: false,
        logLevel: "warn",
        root: here,
        build: {
            outDir: resolve(here, "dist-global"),
            emptyOutDir: i === 0,
            target: "es2022",
            minify: true,
            copyPublicDir: false,
            lib: {
                entry: resolve(here, `src/global/scripts/${name}.ts`),
                formats: ["iife"],
                name: `__mivo_${name}`,
                fileName: () => `${name}.js`,
            },
        },
    });
}
