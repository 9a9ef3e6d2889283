import { describe, expect, it } from "vitest";
import { in_web_view, install_opener_hook, link_to_open, OPEN_FAILED, type ClickFacts, type OpenFailed } from "../../src/core/opener_hook";

const click = (over: Partial<ClickFacts> = {}): ClickFacts => ({ button: 0, altKey: false, metaKey: false, ctrlKey: false, shiftKey: false, defaultPrevented: false, ...over });

describe("opener page hook", () => {
    it.each<[string, Partial<ClickFacts>, string, string, string | null]>([
        ["new-window https link", {}, "https://mivo.example/a?b=1", "_blank", "https://mivo.example/a?b=1"],
        ["ctrl-click http link", { ctrlKey: true }, "http://x.example/", "", "http://x.example/"],
        ["shift-click mailto", { shiftKey: true }, "mailto:a@b.example", "", "mailto:a@b.example"],
        ["new-window tel", {}, "tel:+15551234", "_blank", "tel:+15551234"],
        ["plain click stays in the page", {}, "https://x.example/", "", null],
        ["named target stays in the page", {}, "https://x.example/", "frame1", null],
        ["alt held", { altKey: true }, "https://x.example/", "_blank", null],
        ["meta held", { metaKey: true, ctrlKey: true }, "https://x.example/", "", null],
        ["middle button", { button: 1 }, "https://x.example/", "_blank", null],
        ["already handled by the page", { defaultPrevented: true }, "https://x.example/", "_blank", null],
        ["file address", {}, "file:///etc/passwd", "_blank", null],
        ["javascript address", { ctrlKey: true }, "javascript:alert(1)", "", null],
        ["unparsable address", {}, "not a url", "_blank", null],
    ])("%s", (_what, facts, href, target, out) => {
        expect(link_to_open(click(facts), { href, target })).toBe(out);
    });

    it("prevents the page's navigation and hands the address over, from a click inside the link", () => {
        const opened: string[] = [];
        install_opener_hook(document, async (u) => void opened.push(u));
        document.body.innerHTML = '<a href="https://mivo.example/help" target="_blank"><span id="inner">help</span></a><a id="local" href="#x">x</a>';
        const e = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
        document.getElementById("inner")!.dispatchEvent(e);
        const local = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
        document.getElementById("local")!.dispatchEvent(local);
        expect(e.defaultPrevented).toBe(true);
        expect(local.defaultPrevented).toBe(false);
        expect(opened).toEqual(["https://mivo.example/help"]);
        document.body.replaceChildren();
    });

    it("tells the link, or the document once the link is gone, that the opener failed", async () => {
        const doc = document.implementation.createHTMLDocument("page");
        let fail: (why: Error) => void = () => undefined;
        install_opener_hook(doc, () => new Promise((_ok, no) => (fail = no)));
        doc.body.innerHTML = '<div id="box"><a id="open" href="https://mivo.example/sign-in?state=x" target="_blank">open</a></div>';
        const heard: [string, OpenFailed][] = [];
        doc.addEventListener(OPEN_FAILED, (e) => heard.push([e.target === doc ? "document" : (e.target as Element).id, (e as CustomEvent<OpenFailed>).detail]));
        const press = () => doc.getElementById("open")!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
        press();
        const why = new Error("xdg-open could not open the link (status 4)");
        fail(why);
        await Promise.resolve();
        await Promise.resolve();
        expect(heard).toEqual([["open", { url: "https://mivo.example/sign-in?state=x", reason: why }]]);
        press();
        doc.getElementById("box")!.replaceChildren();
        fail(why);
        await Promise.resolve();
        await Promise.resolve();
        expect(heard.map(([at]) => at)).toEqual(["open", "document"]);
    });

    // Only the program's web view needs the hook: a page of the browser shell is in the person's
    // browser, which opens a new-window link itself (also where no opener works on the desktop).
    it.each<[string, Parameters<typeof in_web_view>[0], boolean]>([
        ["the web view's message handler", { webkit: { messageHandlers: { mivo: { postMessage: () => undefined } } } }, true],
        ["a browser", {}, false],
        ["another handler only", { webkit: { messageHandlers: { other: { postMessage: () => undefined } } } }, false],
        ["a handler without postMessage", { webkit: { messageHandlers: { mivo: {} } } }, false],
    ])("%s", (_what, host, yes) => {
        expect(in_web_view(host)).toBe(yes);
    });
});
