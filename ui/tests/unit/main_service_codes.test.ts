// The service's answers in the page's language: each code it may send has a sentence of the page's own
// in every language, words it gives without a known code get the general sentence (and go only into
// the problem report), and a busy answer says when to try again. The page loads afresh in English,
// German and Greek.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { fill, UI_LANGUAGES, type UiLanguage } from "../../src/core/strings";
import { TABLES } from "../support/tables";

const json = (status: number, body: unknown, headers: Record<string, string> = {}) => new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });

describe("every code the service may send", () => {
    it("has its own sentence in all the page's languages, none of them the English one", async () => {
        const { SERVICE_CODES } = await import("../../src/main/service_failure");
        for (const [code, key] of Object.entries(SERVICE_CODES))
            for (const lang of UI_LANGUAGES) {
                const text = TABLES[lang][key];
                expect(text, `${code} in ${lang}`).toMatch(/\S/);
                if (lang !== "en") expect(text, `${code} in ${lang}`).not.toBe(TABLES.en[key]);
            }
        for (const lang of UI_LANGUAGES) expect(TABLES[lang].reasonServiceBusyWhen, lang).toContain("{when}");
    });
});

describe.each<UiLanguage>(["en", "de", "el"])("the service's answers on a page in %s", (lang) => {
    const table = TABLES[lang];
    let api: typeof import("../../src/main/api");
    let failure: typeof import("../../src/main/service_failure");
    let account: typeof import("../../src/main/account");

    beforeAll(async () => {
        localStorage.clear();
        localStorage.setItem("lang", lang);
        vi.resetModules();
        api = await import("../../src/main/api");
        failure = await import("../../src/main/service_failure");
        account = await import("../../src/main/account");
    }, 30_000);
    afterAll(() => {
        localStorage.clear();
        vi.resetModules();
    });

    /// The failure of one POST answered with `res`, as the page's request makes it.
    async function failed(res: Response): Promise<InstanceType<typeof api.ApiError>> {
        localStorage.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
        const a = new api.Api({ base: "http://svc", lang, fetch: async () => res, sleep: async () => undefined });
        try {
            await a.request("/v1/anything", { method: "POST", body: {} });
        } catch (e) {
            return e as InstanceType<typeof api.ApiError>;
        }
        throw new Error("the request did not fail");
    }

    it.each([
        ["a claim whose code is spent", json(400, { error: "This link has expired. Start it again.", detail: { code: "bad_claim" } }), "reasonClaimExpired"],
        ["no speech recognition", json(503, { error: "no speech-to-text peer", detail: { code: "no_stt" } }), "failNoSpeech"],
        ["no spoken conversation", json(503, { error: "the stand-in holds no spoken conversation", detail: { code: "no_conversation" } }), "reasonNoConversation"],
        ["an unknown account", json(404, { error: "no such account", detail: { code: "no_account" } }), "reasonNoAccount"],
        ["a join code that is wrong", json(400, { code: "bad_code", error: "That code is not right." }), "joinBadCode"],
        ["a code as the error itself", json(401, { error: "unauthorized" }), "reasonNotSignedIn"],
        ["words without a code", json(400, { error: "question too long" }), "reasonServiceRefused"],
        ["a code the page does not know", json(400, { error: "the frobnicator is off", detail: { code: "frobnicator_off" } }), "reasonServiceRefused"],
        ["a body too large", json(413, { error: "body too long" }), "reasonTooLarge"],
        ["a busy answer without a time", json(429, { error: "slow down" }), "reasonServiceBusy"],
    ] as const)("%s reads as the page's own sentence, never the service's words", async (_name, res, key) => {
        const e = await failed(res);
        const text = failure.service_reason(e);
        expect(text).toBe(table[key]);
        if (lang !== "en") expect(text).not.toContain(e.message);
        // The words go into the problem report's crumb instead.
        expect(failure.failure_crumb(e)).toContain(e.message);
    });

    it("a 429 or a 503 with Retry-After, and a busy 503 with its retryAfter, say when to try again", async () => {
        const rtf = new Intl.RelativeTimeFormat(lang, { numeric: "always" });
        const seconds = failure.service_reason(await failed(json(429, { error: "too many requests" }, { "retry-after": "30" })));
        expect(seconds).toBe(fill(table.reasonServiceBusyWhen, { when: rtf.format(30, "second") }));
        expect(seconds).not.toBe(table.reasonServiceRefused);
        const minutes = failure.service_reason(await failed(json(503, { code: "busy", retryAfter: 120 })));
        expect(minutes).toBe(fill(table.reasonServiceBusyWhen, { when: rtf.format(2, "minute") }));
        const at = new Date(Date.now() + 3 * 3600_000).toUTCString();
        expect(failure.service_reason(await failed(json(429, {}, { "retry-after": at })))).toBe(fill(table.reasonServiceBusyWhen, { when: rtf.format(3, "hour") }));
        // A 503 that says when to come back is busy, not broken; one that does not say is broken.
        expect(failure.service_reason(await failed(json(503, { error: "overloaded" }, { "retry-after": "45" })))).toBe(fill(table.reasonServiceBusyWhen, { when: rtf.format(45, "second") }));
        expect(failure.service_reason(await failed(json(503, { error: "overloaded" }, { "retry-after": "0" })))).toBe(table.reasonServiceBusy);
        expect(failure.service_reason(await failed(json(503, { error: "overloaded" })))).toBe(table.reasonServiceDown);
    });

    it("an identity claim the service answers 409 says that the sign-in belongs to another account", async () => {
        localStorage.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
        const invoke = async () => ({ query: "link_claim=c1" }) as never;
        const request = async () => {
            throw await failed(json(409, { error: "identity belongs to another account" }));
        };
        const out = await account.link_identity(invoke, request as never, "http://svc", "google", null);
        expect(out.ok).toBe(false);
        expect(out.text).toContain(table.reasonIdentityElsewhere);
        expect(out.text).not.toContain("identity belongs to another account");
    });
});

describe("Retry-After", () => {
    it("is read as seconds or as a date, and nothing else", async () => {
        const { retry_after_seconds } = await import("../../src/main/api");
        const now = Date.parse("2026-01-02T10:00:00Z");
        expect(retry_after_seconds("45", now)).toBe(45);
        expect(retry_after_seconds("Fri, 02 Jan 2026 10:05:00 GMT", now)).toBe(300);
        expect(retry_after_seconds("Fri, 02 Jan 2026 09:00:00 GMT", now)).toBe(0);
        for (const bad of [null, "", "-3", "1.5", "soon", "12abc"]) expect(retry_after_seconds(bad, now), String(bad)).toBeNull();
    });
});
