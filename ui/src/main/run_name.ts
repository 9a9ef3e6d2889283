// The name of the program's run that shows this page: the program tells every page, before its first
// script runs, as window.__MIVO_RUN__ (32 hex digits, new at every start). What a page of an earlier
// run left in the pages' storage is told from what a page of this run holds by it. Null for a page
// shown outside the program.
export const RUN = run_name_of((globalThis as { __MIVO_RUN__?: unknown }).__MIVO_RUN__);

/// The injected name when it has a run name's form, else null.
export function run_name_of(injected: unknown): string | null {
    return typeof injected === "string" && /^[0-9a-f]{16,64}$/.test(injected) ? injected : null;
}
