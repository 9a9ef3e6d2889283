// The report-a-problem request and the picture of the screen that goes with it. The picture is the
// page's own drawing of what the window showed when the dialog opened: the screen's elements with
// the page's style sheets, drawn through an SVG image onto a canvas and kept as a JPEG.

export interface ProblemReport {
    note: string;
    screen: string;
    recordingId: string | null;
    build: string;
    surface: string;
    crumbs: string[];
}

/// The body of POST /v1/feedback: the report as JSON, or, with a picture, form data holding the
/// report as "report" and the picture as "shot" (named "shot.jpg").
export function feedback_body(report: ProblemReport, shot: Blob | null): ProblemReport | FormData {
    if (!shot) return report;
    const form = new FormData();
    form.append("report", JSON.stringify(report));
    form.append("shot", shot, "shot.jpg");
    return form;
}

function style_text(doc: Document): string {
    const out: string[] = [];
    for (const sheet of [...doc.styleSheets]) {
        try {
            for (const rule of [...sheet.cssRules]) out.push(rule.cssText);
        } catch {
            // A sheet of another origin cannot be read; the picture goes without it.
        }
    }
    return out.join("\n");
}

/// Copies what the person typed or chose into the copy's attributes (the markup holds only the
/// values the page was built with).
function carry_values(from: Element, to: Element): void {
    const a = from.querySelectorAll("input, textarea, select");
    const b = to.querySelectorAll("input, textarea, select");
    a.forEach((src, i) => {
        const dst = b[i];
        if (!dst) return;
        if (src instanceof HTMLTextAreaElement) dst.textContent = src.value;
        else if (src instanceof HTMLInputElement) {
            if (src.type === "checkbox" || src.type === "radio") {
                if (src.checked) dst.setAttribute("checked", "");
                else dst.removeAttribute("checked");
            } else dst.setAttribute("value", src.value);
        } else if (src instanceof HTMLSelectElement) {
            const options = dst.querySelectorAll("option");
            options.forEach((o, j) => (j === src.selectedIndex ? o.setAttribute("selected", "") : o.removeAttribute("selected")));
        }
    });
}

/// The SVG image of the element as the window shows it now. Built at once, so a dialog drawn
/// afterwards is not in it.
export function shot_svg(root: HTMLElement): { svg: string; width: number; height: number; background: string } {
    const doc = root.ownerDocument;
    const view = doc.defaultView!;
    const width = Math.max(1, Math.ceil(doc.documentElement.clientWidth || view.innerWidth || 1));
    const height = Math.max(1, Math.ceil(doc.documentElement.clientHeight || view.innerHeight || 1));
    const body = view.getComputedStyle(doc.body);
    const copy = root.cloneNode(true) as HTMLElement;
    carry_values(root, copy);
    copy.querySelectorAll("script").forEach((s) => s.remove());
    const frame = doc.createElementNS("http://www.w3.org/1999/xhtml", "div");
    const look = ["font-family", "font-size", "line-height", "color", "background-color"].map((k) => `${k}:${body.getPropertyValue(k)}`).join(";");
    frame.setAttribute("style", `${look};width:${width}px;height:${height}px;overflow:hidden;margin:0;padding:${body.getPropertyValue("padding")}`);
    const inner = doc.createElementNS("http://www.w3.org/1999/xhtml", "div");
    inner.setAttribute("style", `transform:translate(${-view.scrollX}px,${-view.scrollY}px)`);
    const style = doc.createElementNS("http://www.w3.org/1999/xhtml", "style");
    style.textContent = style_text(doc);
    inner.append(copy);
    frame.append(style, inner);
    const xhtml = new XMLSerializer().serializeToString(frame);
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}"><foreignObject x="0" y="0" width="${width}" height="${height}">${xhtml}</foreignObject></svg>`;
    return { svg, width, height, background: body.getPropertyValue("background-color") || "#fff" };
}

/// Takes the picture of the element: the SVG is made at once, then drawn and kept as a JPEG.
export function take_shot(root: HTMLElement, quality = 0.8): Promise<Blob> {
    let made: ReturnType<typeof shot_svg>;
    try {
        made = shot_svg(root);
    } catch (e) {
        return Promise.reject(e);
    }
    return (async () => {
        const doc = root.ownerDocument;
        const img = new Image();
        img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(made.svg)}`;
        await img.decode();
        const scale = Math.min(2, doc.defaultView?.devicePixelRatio || 1);
        const canvas = doc.createElement("canvas");
        canvas.width = Math.round(made.width * scale);
        canvas.height = Math.round(made.height * scale);
        const g = canvas.getContext("2d");
        if (!g) throw new Error("no canvas to draw the picture on");
        g.fillStyle = made.background && made.background !== "rgba(0, 0, 0, 0)" ? made.background : "#fff";
        g.fillRect(0, 0, canvas.width, canvas.height);
        g.drawImage(img, 0, 0, canvas.width, canvas.height);
        return await new Promise<Blob>((ok, fail) => canvas.toBlob((b) => (b ? ok(b) : fail(new Error("the picture could not be encoded"))), "image/jpeg", quality));
    })();
}
