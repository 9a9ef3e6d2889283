// What the service says, made fit to be kept, shown and sent in a problem report, as the program makes
// the service's words fit: never its markup, its terminal escapes or its control characters, and
// never more than a few hundred bytes of them.

/// How many bytes (UTF-8) of the service's words a failure keeps.
export const WORDS_MAX = 300;

// The invisible characters that change how the text around them reads: line and paragraph
// separators, zero-width and joining controls, bidirectional marks, embeddings and isolates.
function is_format_control(cp: number): boolean {
    return cp === 0x061c || cp === 0x180e || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp === 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

function is_control(cp: number): boolean {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || is_format_control(cp);
}

function names_a_tag(c: string): boolean {
    return /^[A-Za-z/!?]$/.test(c);
}

function utf8_bytes(cp: number): number {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

/// The text with every control character (C0, DEL, C1, the line and paragraph separators, the
/// invisible and bidirectional format controls) and every terminal escape sequence made a blank,
/// then every markup tag ("<" and a letter, "/", "!" or "?", up to its ">" or the end) made a blank,
/// and so what a <script> or <style> element holds (up to its end tag, or the end), runs of blanks folded into one and the ends trimmed; a lone surrogate becomes U+FFFD. A result
/// longer than `max_bytes` in UTF-8 is cut at a character's end and given "…".
export function service_words(text: string, max_bytes = WORDS_MAX): string {
    let out = "";
    let out_bytes = 0;
    let blank = false;
    let escape = "none" as "none" | "after_esc" | "csi" | "string" | "string_esc";
    // Changed inside the helpers below, so declared wide.
    let tag = "text" as "text" | "saw_lt" | "in_tag" | "raw";
    const emit = (c: string): void => {
        if (c === " ") {
            blank = true;
            return;
        }
        if (blank && out !== "") {
            out += " ";
            out_bytes += 1;
        }
        blank = false;
        out += c;
        out_bytes += utf8_bytes(c.codePointAt(0)!);
    };
    // The name of the tag being read (lower-case, while `naming`), and inside a script or a style
    // the end tag that closes it with how much of it the last characters were.
    let name = "";
    let naming = false;
    let raw_end = "";
    let matched = 0;
    // What a script or a style holds is code, no words: everything is dropped until "</script" (or
    // "</style"), in any case, followed by a blank, "/" or ">"; that end tag then reads as any tag does.
    const in_raw_text = (c: string): void => {
        if (matched === raw_end.length) {
            if (c === " " || c === "/" || c === ">") {
                tag = "in_tag";
                name = "";
                naming = false;
                if (c === ">") untagged(c);
                return;
            }
            matched = 0;
        }
        if (c.toLowerCase() === raw_end[matched] && /^[A-Za-z</]$/.test(c)) matched += 1;
        else matched = c === "<" ? 1 : 0;
    };
    const untagged = (c: string): void => {
        if (tag === "raw") return in_raw_text(c);
        if (tag === "in_tag") {
            if (c === ">") {
                tag = "text";
                emit(" ");
                if (name === "script" || name === "style") {
                    tag = "raw";
                    raw_end = "</" + name;
                    matched = 0;
                }
                return;
            }
            if (naming && /^[A-Za-z0-9]$/.test(c) && name.length < 8) name += c.toLowerCase();
            else naming = false;
            return;
        }
        if (tag === "saw_lt") {
            if (names_a_tag(c)) {
                tag = "in_tag";
                naming = /^[A-Za-z]$/.test(c);
                name = naming ? c.toLowerCase() : "";
                return;
            }
            tag = "text";
            emit("<");
        }
        if (c === "<") {
            tag = "saw_lt";
            return;
        }
        emit(c);
    };
    for (const raw of text) {
        // Nothing later can change a result that holds more than it may keep.
        if (out_bytes > max_bytes) break;
        const cp0 = raw.codePointAt(0)!;
        const c = cp0 >= 0xd800 && cp0 <= 0xdfff ? "\ufffd" : raw;
        const cp = c.codePointAt(0)!;
        if (escape === "after_esc") {
            if (c === "[") escape = "csi";
            else if (c === "]" || c === "P" || c === "_" || c === "^" || c === "X") escape = "string";
            else escape = "none"; // ESC and one character
            continue;
        }
        if (escape === "csi") {
            if (cp >= 0x20 && cp <= 0x3f) continue;
            escape = "none";
            if (cp >= 0x40 && cp <= 0x7e) continue;
            // cut short: the character counts on its own
        } else if (escape === "string") {
            if (cp === 0x07) escape = "none";
            else if (cp === 0x1b) escape = "string_esc";
            continue;
        } else if (escape === "string_esc") {
            escape = c === "\\" ? "none" : "string";
            continue;
        }
        if (cp === 0x1b) {
            escape = "after_esc";
            untagged(" ");
            continue;
        }
        untagged(is_control(cp) ? " " : c);
    }
    if (tag === "saw_lt") emit("<");
    return cut_with_ellipsis(out, max_bytes);
}

/// The text whole when it has at most `max_bytes` bytes in UTF-8; else its longest beginning that
/// does, cut at a character's end, and "…".
export function cut_with_ellipsis(text: string, max_bytes: number): string {
    let bytes = 0;
    let end = 0;
    for (const c of text) {
        const n = utf8_bytes(c.codePointAt(0)!);
        if (bytes + n > max_bytes) return text.slice(0, end) + "…";
        bytes += n;
        end += c.length;
    }
    return text;
}
