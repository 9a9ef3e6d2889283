import { describe, expect, it } from "vitest";
import { joined } from "../../src/main/dictation_cleanup";

describe("text joining when the clean-up is not there", () => {
    it.each([
        ["Hello", "world", " world"],
        ["Hello ", "world", "world"],
        ["(", "aside", "aside"],
        ["“", "quoted", "quoted"],
        ["Hello", ", world", ", world"],
        [null, "first", "first"],
    ])("%j + %j -> %j", (before, text, want) => {
        expect(joined(before, text)).toBe(want);
    });
});
