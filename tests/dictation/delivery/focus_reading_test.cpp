// Reading the focused field and the texts of its window over a scripted accessibility tree.
#include <gtest/gtest.h>

#include <functional>

#include "dictation/delivery/focus_reading.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"

namespace mivo::dictation {
namespace {

using namespace std::chrono_literals;
using desktop::ElementKind;
using desktop::FocusedElement;
using El = desktop::SimDesktop::Element;

// A clock that moves only by the sleeps of the code under test (and the desktop's costs).
class ReadClock final : public Clock {
public:
    Nanos now{std::chrono::seconds(50)};
    std::int64_t wall_ms() const override { return 0; }
    Nanos awake() const override { return now; }
    Nanos boot() const override { return now; }
    void sleep_for(Nanos d) override { now += d; }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Nanos, const std::function<bool()>& p) override {
        return p();
    }
};

FocusedElement field_focus(desktop::ElementId id) { return {id, "edit", true, false, false, false}; }

// window 1 "Mail" > pane 2 "Compose" > field 3 "Body" (the focus), with a sibling label 4 "To: Ana".
struct Desk {
    ReadClock clock;
    desktop::SimDesktop desk{&clock};
    Desk() {
        desk.add_element(1, El{0, "Mail", ElementKind::other});
        desk.add_element(2, El{1, "Compose", ElementKind::other});
        desk.add_element(3, El{2, "Body", ElementKind::edit, false, "Dear Ana, see you", std::nullopt, 17});
        desk.add_element(4, El{2, "To: Ana", ElementKind::other});
        desk.set_focused_element(field_focus(3));
    }
    std::optional<std::string> before(std::size_t most = kBeforeCursorUnits) {
        return read_text_before_cursor(desk, clock, most);
    }
    std::optional<FocusContext> context() { return read_focus_context(desk, clock); }
    std::optional<WindowTexts> window(WindowLimits limits = {}) { return collect_window_texts(desk, clock, limits); }
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FocusReading, FieldsThatAreNeverRead) {
    struct Case {
        const char* name;
        std::function<void(Desk&)> script;
    };
    const Case cases[] = {
        {"focused password box", [](Desk& d) { d.desk.set_focused_element(FocusedElement{3, "password", true, false, false, true}); }},
        {"password flag not reported", [](Desk& d) { d.desk.set_focused_element(FocusedElement{3, "edit", true, false, false, std::nullopt}); }},
        {"focused spinner", [](Desk& d) { d.desk.set_focused_element(FocusedElement{3, "spinner", true, false, false, false, true}); }},
        {"read-only document", [](Desk& d) { d.desk.set_focused_element(FocusedElement{3, "document", false, true, true, false}); }},
        {"button", [](Desk& d) { d.desk.set_focused_element(FocusedElement{3, "button", false, std::nullopt, false, false}); }},
        {"inside a spinner", [](Desk& d) { d.desk.add_element(2, El{1, "Count", ElementKind::spinner}); }},
        {"inside a password box", [](Desk& d) { d.desk.add_element(1, El{0, "Secret", ElementKind::other, true}); }},
        {"a parent cannot be had", [](Desk& d) { d.desk.fail("parent_element", 2); }},
        {"ancestors slower than 250 ms", [](Desk& d) { d.desk.set_cost("parent_element", 130ms); }},
        {"no accessibility", [](Desk& d) { d.desk.set_accessibility(fail("no bus")); }},
        {"nothing focused", [](Desk& d) { d.desk.set_focused_element(std::nullopt); }},
    };
    for (const auto& c : cases) {
        Desk d;
        c.script(d);
        EXPECT_EQ(d.before(), std::nullopt) << c.name;
        EXPECT_FALSE(d.context().has_value()) << c.name;
        EXPECT_FALSE(d.window().has_value()) << c.name;
        EXPECT_EQ(d.desk.held(), 0) << c.name;
    }
}

TEST(FocusReading, WhatPassesTheStrictTest) {
    struct Case {
        const char* name;
        FocusedElement focus;
        bool read;
    };
    const Case cases[] = {
        {"edit with a writable value", {3, "edit", true, false, false, false}, true},
        {"read-only value of an edit kind", {3, "edit", true, true, false, false}, false},
        {"edit kind without a value interface", {3, "edit", true, std::nullopt, false, false}, true},
        {"text editing without a value interface", {3, "document", false, std::nullopt, true, false}, true},
        {"neither", {3, "pane", false, std::nullopt, false, false}, false},
    };
    for (const auto& c : cases) {
        Desk d;
        d.desk.set_focused_element(c.focus);
        EXPECT_EQ(d.before().has_value(), c.read) << c.name;
    }
    // Up to four askings for the focus, 25 ms apart.
    Desk late;
    late.desk.set_focused_element(field_focus(3), 3);
    EXPECT_EQ(late.before(), "Dear Ana, see you");
    Desk never;
    never.desk.set_focused_element(field_focus(3), 4);
    EXPECT_EQ(never.before(), std::nullopt);
    EXPECT_EQ(never.desk.calls("focused_element"), 4);
    // An ancestor that does not report its password flag is no password box.
    Desk unreported;
    unreported.desk.add_element(2, El{1, "Compose", ElementKind::other, std::nullopt});
    EXPECT_EQ(unreported.before(), "Dear Ana, see you");
}

TEST(FocusReading, TextBeforeTheCursorAndTheContext) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t selection;  // UTF-16 units
        std::optional<std::string> before;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    const std::string a1000 = repeat("abcdefghij", 100);
    const Case cases[] = {
        {"caret at the start", "hello", 0, ""},
        {"caret at the end", "hello", 5, "hello"},
        {"selection in the middle ends the text", "hello world", 6, "hello "},
        {"1000 characters before the caret", a1000, 1000, a1000.substr(700)},
        // 150 emoji and "z": 301 units; the cut would begin with the first emoji's second half.
        {"never half a pair", repeat(emoji, 150) + "z", 301, repeat(emoji, 149) + "z"},
        // The application counts characters: 300 of them are 600 units, of which the last 300 stay.
        {"characters counted otherwise", repeat(emoji, 400), 800, repeat(emoji, 150)},
    };
    for (const auto& c : cases) {
        Desk d;
        d.desk.add_element(3, El{2, "Body", ElementKind::edit, false, c.text, std::nullopt, c.selection});
        EXPECT_EQ(d.before(), c.before) << c.name;
        auto context = d.context();
        ASSERT_TRUE(context) << c.name;
        EXPECT_EQ(context->text, c.text) << c.name;
        EXPECT_EQ(context->caret, c.selection) << c.name;
        EXPECT_EQ(d.desk.held(), 0) << c.name;
    }
    // A field without a text interface, or one whose reading fails, gives nothing.
    Desk plain;
    plain.desk.add_element(3, El{2, "Body", ElementKind::edit, false, std::nullopt, "value only"});
    EXPECT_EQ(plain.before(), std::nullopt);
    EXPECT_FALSE(plain.context());
    Desk failing;
    failing.desk.fail("field_text");
    EXPECT_FALSE(failing.context());
}

TEST(FocusReading, AncestorChainKeepsTheNearest64ButChecksThemAll) {
    ReadClock clock;
    desktop::SimDesktop desk{&clock};
    for (desktop::ElementId id = 1; id <= 70; ++id) desk.add_element(id, El{id - 1, "level"});
    desk.add_element(100, El{70, "field", ElementKind::edit});
    auto chain = ancestor_chain(desk, clock, 100, clock.now, 250ms);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 64u);
    EXPECT_EQ(chain->front(), 70u);
    EXPECT_EQ(chain->back(), 7u);
    for (auto id : *chain) desk.release(id);
    EXPECT_EQ(desk.held(), 0);

    desk.add_element(1, El{0, "far away spinner", ElementKind::spinner});
    EXPECT_FALSE(ancestor_chain(desk, clock, 100, clock.now, 250ms));
    EXPECT_EQ(desk.held(), 0);
}

// ---- the window's texts ----

TEST(FocusReading, WindowTextsNearestFirst) {
    Desk d;
    d.desk.add_element(5, El{2, " \t\n", ElementKind::other});                // blank name: left out
    d.desk.add_element(6, El{4, "Ana Lee", ElementKind::other});              // under the label
    d.desk.add_element(7, El{1, "Send", ElementKind::other});                 // the window's other child
    d.desk.add_element(8, El{1, "Pin", ElementKind::other, true});            // password: dropped with its children
    d.desk.add_element(9, El{8, "hidden", ElementKind::other});
    d.desk.add_element(10, El{1, "Count", ElementKind::spinner});
    auto texts = d.window();
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->texts, (std::vector<std::string>{"Body", "Dear Ana, see you", "Compose", "To: Ana", "Ana Lee", "Mail",
                                                       "Send"}));
    // Field, pane, label, blank, label's child, window, send, pin, spinner.
    EXPECT_EQ(texts->nodes, 9u);
    EXPECT_FALSE(texts->cut);
    EXPECT_EQ(d.desk.held(), 0);
}

TEST(FocusReading, ContentOfDocumentsAndEdits) {
    Desk d;
    // A document with a text interface: its text, limited to the room, and none of its children.
    d.desk.add_element(5, El{2, "Page", ElementKind::document, false, "Rich text here"});
    d.desk.add_element(6, El{5, "inside the page", ElementKind::other});
    // An edit with only a value: its value, and its children are still visited.
    d.desk.add_element(7, El{2, "Subject", ElementKind::edit, false, std::nullopt, "Plans for Zadar"});
    d.desk.add_element(8, El{7, "clear button", ElementKind::other});
    // A document that does not say it is no password field: no content.
    d.desk.add_element(9, El{2, "Other", ElementKind::document, std::nullopt, "never read"});
    auto texts = d.window();
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->texts, (std::vector<std::string>{"Body", "Dear Ana, see you", "Compose", "To: Ana", "Page",
                                                       "Rich text here", "Subject", "Plans for Zadar", "Other",
                                                       "clear button", "Mail"}));
    EXPECT_EQ(d.desk.calls("read_element"), 8);  // the page's child never read
    EXPECT_EQ(d.desk.held(), 0);
}

TEST(FocusReading, ByteBudgetCutsWholeCharacters) {
    Desk d;
    // "Body" (4) + the field (17) + "Compose" (7) = 28 bytes; 40 leave 12 for the label.
    d.desk.add_element(4, El{2, "\xC3\xA9t\xC3\xA9 " + repeat("ab", 47), ElementKind::other});  // 100 bytes
    d.desk.add_element(5, El{2, "Later", ElementKind::other});
    auto texts = d.window(WindowLimits{150ms, 4000, 40});
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->texts.size(), 4u);
    EXPECT_EQ(texts->texts[3], "\xC3\xA9t\xC3\xA9 ababab");
    EXPECT_TRUE(texts->cut);
    EXPECT_EQ(texts->nodes, 3u);  // the walk stops at the next element

    // A cut that would split a two-byte character leaves the character out.
    Desk split;
    split.desk.add_element(4, El{2, "ab\xC3\xA9", ElementKind::other});
    auto cut = split.window(WindowLimits{150ms, 4000, 31});
    ASSERT_TRUE(cut);
    // The label keeps "ab"; the one byte left then takes the window's first letter.
    EXPECT_EQ(cut->texts, (std::vector<std::string>{"Body", "Dear Ana, see you", "Compose", "ab", "M"}));
    EXPECT_EQ(split.desk.held(), 0);
}

// The window holds `wide` labels beside the pane; each label holds one more.
void add_wide(desktop::SimDesktop& desk, int wide) {
    for (int i = 0; i < wide; ++i) {
        desk.add_element(1000 + static_cast<desktop::ElementId>(i), El{1, "label " + std::to_string(i)});
        desk.add_element(10000 + static_cast<desktop::ElementId>(i), El{1000 + static_cast<desktop::ElementId>(i), "inner"});
    }
}

TEST(FocusReading, NodeBudgetStillNamesTheAncestors) {
    Desk d;
    d.desk.add_element(50, El{0, "Desktop app"});
    d.desk.add_element(1, El{50, "Mail"});  // the window now sits in an application
    add_wide(d.desk, 4100);
    auto texts = d.window();
    ASSERT_TRUE(texts);
    EXPECT_TRUE(texts->cut);
    // The budget ran out while the window's children were queued; the application above still
    // gave its name and counts beyond the budget.
    EXPECT_EQ(texts->nodes, 4001u);
    EXPECT_EQ(texts->texts.back(), "Desktop app");
    EXPECT_EQ(d.desk.held(), 0);
}

TEST(FocusReading, TimeBudgetAndFailures) {
    Desk d;
    add_wide(d.desk, 500);
    d.desk.set_cost("read_element", 1ms);
    auto texts = d.window();
    ASSERT_TRUE(texts);
    EXPECT_TRUE(texts->cut);
    EXPECT_EQ(texts->nodes, 150u);  // one element per millisecond of the 150
    EXPECT_EQ(d.desk.held(), 0);

    // An element that cannot be read is left out; the walk goes on.
    Desk f;
    f.desk.fail("read_element", 4);
    f.desk.add_element(5, El{2, "After", ElementKind::other});
    auto rest = f.window();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->texts, (std::vector<std::string>{"Body", "Dear Ana, see you", "Compose", "After", "Mail"}));
    EXPECT_FALSE(rest->cut);

    // An ancestor that cannot be read ends the walk without a cut.
    Desk a;
    a.desk.fail("read_element", 1);
    auto top = a.window();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->texts.back(), "To: Ana");
    EXPECT_FALSE(top->cut);
    EXPECT_EQ(a.desk.held(), 0);
}

}  // namespace
}  // namespace mivo::dictation
