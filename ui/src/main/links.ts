// Launch links: only recording links are taken; their `name` becomes the meeting title.

/// The product's web address, whose "/record/start" path is also a recording link.
export const WEB_ORIGIN = "https://mivo.app";

const TITLE_MAX = 80;

/// Control and line-separator characters become spaces, white space runs one space, trimmed, cut to
/// 80 characters (a trailing lone surrogate dropped).
export function clean_title(raw: string): string {
    let s = raw.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\u0085]/g, " ");
    s = s.replace(/\s+/g, " ").trim();
    if (s.length > TITLE_MAX) {
        s = s.slice(0, TITLE_MAX);
        const last = s.charCodeAt(s.length - 1);
        if (last >= 0xd800 && last <= 0xdbff) s = s.slice(0, -1);
        s = s.trimEnd();
    }
    return s;
}

export interface RecordLink {
    /// The cleaned title, or null when the link names none.
    name: string | null;
}

/// Reads a launch link: a recording link answers its title; any other link answers null.
export function record_link(text: string, web_origin = WEB_ORIGIN): RecordLink | null {
    let url: URL;
    try {
        url = new URL(text.trim());
    } catch {
        return null;
    }
    let ok = false;
    if (url.protocol === "mivo:") {
        // "mivo://record", "mivo:record", "mivo:///record/"
        const host = url.host.toLowerCase();
        const path = url.pathname.replace(/\/+$/, "").replace(/^\/+/, "");
        ok = (host === "record" && path === "") || (host === "" && path === "record");
    } else if (url.protocol === "https:") {
        let web: URL;
        try {
            web = new URL(web_origin);
        } catch {
            return null;
        }
        ok = url.host === web.host && url.pathname.replace(/\/+$/, "") === "/record/start";
    }
    if (!ok) return null;
    const raw = url.searchParams.get("name");
    const name = raw === null ? null : clean_title(raw);
    return { name: name ? name : null };
}
