// The text of what a command or a request threw: the program's failures come as strings, the page's
// own as errors. It goes into the problem report, or is read for a known failure; never shown as is.
export function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}
