import { describe, expect, it } from "vitest";
import { escape_markdown, parse_summary, render_summary, type Block } from "../../src/prefs/markdown";

const text = (t: string) => ({ t: "text" as const, text: t });
const bold = (t: string) => ({ t: "bold" as const, text: t });

describe("summary Markdown subset", () => {
    it.each<[string, string, Block[]]>([
        ["a bold-only line is a heading", "**Decisions**", [{ kind: "heading", inlines: [text("Decisions")] }]],
        ["a bold line ending in a dash is a heading", "**Next steps** —", [{ kind: "heading", inlines: [text("Next steps")] }]],
        ["bold, dash and more text stays a paragraph", "**Budget** — approved", [{ kind: "paragraph", inlines: [bold("Budget"), text(" — approved")] }]],
        ["hash headings up to six", "### Title **x**", [{ kind: "heading", inlines: [text("Title "), bold("x")] }]],
        ["seven hashes is a paragraph", "####### no", [{ kind: "paragraph", inlines: [text("####### no")] }]],
        [
            "bullets of three kinds make one list",
            "- one\n* two\n• three",
            [{ kind: "list", items: [[text("one")], [text("two")], [text("three")]] }],
        ],
        [
            "a plain line after an item continues it; an empty line ends the list",
            "- one\ncontinued\n\nafter",
            [{ kind: "list", items: [[text("one continued")]] }, { kind: "paragraph", inlines: [text("after")] }],
        ],
        [
            "a heading after an item starts a new block",
            "- one\n## Next",
            [{ kind: "list", items: [[text("one")]] }, { kind: "heading", inlines: [text("Next")] }],
        ],
        [
            "an indented numbered line after an item continues it",
            "- one\n   2. two",
            [{ kind: "list", items: [[text("one 2. two")]] }],
        ],
        [
            "a numbered line or a rule after an item starts a paragraph",
            "- one\n2. two\n- a\n---",
            [
                { kind: "list", items: [[text("one")]] },
                { kind: "paragraph", inlines: [text("2. two")] },
                { kind: "list", items: [[text("a")]] },
                { kind: "paragraph", inlines: [text("---")] },
            ],
        ],
        [
            "time chips of two forms",
            "At [1:05] and [01:02:03], not [123:00]",
            [
                {
                    kind: "paragraph",
                    inlines: [
                        text("At "),
                        { t: "time", stamp: "1:05", seconds: 65 },
                        text(" and "),
                        { t: "time", stamp: "01:02:03", seconds: 3723 },
                        text(", not [123:00]"),
                    ],
                },
            ],
        ],
        ["asterisks with another inside are not bold", "**a*b**", [{ kind: "paragraph", inlines: [text("**a*b**")] }]],
    ])("%s", (_what, source, blocks) => {
        expect(parse_summary(source)).toEqual(blocks);
    });

    it("draws chips as seek buttons when a seek function is given, else as labels", () => {
        const seeks: number[] = [];
        const withSeek = document.createElement("div");
        withSeek.append(render_summary(document, "# T\n- at [0:30]\nok", "Listen from", (s) => seeks.push(s)));
        expect(withSeek.innerHTML).toBe(
            '<h3>T</h3><ul><li>at <button class="time-chip" data-seconds="30" aria-label="Listen from 0:30">0:30</button> ok</li></ul>',
        );
        withSeek.querySelector("button")!.click();
        expect(seeks).toEqual([30]);
        const plain = document.createElement("div");
        plain.append(render_summary(document, "[0:30]", "Listen from"));
        expect(plain.innerHTML).toBe('<p><span class="time-chip" data-seconds="30">0:30</span></p>');
    });
});

describe("escaping for Markdown", () => {
    it.each([
        ["a  b\n\tc", "a b c"],
        ["*x* _y_ [z] <a> ~ | `c` \\", "\\*x\\* \\_y\\_ \\[z\\] \\<a> \\~ \\| \\`c\\` \\\\"],
        ["> quote", "\\> quote"],
        ["## head", "\\## head"],
        ["#", "\\#"],
        ["#tag", "#tag"],
        ["- item", "\\- item"],
        ["+", "\\+"],
        ["-x", "-x"],
        ["---", "\\---"],
        ["12. point", "12\\. point"],
        ["3)", "3\\)"],
        ["1234567890. long", "1234567890. long"],
        ["3.5 apples", "3.5 apples"],
    ])("%j", (input, out) => {
        expect(escape_markdown(input)).toBe(out);
    });
});
