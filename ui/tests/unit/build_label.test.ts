// The pages' build label is the one the program injects; a page without it, or with something that is
// no label, calls itself "dev" and is no release build.
import { describe, expect, it } from "vitest";
import { build_label_of } from "../../src/main/build";
import { is_release } from "../../src/main/usage";

describe("the pages' build label", () => {
    it.each([
        ["0.2.253-b8d4a219", "0.2.253-b8d4a219", true],
        ["0.2.253-b8d4a219-dirty", "0.2.253-b8d4a219-dirty", false],
        ["0.2.253-dev", "0.2.253-dev", false],
        [undefined, "dev", false],
        [253, "dev", false],
        ["", "dev", false],
        ["0.2.253-b8d4a219\"</script>", "dev", false],
    ])("%j reads as %s (release: %s)", (injected, label, release) => {
        expect(build_label_of(injected)).toBe(label);
        expect(is_release(build_label_of(injected))).toBe(release);
    });
});
