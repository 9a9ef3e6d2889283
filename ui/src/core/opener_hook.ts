// Links that would open a new window go to the system's opener instead of the page: a left click
// without Alt or Meta, on a link that targets a new window or is clicked with Ctrl or Shift held,
// to an http, https, mailto or tel address. Only the program's web view needs this (it opens no
// windows of its own); a page that the browser shell serves is in the person's browser, which opens
// such a link itself, also when the desktop has no opener that works. When the opener fails, the
// link (or the document, once the link is gone) gets OPEN_FAILED, so that the page can say so and
// show the address to copy instead.

export interface ClickFacts {
    button: number;
    altKey: boolean;
    metaKey: boolean;
    ctrlKey: boolean;
    shiftKey: boolean;
    defaultPrevented: boolean;
}

export interface LinkFacts {
    href: string;
    target: string;
}

const SCHEMES = ["http:", "https:", "mailto:", "tel:"];

/// The address to hand to the opener for this click, or null when the page keeps the click.
export function link_to_open(click: ClickFacts, link: LinkFacts): string | null {
    if (click.defaultPrevented || click.button !== 0 || click.altKey || click.metaKey) return null;
    const new_window = link.target === "_blank" || click.ctrlKey || click.shiftKey;
    if (!new_window) return null;
    let url: URL;
    try {
        url = new URL(link.href);
    } catch {
        return null;
    }
    return SCHEMES.includes(url.protocol) ? url.href : null;
}

/// Whether the page runs in the program's web view (its bridge is the web view's message handler)
/// rather than in a browser.
export function in_web_view(host: { webkit?: { messageHandlers?: Record<string, unknown> } }): boolean {
    const handler = host.webkit?.messageHandlers?.mivo as { postMessage?: unknown } | undefined;
    return typeof handler?.postMessage === "function";
}

/// The event a link gets, bubbling, when the opener could not open its address.
export const OPEN_FAILED = "mivo-open-failed";

export interface OpenFailed {
    /// The address as it was handed to the opener.
    url: string;
    /// Why, as the opener said it.
    reason: unknown;
}

/// Installs the hook on a document; `open` receives the address and settles with the opener's
/// answer (a failure raises OPEN_FAILED).
export function install_opener_hook(doc: Document, open: (url: string) => Promise<unknown>): void {
    doc.addEventListener("click", (e) => {
        const anchor = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
        if (!anchor) return;
        const url = link_to_open(e, { href: anchor.href, target: anchor.target });
        if (url === null) return;
        e.preventDefault();
        open(url).catch((reason: unknown) => {
            const at: EventTarget = anchor.isConnected ? anchor : doc;
            at.dispatchEvent(new CustomEvent<OpenFailed>(OPEN_FAILED, { bubbles: true, detail: { url, reason } }));
        });
    });
}
