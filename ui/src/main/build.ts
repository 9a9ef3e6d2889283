// This build's label and the product's download page (build-time settings). The label is the
// program's: it tells every page, before its first script runs, as window.__MIVO_BUILD__ (the version
// and the commit it was built from, "0.2.253-b8d4a219"; a build from a tree with changes or without
// a commit carries a label that is no release build's). A page shown outside the program is "dev".
export const BUILD = build_label_of((globalThis as { __MIVO_BUILD__?: unknown }).__MIVO_BUILD__);
export const DOWNLOAD_PAGE = "https://mivo.app/download";

/// The injected label when it has a label's form (a version, "-" and more), else "dev".
export function build_label_of(injected: unknown): string {
    return typeof injected === "string" && /^\d+(\.\d+)*-[0-9A-Za-z][0-9A-Za-z.-]*$/.test(injected) ? injected : "dev";
}
