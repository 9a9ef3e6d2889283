// An address that the program could not open in a browser (no opener works, or the browser exits at
// once) while a flow waits for the browser to come back: signing in, linking a way to sign in,
// connecting a calendar or another provider; or the download page of a Mivo too old to go on. The
// page shows it as a link to open and an address to copy, and the flow goes on waiting. When the
// link cannot be opened either, or the copy fails, the whole address shows, selected, to be copied
// by hand.
import { copy_text } from "./copy_text";

export class BrowserAddress {
    /// The address handed for the flow that waits; null while none was (or once the flow is over).
    link: string | null = null;
    /// How copying it went: copied, or failed (the address then shows to be copied by hand).
    copy: "copied" | "failed" | null = null;
    /// Whether the link, pressed, could not be opened either (the address then shows as well).
    open: "failed" | null = null;
    /// Set when the address has just come to show by hand: the screen selects it once, then clears it.
    select_now = false;

    constructor(
        private readonly changed: () => void,
        private readonly doc: () => Document | null,
    ) {}

    /// An address the program handed: only a web address (http or https) is ever shown.
    take(url: unknown): void {
        if (typeof url !== "string" || !/^https?:\/\//i.test(url)) return;
        this.link = url;
        this.copy = null;
        this.open = null;
        this.select_now = false;
        this.changed();
    }

    /// The flow began anew or is over: nothing to show.
    clear(): void {
        this.link = null;
        this.copy = null;
        this.open = null;
        this.select_now = false;
    }

    /// Whether the address shown is `url` (as a link gives it: parsed and written out again).
    shows(url: string): boolean {
        if (this.link === null) return false;
        try {
            return new URL(this.link).href === url;
        } catch {
            return false;
        }
    }

    /// Whether the whole address is shown to be copied by hand.
    get by_hand(): boolean {
        return this.copy === "failed" || this.open === "failed";
    }

    /// The link was pressed and the opener could not open it: the address shows to copy by hand.
    open_failed(): void {
        if (this.link === null) return;
        if (!this.by_hand) this.select_now = true;
        this.open = "failed";
        this.changed();
    }

    /// Copies the address for a browser the person opens by hand.
    async copy_link(): Promise<void> {
        const url = this.link;
        if (!url) return;
        const done = await copy_text(url, this.doc());
        if (this.link !== url) return;
        if (!done && !this.by_hand) this.select_now = true;
        this.copy = done ? "copied" : "failed";
        this.changed();
    }
}
