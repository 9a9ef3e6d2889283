// An address that the program could not open in a browser (no opener works, or the browser exits at
// once) while a flow waits for the browser to come back: signing in, linking a way to sign in,
// connecting a calendar or another provider. The page shows it as a link to open and an address to
// copy, and the flow goes on waiting.
import { copy_text } from "./copy_text";

export class BrowserAddress {
    /// The address handed for the flow that waits; null while none was (or once the flow is over).
    link: string | null = null;
    /// How copying it went: copied, or failed (the address then shows to be copied by hand).
    copy: "copied" | "failed" | null = null;

    constructor(
        private readonly changed: () => void,
        private readonly doc: () => Document | null,
    ) {}

    /// An address the program handed: only a web address (http or https) is ever shown.
    take(url: unknown): void {
        if (typeof url !== "string" || !/^https?:\/\//i.test(url)) return;
        this.link = url;
        this.copy = null;
        this.changed();
    }

    /// The flow began anew or is over: nothing to show.
    clear(): void {
        this.link = null;
        this.copy = null;
    }

    /// Copies the address for a browser the person opens by hand.
    async copy_link(): Promise<void> {
        const url = this.link;
        if (!url) return;
        const done = await copy_text(url, this.doc());
        if (this.link !== url) return;
        this.copy = done ? "copied" : "failed";
        this.changed();
    }
}
