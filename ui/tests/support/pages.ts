// Where the built pages are: the pages folder of a build folder (the build writes nothing under
// ui/). $MIVO_PAGES_DIR names it; else it is the one of the program the page tests use ($MIVO_BIN,
// <build>/app/mivo, beside <build>/pages); else build/pages beside ui/. scripts/build_if_changed.sh
// picks the same folder when `npm test` builds the pages before its tests.
import { dirname, resolve } from "node:path";

const ui = resolve(import.meta.dirname, "../..");

export function pages_dir(env: Record<string, string | undefined> = process.env): string {
    if (env.MIVO_PAGES_DIR) return resolve(env.MIVO_PAGES_DIR);
    if (env.MIVO_BIN) return resolve(dirname(dirname(resolve(env.MIVO_BIN))), "pages");
    return resolve(ui, "../build/pages");
}

export const PAGES = pages_dir();
