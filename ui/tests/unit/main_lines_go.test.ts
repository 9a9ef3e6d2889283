// A line about an act stands while it is news: it goes when the person moves on (another screen, a
// new sign-in) or when the state it told has changed (a session that ended and came back).
import { describe, expect, it, vi } from "vitest";
import "../support/program_label";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, answer: (url: string) => Response, signed = true) {
    if (signed) store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    else store.removeItem("mivo.session");
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const fetch = async (url: string, init: RequestInit) => answer(`${init.method} ${url}`);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root, shot: async () => new Blob(["x"], { type: "image/jpeg" }) });
    return { p, transport, root };
}

const text = (root: HTMLElement) => root.textContent ?? "";
const ok = () => new Response("{}", { status: 200 });

describe("lines that go when their moment has passed", () => {
    it("that the report was sent stands on the screen it was sent from, until the person goes elsewhere or signs out and in", async () => {
        const { p, root } = page({ sign_in: { ok: { token: "tok2", user: { id: "me" } } } }, ok);
        await p.start();
        p.show("record");
        p.open_problem();
        p.problem.note = "the meter froze";
        await p.send_problem();
        await vi.advanceTimersByTimeAsync(0);
        expect(text(root)).toContain("Thank you — the report was sent.");
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        expect(text(root)).not.toContain("the report was sent");

        p.open_problem();
        p.problem.note = "again";
        await p.send_problem();
        p.sign_out();
        await p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("uploads");
        expect(text(root)).not.toContain("the report was sent");
    });

    it("the join's line says once that the person joined, and goes with the next sign-in, which fails on its own", async () => {
        let tries = 0;
        const invited = "invited|join needed\u001fjoin=inv-1&join_to=Acme&join_door=google";
        const { p, root } = page({ sign_in: () => ({ err: tries++ === 0 ? invited : "access_denied" }) }, ok, false);
        await p.start();
        await p.sign_in("google");
        await p.joining!.send_code();
        await p.join("123456");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.joining?.state).toBe("joined");
        const box = root.querySelector(".join")!;
        expect(box.textContent!.match(/You joined/g)).toHaveLength(1);
        expect(box.textContent).toContain("Sign in again to go on.");
        await p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.notice).not.toBeNull();
        expect(root.querySelector(".join")).toBeNull();
        expect(text(root)).not.toContain("Sign in again to go on.");
    });

    it("after a 401 and a new sign-in, the question stays and the old failures beside it and in the report dialog go", async () => {
        let expired = true;
        const { p, root } = page({ sign_in: { ok: { token: "tok2", user: { id: "me" } } } }, (u) =>
            expired && (u.includes("/v1/ask") || u.includes("/v1/feedback")) ? new Response('{"error":"unauthorized"}', { status: 401 }) : ok(),
        );
        await p.start();
        p.show("ask");
        p.open_problem();
        p.problem.note = "it failed";
        await p.send_problem();
        expect(p.problem.outcome?.ok).toBe(false);
        store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
        p.ask.question = "What did we decide?";
        await p.ask_question();
        expect(p.screen).toBe("signin");
        expect(p.ask.error).not.toBeNull();
        expired = false;
        await p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("ask");
        expect(p.ask.question).toBe("What did we decide?");
        expect(p.problem.note).toBe("it failed");
        expect(p.ask.error).toBeNull();
        expect(p.problem.outcome).toBeNull();
        expect(root.querySelector(".error")).toBeNull();
    });

    it("a link refused under Connections goes once the session ended and the person signed in again", async () => {
        let expired = false;
        const { p, root } = page({ sign_in: { ok: { token: "tok2", user: { id: "me" } } }, link_authorize: { ok: { query: "link_claim=c1" } } }, (u) => {
            if (u === "POST http://svc/v1/identities/claim") return new Response('{"error":"this sign-in is already in use"}', { status: 409 });
            if (expired && u.startsWith("GET http://svc/v1/accounts")) return new Response('{"error":"unauthorized"}', { status: 401 });
            return ok();
        });
        await p.start();
        p.show("account");
        await p.connect("link", "google");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector('[data-key="sign-ins"] .error')?.textContent).toBe("The Google sign-in was not linked. That sign-in already belongs to another Mivo account.");
        expired = true;
        await p.load_account();
        expect(p.screen).toBe("signin");
        expired = false;
        await p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("account");
        expect(root.querySelector('[data-key="sign-ins"]')).not.toBeNull();
        expect(root.querySelector(".error")).toBeNull();
    });

    it("a join that failed says so until the next sign-in begins, not beside its wait", async () => {
        const invited = "invited|join needed\u001fjoin=inv-1&join_to=Acme&join_door=google";
        let second = false;
        const { p, root } = page({ sign_in: () => (second ? "hold" : { err: invited }) }, (u) => (u.endsWith("/v1/auth/join") ? new Response('{"code":"bad_code","error":"That code is not right."}', { status: 400 }) : ok()), false);
        await p.start();
        await p.sign_in("google");
        await p.joining!.send_code();
        await p.join("000000");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector("[data-join-error]")?.getAttribute("data-join-error")).toBe("bad_code");
        second = true;
        void p.sign_in("google");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".signin-waiting")).not.toBeNull();
        expect(root.querySelector(".join")).not.toBeNull();
        expect(root.querySelector(".error")).toBeNull();
    });
});
