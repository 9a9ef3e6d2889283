// Playing a dictation's kept sound from the history: a press while an earlier sound still plays
// stops that one first, so that sounds never play over each other, and every sound's address is
// given back once it is done with.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { play } from "../../src/main/page_history";
import type { PageHost } from "../../src/main/page_host";

class FakeAudio {
    static made: FakeAudio[] = [];
    paused = true;
    private ended: (() => void)[] = [];
    constructor(readonly src: string) {
        FakeAudio.made.push(this);
    }
    play(): Promise<void> {
        this.paused = false;
        return Promise.resolve();
    }
    pause(): void {
        this.paused = true;
    }
    released = false;
    removeAttribute(name: string): void {
        if (name === "src") this.released = true;
    }
    load(): void {}
    addEventListener(kind: string, f: () => void): void {
        if (kind === "ended") this.ended.push(f);
    }
    end(): void {
        this.paused = true;
        for (const f of this.ended) f();
    }
}

let urls = 0;
let revoked: string[] = [];

beforeEach(() => {
    FakeAudio.made = [];
    urls = 0;
    revoked = [];
    vi.stubGlobal("Audio", FakeAudio);
    // The test's document has no object addresses of its own.
    const url = URL as unknown as Record<string, unknown>;
    url.createObjectURL = () => `blob:sound-${++urls}`;
    url.revokeObjectURL = (u: string) => void revoked.push(u);
});

afterEach(() => {
    vi.unstubAllGlobals();
    const url = URL as unknown as Record<string, unknown>;
    delete url.createObjectURL;
    delete url.revokeObjectURL;
});

function host(): PageHost {
    return {
        invoke: async () => new Uint8Array([79, 103, 103, 83]),
        history_error: null,
        draw: () => undefined,
        report: () => undefined,
    } as unknown as PageHost;
}

describe("playing a dictation's sound", () => {
    it.each([
        ["the same dictation pressed twice", ["d-1", "d-1"]],
        ["another dictation pressed meanwhile", ["d-1", "d-2"]],
    ])("%s: the earlier sound stops before the next one plays", async (_what, ids) => {
        const p = host();
        for (const id of ids) await play(p, id);
        expect(FakeAudio.made.map((a) => a.paused)).toEqual([true, false]);
        expect(FakeAudio.made.map((a) => a.released)).toEqual([true, false]);
        expect(revoked).toEqual(["blob:sound-1"]);
    });

    it("a sound that played to its end gives its address back, and the next press plays alone", async () => {
        const p = host();
        await play(p, "d-1");
        FakeAudio.made[0]!.end();
        expect(revoked).toEqual(["blob:sound-1"]);
        await play(p, "d-2");
        expect(FakeAudio.made.map((a) => a.paused)).toEqual([true, false]);
        expect(revoked).toEqual(["blob:sound-1"]);
    });
});
