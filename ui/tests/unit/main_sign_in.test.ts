// Signing in as a person sees it: the screen says which sign-in waits in the browser, a press on
// another provider takes over, and every failure the program or the service can give reads as a
// sentence of the page's (a text with markup or an address never shows).
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { sign_in_message } from "../../src/main/sign_in_failure";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

function signed_out(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>) {
    store.removeItem("mivo.session");
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: async () => new Response("{}"), root });
    return { p, transport, root };
}

describe("a sign-in waiting in the browser", () => {
    it("shows which provider waits, lets another provider take over, and shows only the newest outcome", async () => {
        const { p, transport, root } = signed_out({ sign_in: "hold" });
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")).toBeNull();
        void p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting [data-waiting], .signin-waiting")?.getAttribute("data-waiting")).toBe("google");
        expect(root.querySelector(".signin-waiting .lead")?.textContent).toBe("Finish signing in with Google in your browser.");
        expect(root.querySelector('[data-provider="google"]')?.getAttribute("aria-busy")).toBe("true");
        // Every provider stays pressable: Microsoft takes over.
        const microsoft = root.querySelector<HTMLButtonElement>('[data-provider="microsoft"]')!;
        expect(microsoft.disabled).toBe(false);
        microsoft.click();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")?.getAttribute("data-waiting")).toBe("microsoft");
        expect(root.querySelector(".signin-waiting .lead")?.textContent).toBe("Finish signing in with Microsoft in your browser.");
        expect(transport.calls("sign_in").map((c) => c.args!.provider)).toEqual(["google", "microsoft"]);
        // The superseded press's answer changes nothing; the newest one's failure ends the wait.
        transport.answer("sign_in", { err: "canceled|why=superseded" });
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")?.getAttribute("data-waiting")).toBe("microsoft");
        transport.answer("sign_in", { err: "signing in timed out — try again" });
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")).toBeNull();
        expect(root.querySelector(".signin-error")?.textContent).toBe("The sign-in was not finished in the browser in time. Try again.");
        expect(root.querySelector(".signin-error")?.getAttribute("role")).toBe("alert");
    });
});

describe("a sign-in that waits in the program from before the page was built", () => {
    it("is shown with its address and its outcome lands the person, as the page that pressed would have", async () => {
        const { p, transport, root } = signed_out({
            sign_in_waiting: { ok: { provider: "google", address: "http://svc/oauth/authorize?client_id=mivo-desktop&state=s1" } },
            sign_in_join: "hold",
        });
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")?.getAttribute("data-waiting")).toBe("google");
        expect(root.querySelector<HTMLAnchorElement>(".signin-link a")?.href).toBe("http://svc/oauth/authorize?client_id=mivo-desktop&state=s1");
        expect(transport.calls("sign_in")).toEqual([]);
        transport.answer("sign_in_join", { ok: { token: "t-1", user: { id: "u-1" } } });
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")).toBeNull();
        expect(JSON.parse(store.getItem("mivo.session")!).token).toBe("t-1");
        expect(p.screen).toBe("uploads");
    });

    it("ends quietly when it ended before the page could join it, and a failure reads as a press's would", async () => {
        for (const [err, shown] of [
            ["no sign-in is waiting", null],
            ["access_denied|The user denied access", "The sign-in was refused in the browser. Try again or choose another way."],
        ] as const) {
            const { p, root } = signed_out({ sign_in_waiting: { ok: { provider: "microsoft", address: null } }, sign_in_join: { err } });
            await p.start();
            await vi.advanceTimersByTimeAsync(0);
            expect(root.querySelector(".signin-waiting")).toBeNull();
            expect(root.querySelector(".signin-error")?.textContent ?? null).toBe(shown);
            expect(store.getItem("mivo.session")).toBeNull();
        }
    });

    it("nothing waiting: the page asks once and joins nothing", async () => {
        const { p, transport, root } = signed_out({});
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("sign_in_waiting")).toHaveLength(1);
        expect(transport.calls("sign_in_join")).toEqual([]);
        expect(root.querySelector(".signin-waiting")).toBeNull();
    });
});

describe("the sign-in wait's spinner", () => {
    it("turns an eighth every two seconds from a timer, and stops turning once no wait shows it", async () => {
        const { p, transport, root } = signed_out({ sign_in: "hold" });
        await p.start();
        void p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        const angle = () => root.querySelector<HTMLElement>(".signin-waiting .spinner")?.style.transform ?? null;
        const first = angle();
        expect(first).toMatch(/^rotate\((\d+)deg\)$/);
        const at = (a: string | null) => Number(/(\d+)deg/.exec(a ?? "")?.[1]);
        await vi.advanceTimersByTimeAsync(1999);
        expect(angle()).toBe(first);
        await vi.advanceTimersByTimeAsync(1);
        expect(at(angle())).toBe((at(first) + 45) % 360);
        // A redraw between the turns keeps the spinner where it is.
        p.draw();
        expect(at(angle())).toBe((at(first) + 45) % 360);
        await vi.advanceTimersByTimeAsync(2000);
        expect(at(angle())).toBe((at(first) + 90) % 360);
        transport.answer("sign_in", { err: "signing in timed out — try again" });
        await vi.advanceTimersByTimeAsync(0);
        expect(angle()).toBeNull();
        // Nothing turns while no wait shows: the next wait begins where the last one stopped.
        await vi.advanceTimersByTimeAsync(20_000);
        void p.sign_in("apple");
        await vi.advanceTimersByTimeAsync(0);
        expect(at(angle())).toBe((at(first) + 90) % 360);
    });
});

describe("sign-in failures read as sentences", () => {
    it.each([
        ["no-auth-code|the sign-in returned no authorization code", "The browser came back without finishing the sign-in. Try again."],
        ["access_denied|The user denied access", "The sign-in was refused in the browser. Try again or choose another way."],
        ["invalid_grant|The code has expired", "The sign-in took too long and expired. Try again."],
        ["<html><body>Internal Server Error</body></html>", "Mivo's service could not finish the sign-in. Try again in a minute."],
        ["could not reach the server: no answer: error sending request for url (http://127.0.0.1:9/oauth/token): connection closed", "Mivo could not reach its service. Check the internet connection and try again."],
        ["no-identity|signed in, but the server would not say who: 503", "You signed in, but Mivo's service could not say who you are. Try again in a minute."],
        // The account read with the new sign-in refused: the sign-in itself was not taken.
        ["no-identity|signed in, but the server would not say who: 401", "You signed in, but Mivo's service did not accept the new sign-in. Sign in again."],
        ["join_required|join your team first", "Your team asks you to join it before you sign in. Open the invitation you received, or ask for one."],
        ["no-access-token|the server returned no access token", "Mivo's service could not finish the sign-in. Try again in a minute."],
        ["signed in, but could not read the account: timed out: http://127.0.0.1:9/v1/me", "You signed in, but Mivo's service could not tell who you are. Try again in a minute."],
        ["the server described no user", "Mivo's service could not finish the sign-in. Try again in a minute."],
        ["signing in timed out — try again", "The sign-in was not finished in the browser in time. Try again."],
        ["could not open a browser to sign in: xdg-open was not found", "Mivo could not open a browser to sign you in."],
        ["Mivo could not open a port to finish (tried 53170, 53171). Another copy of Mivo may already be waiting.", "Mivo could not wait for the browser: another copy of Mivo may be signing in already."],
        ["stale-return|door=sign-in state=other", "The browser came back from an older sign-in. Sign in again."],
        // The errors of the OAuth standard that the person cannot mend by trying again: said in the
        // page's words; the code goes into the problem report. No status number is said either.
        ["unauthorized_client|unauthorized_client", "The sign-in service refused Mivo's request. Update Mivo, or report the problem."],
        ["invalid_request|invalid_request", "The sign-in service refused Mivo's request. Update Mivo, or report the problem."],
        // The token request answered without an error of its own: its status says which trouble.
        ["token-refused|503 Service Unavailable", "Mivo's service could not finish the sign-in. Try again in a few minutes."],
        ["token-refused|502", "Mivo's service could not finish the sign-in. Try again in a few minutes."],
        ["token-refused|429 slow down", "Mivo's service refused to finish the sign-in. Try again, or report the problem."],
        ["token-refused|502 <html><body>Bad Gateway</body></html>", "Mivo's service could not finish the sign-in. Try again in a few minutes."],
        // A code the page does not know, or a plain text: the page's sentence quotes what the service
        // said (its description over its code); one with markup or an address is not quoted.
        ["odd_code|something plain", "The sign-in did not go through. The service said: “something plain”"],
        // A bare code is no words of the service's to quote.
        ["odd_code|odd_code", "The sign-in did not work. Try again."],
        ["odd_code", "The sign-in did not work. Try again."],
        ["Code expired", "The sign-in did not go through. The service said: “Code expired”"],
        ["odd_code|see https://example.com/help?x=1", "The sign-in did not work. Try again."],
        ["odd_code|<b>bold</b>", "The sign-in did not work. Try again."],
        ["", "The sign-in did not work. Try again."],
    ])("%s", (text, shown) => {
        expect(sign_in_message(text)).toBe(shown);
    });

    it("a closed or superseded sign-in shows nothing", () => {
        expect(sign_in_message("canceled")).toBeNull();
        expect(sign_in_message("canceled|why=superseded")).toBeNull();
    });

    it("the raw failure goes to the problem report, not onto the screen", async () => {
        const raw = "could not reach the server: no answer: error sending request for url (http://127.0.0.1:9/oauth/token)";
        const { p, root } = signed_out({ sign_in: { err: raw } });
        const reported: unknown[] = [];
        p.report = (place: string, e: unknown) => void reported.push([place, e]);
        await p.sign_in("apple");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.textContent).not.toContain("http://");
        expect(reported).toContainEqual(["sign_in", raw]);
    });
});
