import { describe, expect, it } from "vitest";
import { PillStyles, styles_of } from "../../src/main/dictation_styles";
import { fresh_store_on_fake_clock, type MemoryStore } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

describe("the styles in the service's answer", () => {
    it.each([
        ["a default and its styles", { defaultStyle: "plain", styles: [{ id: "plain", name: "Plain", about: "Says it plainly", builtIn: true }] }, { account: "u1", defaultStyle: "plain", list: [{ id: "plain", name: "Plain", about: "Says it plainly", builtIn: true }] }],
        ["entries without an id or a name are left out, the rest read leniently", { defaultStyle: "s2", styles: [{ name: "No id" }, { id: "s1" }, { id: "s2", name: "Mine", about: 3, builtIn: "yes" }] }, { account: "u1", defaultStyle: "s2", list: [{ id: "s2", name: "Mine", about: "", builtIn: false }] }],
        ["a long description is cut at 120 characters", { defaultStyle: "p", styles: [{ id: "p", name: "P", about: "x".repeat(200) }] }, { account: "u1", defaultStyle: "p", list: [{ id: "p", name: "P", about: "x".repeat(120), builtIn: false }] }],
        ["no default", { styles: [{ id: "p", name: "P" }] }, null],
        ["no style", { defaultStyle: "p", styles: [] }, null],
        ["styles that are not a list", { defaultStyle: "p", styles: { id: "p", name: "P" } }, null],
    ])("%s", (_what, answer, record) => {
        expect(styles_of(answer, "u1")).toEqual(record);
    });
});

describe("sending the styles to the pill", () => {
    function pill(answer: () => Promise<unknown>) {
        let account: string | null = "u1";
        const emitted: unknown[] = [];
        const reports: string[] = [];
        let gets = 0;
        const styles = new PillStyles({
            request: (async () => {
                gets++;
                return answer();
            }) as never,
            account: () => account,
            emit: (event, payload) => void emitted.push([event, payload]),
            report: (place) => void reports.push(place),
        });
        return { styles, emitted, reports, gets: () => gets, switch_to: (a: string | null) => (account = a) };
    }
    const kept = { account: "u1", defaultStyle: "plain", list: [{ id: "plain", name: "Plain", about: "", builtIn: true }] };

    it("a service that cannot be reached sends the kept list and says why", async () => {
        store.setItem("mivo.dictation.styles", JSON.stringify(kept));
        const t = pill(() => Promise.reject(new Error("offline")));
        await t.styles.send();
        expect(t.emitted).toEqual([["mivo://pill-styles", kept]]);
        expect(t.reports).toEqual(["dictation_styles"]);
    });

    it("the kept list goes without asking when it is not to be fetched; none kept, it is fetched", async () => {
        store.setItem("mivo.dictation.styles", JSON.stringify(kept));
        const t = pill(() => Promise.resolve({ defaultStyle: "s2", styles: [{ id: "s2", name: "Mine" }] }));
        await t.styles.send(false);
        expect([t.gets(), t.emitted]).toEqual([0, [["mivo://pill-styles", kept]]]);
        store.removeItem("mivo.dictation.styles");
        await t.styles.send(false);
        expect(t.gets()).toBe(1);
        expect(t.emitted.at(-1)).toEqual(["mivo://pill-styles", { account: "u1", defaultStyle: "s2", list: [{ id: "s2", name: "Mine", about: "", builtIn: false }] }]);
    });

    it("another account signed in while they were fetched: nothing is sent; signed out, the pill is told none", async () => {
        let answer!: (v: unknown) => void;
        const t = pill(() => new Promise((ok) => (answer = ok)));
        const sending = t.styles.send();
        t.switch_to("u2");
        answer({ defaultStyle: "p", styles: [{ id: "p", name: "P" }] });
        await sending;
        expect(t.emitted).toEqual([]);
        t.switch_to(null);
        await t.styles.send();
        expect(t.emitted).toEqual([["mivo://pill-styles", null]]);
    });
});
