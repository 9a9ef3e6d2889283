// Copying a text to the clipboard from a press: the clipboard interface where the page may use it,
// else the document's copy command on a selected field (the web view of some desktops has only that).

/// Answers whether the text reached the clipboard.
export async function copy_text(text: string, doc: Document | null): Promise<boolean> {
    try {
        if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) {
            await navigator.clipboard.writeText(text);
            return true;
        }
    } catch {
        // Refused (no secure context, no permission): the copy command may still work.
    }
    if (!doc?.body || typeof doc.execCommand !== "function") return false;
    const before = doc.activeElement as HTMLElement | null;
    const field = doc.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "fixed";
    field.style.opacity = "0";
    doc.body.append(field);
    try {
        field.select();
        return doc.execCommand("copy");
    } catch {
        return false;
    } finally {
        field.remove();
        before?.focus?.();
    }
}
