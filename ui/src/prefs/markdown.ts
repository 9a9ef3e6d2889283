// The small Markdown subset of summaries, read into blocks first and drawn from them.

export type Inline = { t: "text"; text: string } | { t: "bold"; text: string } | { t: "time"; stamp: string; seconds: number };
export type Block = { kind: "heading"; inlines: Inline[] } | { kind: "paragraph"; inlines: Inline[] } | { kind: "list"; items: Inline[][] };

const BULLET = /^[-*•]\s+(.*)$/;
const HEADING = /^#{1,6}\s+(.*)$/;
const BOLD_HEADING = /^\*\*([^*]+)\*\*\s*(?:—\s*)?$/;
const NEW_BLOCK = /^(#{1,6}\s|\*\*|>|\||\d{1,9}[.)]\s|(-{3,}|\*{3,}|_{3,})$)/;
const INLINE = /\*\*([^*]+)\*\*|\[(\d{1,2}:\d{2}(?::\d{2})?)\]/g;

/// Seconds of a time stamp: each ":" part times 60 plus the next.
export function stamp_seconds(stamp: string): number {
    return stamp.split(":").reduce((acc, p) => acc * 60 + Number(p), 0);
}

export function parse_inlines(text: string): Inline[] {
    const out: Inline[] = [];
    let last = 0;
    for (const m of text.matchAll(INLINE)) {
        const at = m.index ?? 0;
        if (at > last) out.push({ t: "text", text: text.slice(last, at) });
        if (m[1] !== undefined) out.push({ t: "bold", text: m[1] });
        else if (m[2] !== undefined) out.push({ t: "time", stamp: m[2], seconds: stamp_seconds(m[2]) });
        last = at + m[0].length;
    }
    if (last < text.length) out.push({ t: "text", text: text.slice(last) });
    return out;
}

export function parse_summary(source: string): Block[] {
    const blocks: Block[] = [];
    let items: string[] | null = null; // the open list's item texts
    const close_list = (): void => {
        if (items) blocks.push({ kind: "list", items: items.map(parse_inlines) });
        items = null;
    };
    for (const raw of source.split(/\r?\n/)) {
        const line = raw.trim();
        if (line === "") {
            close_list();
            continue;
        }
        const bullet = BULLET.exec(line);
        if (bullet) {
            (items ??= []).push(bullet[1] ?? "");
            continue;
        }
        if (items && items.length > 0 && (/^\s/.test(raw) || !NEW_BLOCK.test(line))) {
            items[items.length - 1] += " " + line;
            continue;
        }
        close_list();
        const bold = BOLD_HEADING.exec(line);
        if (bold) {
            blocks.push({ kind: "heading", inlines: [{ t: "text", text: bold[1] ?? "" }] });
            continue;
        }
        const heading = HEADING.exec(line);
        if (heading) blocks.push({ kind: "heading", inlines: parse_inlines(heading[1] ?? "") });
        else blocks.push({ kind: "paragraph", inlines: parse_inlines(line) });
    }
    close_list();
    return blocks;
}

/// Draws the blocks; a time chip is a button that seeks when a seek function is given.
export function render_summary(doc: Document, source: string, listen_from: string, seek?: (seconds: number) => void): DocumentFragment {
    const frag = doc.createDocumentFragment();
    const fill = (el: HTMLElement, inlines: Inline[]): HTMLElement => {
        for (const i of inlines) {
            if (i.t === "text") el.append(i.text);
            else if (i.t === "bold") {
                const b = doc.createElement("strong");
                b.textContent = i.text;
                el.append(b);
            } else {
                const chip = doc.createElement(seek ? "button" : "span");
                chip.className = "time-chip";
                chip.textContent = i.stamp;
                chip.dataset.seconds = String(i.seconds);
                if (seek) {
                    chip.setAttribute("aria-label", `${listen_from} ${i.stamp}`);
                    chip.addEventListener("click", () => seek(i.seconds));
                }
                el.append(chip);
            }
        }
        return el;
    };
    for (const b of parse_summary(source)) {
        if (b.kind === "heading") frag.append(fill(doc.createElement("h3"), b.inlines));
        else if (b.kind === "paragraph") frag.append(fill(doc.createElement("p"), b.inlines));
        else {
            const ul = doc.createElement("ul");
            for (const item of b.items) ul.append(fill(doc.createElement("li"), item));
            frag.append(ul);
        }
    }
    return frag;
}

/// Escapes text so that Markdown shows it as written.
export function escape_markdown(text: string): string {
    let s = text.replace(/\s+/g, " ").replace(/[\\`*_[\]<~|]/g, (c) => "\\" + c);
    if (/^>/.test(s) || /^#{1,6}(\s|$)/.test(s) || /^[-+](\s|$)/.test(s) || /^-{3,}/.test(s)) s = "\\" + s;
    s = s.replace(/^(\d{1,9})([.)])(\s|$)/, "$1\\$2$3");
    return s;
}
