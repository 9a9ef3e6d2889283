// Links that would open a new window go to the system's opener instead of the page: a left click
// without Alt or Meta, on a link that targets a new window or is clicked with Ctrl or Shift held,
// to an http, https, mailto or tel address. Only the program's web view needs this (it opens no
// windows of its own); a page that the browser shell serves is in the person's browser, which opens
// such a link itself, also when the desktop has no opener that works.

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

/// Installs the hook on a document; `open` receives the address.
export function install_opener_hook(doc: Document, open: (url: string) => void): void {
    doc.addEventListener("click", (e) => {
        const anchor = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
        if (!anchor) return;
        const url = link_to_open(e, { href: anchor.href, target: anchor.target });
        if (url === null) return;
        e.preventDefault();
        open(url);
    });
}
