// The simulated machine the dictation tests run on, and a signed-in page that keeps what it showed.
import type { BrowserContext, Page } from "playwright-core";

/// Ctrl + Win held for a second, `count` times, the first 4 s in and then every `every` seconds.
export function trigger_presses(count: number, every: number): Record<string, unknown>[] {
    return Array.from({ length: count }, (_, i) => 4 + every * i).flatMap((at) => [
        { at, key: "ctrl-left", down: true },
        { at, key: "win-left", down: true },
        { at: at + 1, key: "win-left", down: false },
        { at: at + 1, key: "ctrl-left", down: false },
    ]);
}

/// A desk microphone that plays a tone, silent speakers, and these timed events.
export function dictation_machine(events: Record<string, unknown>[]): Record<string, unknown> {
    return {
        inputs: [{ id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
        outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { silence: true } }],
        defaultInput: "mic-1",
        defaultOutput: "spk-1",
        events,
    };
}

/// A page at `url`, signed in with `token` against the service at `service`; `window.said` keeps
/// every text that `selector` showed, in order.
export async function open_watching(context: BrowserContext, url: string, service: string, token: string, selector: string): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript(
        ([base, tok, sel]) => {
            localStorage.setItem("mivo.session", JSON.stringify({ token: tok, user: { id: "u1", name: "Tester" } }));
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
            const w = window as unknown as { said: string[] };
            w.said = [];
            new MutationObserver(() => {
                for (const e of document.querySelectorAll<HTMLElement>(sel!)) {
                    const text = e.innerText.trim();
                    if (text && w.said.at(-1) !== text) w.said.push(text);
                }
            }).observe(document, { childList: true, subtree: true, characterData: true });
        },
        [service, token, selector] as const,
    );
    await page.goto(url);
    return page;
}
