// Finding the target, pasting through the clipboard with its restore, and one delivery with its
// journal lines, measure and card, on the simulated desktop.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/records/dictation_answers.hpp"
#include "core/records/named_writers.hpp"
#include "dictation/delivery/deliver.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/engine/journal.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

using namespace std::chrono_literals;
using desktop::ClipFormat;
using desktop::FocusedElement;
using desktop::Key;
using desktop::KeyEvent;

// A clock whose sleeps pass at once and are written down.
class StepClock final : public Clock {
public:
    std::int64_t wall = 1'741'338'303'042;
    Nanos now{std::chrono::seconds(100)};
    std::vector<std::chrono::milliseconds> sleeps;
    std::int64_t wall_ms() const override { return wall; }
    Nanos awake() const override { return now; }
    Nanos boot() const override { return now; }
    void sleep_for(Nanos d) override {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        now += d;
        wall += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Nanos deadline,
                    const std::function<bool()>& pred) override {
        if (deadline > now) now = deadline;
        return pred();
    }
    std::size_t count(std::chrono::milliseconds d) const { return std::count(sleeps.begin(), sleeps.end(), d); }
};

constexpr desktop::WindowId kWin = 7;
constexpr desktop::WindowId kField = 8;
constexpr desktop::ClientId kOwnClient = 0x400000;  // the program of the window in front
constexpr desktop::WindowId kOwnClipboardWindow = 0x400005;  // another window of that program
constexpr desktop::WindowId kManagerWindow = 0xe00001;  // a clipboard manager's

FocusedElement edit_field(desktop::ElementId id = 1) { return {id, "edit", true, false, false, false}; }

struct Rig {
    StepClock clock;
    std::shared_ptr<desktop::SimDesktop> desk = std::make_shared<desktop::SimDesktop>(&clock);
    std::shared_ptr<desktop::SimClipboard> clip = std::make_shared<desktop::SimClipboard>();
    std::shared_ptr<desktop::SimKeys> keys = std::make_shared<desktop::SimKeys>();
    std::vector<std::function<void()>> restores;  // held back until a test runs them
    std::vector<std::string> history;             // what a clipboard history keeper saw
    DeliveryHost host;

    Rig() {
        desk->add_process(42, {std::string("/usr/bin/code.exe"), false});
        desk->add_window(kWin, {42, desktop::ThreadFocus{kField, false}, true});
        desk->set_foreground(kWin);
        desk->set_focused_element(edit_field());
        clip->set_content({{desktop::kTextFormat, "mine", true}, {"image/x-bitmap", "", false}, {"text/html", "<b>mine</b>", true}});
        clip->observe([this](const std::vector<ClipFormat>& formats) {
            for (const auto& f : formats)
                if (f.name == desktop::kTextFormat) history.push_back(f.bytes);
        });
        host.desktop = desk;
        host.clipboard = clip;
        host.keys = keys;
        host.clock = &clock;
        host.start_restore = [this](std::function<void()> fn) { restores.push_back(std::move(fn)); };
    }
    PasteEnv env() { return host.paste_env(); }
    Result<FocusTarget> target() { return focused_text_target(*desk, clock, foreground_app_exe(*desk)); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& f : clip->holds()) out.push_back(f.name + "=" + f.bytes);
        return out;
    }
};

const std::vector<std::string> kMine = {"text/plain;charset=utf-8=mine", "text/html=<b>mine</b>"};
const std::vector<std::string> kUntouched = {"text/plain;charset=utf-8=mine", "image/x-bitmap=", "text/html=<b>mine</b>"};

TEST(DeliveryTarget, EachRefusalAndEachKindOfTarget) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::string expected;  // role, or "!" + refusal
    };
    const Case cases[] = {
        {"no window in front", [](Rig& r) { r.desk->set_foreground(std::nullopt); }, "!nothing has the focus"},
        {"elevated", [](Rig& r) { r.desk->add_process(42, {std::string("C:\\apps\\code.exe"), true}); },
         "!code.exe runs as administrator"},
        {"elevated, and so are we", [](Rig& r) {
             r.desk->add_process(42, {std::string("code.exe"), true});
             r.desk->set_self_elevated(true);
         }, "edit"},
        {"caret wins over the element", [](Rig& r) {
             r.desk->set_thread_focus(kWin, desktop::ThreadFocus{kField, true});
             r.desk->set_focused_element(FocusedElement{1, "button", false, std::nullopt, false, false});
         }, "caret"},
        {"elevated caret", [](Rig& r) {
             r.desk->add_process(42, {std::string("code.exe"), true});
             r.desk->set_thread_focus(kWin, desktop::ThreadFocus{kField, true});
         }, "!code.exe runs as administrator"},
        {"read-only edit", [](Rig& r) { r.desk->set_focused_element(FocusedElement{1, "edit", true, true, false, false}); },
         "!focus is edit (code.exe), not a text field"},
        {"button", [](Rig& r) { r.desk->set_focused_element(FocusedElement{1, "button", false, std::nullopt, false, false}); },
         "!focus is button (code.exe), not a text field"},
        {"edit without a value interface", [](Rig& r) { r.desk->set_focused_element(FocusedElement{1, "edit", true, std::nullopt, false, false}); }, "edit"},
        {"text editing offered", [](Rig& r) { r.desk->set_focused_element(FocusedElement{1, "document", false, std::nullopt, true, false}); }, "document"},
        {"unnamed kind", [](Rig& r) { r.desk->set_focused_element(FocusedElement{1, "", false, false, false, false}); }, "automation"},
        {"unnamed refused kind", [](Rig& r) { r.desk->set_focused_element(FocusedElement{1, "", false, true, false, false}); },
         "!code.exe: nothing answered for the focus"},
        {"no accessibility", [](Rig& r) { r.desk->set_accessibility(fail("no bus")); },
         "!focus is UI Automation: no bus (code.exe), not a text field"},
        {"process cannot be asked", [](Rig& r) {
             r.desk->add_process(42, {std::nullopt, std::nullopt});
             r.desk->set_focused_element(std::nullopt);
         }, "!: nothing answered for the focus"},
        {"element after three silent asks", [](Rig& r) { r.desk->set_focused_element(edit_field(), 3); }, "edit"},
        {"never joined the accessibility bus", [](Rig& r) {
             r.desk->set_focused_element(std::nullopt);
             r.desk->set_offers_accessibility(42, false);
         }, "!code.exe offers nothing on the accessibility bus"},
        {"on the bus, silent", [](Rig& r) {
             r.desk->set_focused_element(std::nullopt);
             r.desk->set_offers_accessibility(42, true);
         }, "!code.exe: nothing answered for the focus"},
        // Where the desktop names the window's program, a focus that cannot be read leaves the
        // window itself, for its program to prove; a focus that reads as no text field does not.
        {"no accessibility, the program named", [](Rig& r) {
             r.desk->set_accessibility(fail("no bus"));
             r.desk->set_window_client(kWin, kOwnClient);
         }, "window"},
        {"never joined the bus, the program named", [](Rig& r) {
             r.desk->set_focused_element(std::nullopt);
             r.desk->set_offers_accessibility(42, false);
             r.desk->set_window_client(kWin, kOwnClient);
         }, "window"},
        {"silent, the program named", [](Rig& r) {
             r.desk->set_focused_element(std::nullopt);
             r.desk->set_window_client(kWin, kOwnClient);
         }, "window"},
        {"button, the program named", [](Rig& r) {
             r.desk->set_focused_element(FocusedElement{1, "push button", false, std::nullopt, false, false});
             r.desk->set_window_client(kWin, kOwnClient);
         }, "!focus is push button (code.exe), not a text field"},
        {"unnamed refused kind, the program named", [](Rig& r) {
             r.desk->set_focused_element(FocusedElement{1, "", false, true, false, false});
             r.desk->set_window_client(kWin, kOwnClient);
         }, "!code.exe: nothing answered for the focus"},
        {"nothing in front, the program named", [](Rig& r) {
             r.desk->set_window_client(kWin, kOwnClient);
             r.desk->set_foreground(std::nullopt);
         }, "!nothing has the focus"},
        {"a field, the program named", [](Rig& r) { r.desk->set_window_client(kWin, kOwnClient); }, "edit"},
    };
    for (const auto& c : cases) {
        Rig r;
        c.setup(r);
        auto t = r.target();
        EXPECT_EQ(t ? t->role : "!" + t.error(), c.expected) << c.name;
        if (!t) continue;
        EXPECT_EQ(t->needs_proof(), t->role == "window") << c.name;
        if (t->needs_proof()) {
            EXPECT_EQ(t->proof_client, kOwnClient) << c.name;
        }
    }
    Rig r;
    r.desk->set_focused_element(std::nullopt);
    EXPECT_EQ(r.target().error(), "code.exe: nothing answered for the focus");
    EXPECT_EQ(r.desk->calls("focused_element"), 10);
    EXPECT_EQ(r.clock.count(25ms), 9u);

    // An application that is not on the bus at all is not asked again: its window is the target
    // at once.
    Rig off;
    off.desk->set_focused_element(std::nullopt);
    off.desk->set_offers_accessibility(42, false);
    off.desk->set_window_client(kWin, kOwnClient);
    EXPECT_EQ(off.target().value().role, "window");
    EXPECT_EQ(off.desk->calls("focused_element"), 1);
    EXPECT_EQ(off.clock.count(25ms), 0u);

    Rig caret;
    caret.desk->set_thread_focus(kWin, desktop::ThreadFocus{kField, true});
    ASSERT_TRUE(caret.target());
    EXPECT_EQ(caret.desk->calls("focused_element"), 0);
}

TEST(DeliveryTarget, ForegroundAppNamesAndFocusStaying) {
    EXPECT_EQ(exe_stem("a.exe.exe"), "a");
    EXPECT_EQ(exe_stem("a.Exe"), "a.Exe");
    EXPECT_EQ(exe_stem("a.exe.EXE"), "a.exe");
    EXPECT_EQ(exe_stem("gedit"), "gedit");
    Rig r;
    auto app = foreground_app_exe(*r.desk);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->file_name, "code.exe");
    EXPECT_EQ(app->stem, "code");
    EXPECT_EQ(app->pid, 42u);

    auto t = r.target().value();
    EXPECT_TRUE(focus_still_on_target(*r.desk, t));
    r.desk->set_focused_element(edit_field(2));  // another field of the same window
    EXPECT_FALSE(focus_still_on_target(*r.desk, t));
    r.desk->set_focused_element(edit_field(1));
    r.desk->set_thread_focus(kWin, desktop::ThreadFocus{99, false});
    EXPECT_FALSE(focus_still_on_target(*r.desk, t));
    r.desk->set_thread_focus(kWin, desktop::ThreadFocus{kField, false});
    r.desk->set_foreground(3);
    EXPECT_FALSE(focus_still_on_target(*r.desk, t));
    r.desk->set_foreground(std::nullopt);
    EXPECT_EQ(foreground_app_exe(*r.desk), std::nullopt);

    // The element is asked itself, once; an application that does not answer leaves the question
    // open while the window and its focus window are the target's, and nothing is certain.
    Rig busy;
    auto target = busy.target().value();
    busy.desk->fail("element_focused");
    EXPECT_EQ(check_focus_on_target(*busy.desk, target), FocusCheck::unanswered);
    EXPECT_FALSE(focus_still_on_target(*busy.desk, target));
    EXPECT_EQ(busy.desk->calls("element_focused"), 2);
    busy.desk->set_thread_focus(kWin, desktop::ThreadFocus{99, false});
    EXPECT_EQ(check_focus_on_target(*busy.desk, target), FocusCheck::moved);
    busy.desk->set_thread_focus(kWin, desktop::ThreadFocus{kField, false});
    busy.desk->set_foreground(3);
    EXPECT_EQ(check_focus_on_target(*busy.desk, target), FocusCheck::moved);
    EXPECT_EQ(busy.desk->calls("element_focused"), 2);
}

// A busy machine: the application in front takes longer than the focus question may wait to say
// where its focus is. Its window still has the focus, so the paste goes there; once the window in
// front or its focus window changed, the paste is refused whatever the application answers.
TEST(DeliveryPaste, AnApplicationTooBusyToAnswerGetsThePasteWhileItsWindowKeepsTheFocus) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> moved;
        std::string expected;
        std::size_t keys;
    };
    const Case cases[] = {
        {"window kept the focus", [](Rig&) {}, "", 4},
        {"another window in front", [](Rig& r) { r.desk->set_foreground(3); }, "the focus moved before the paste", 0},
        {"another focus window", [](Rig& r) { r.desk->set_thread_focus(kWin, desktop::ThreadFocus{99, false}); },
         "the focus moved before the paste", 0},
    };
    for (const auto& c : cases) {
        Rig r;
        auto t = r.target().value();
        // From now on the application answers no question about its focus in time.
        r.desk->set_focused_element(edit_field(), 1);
        r.desk->fail("element_focused");
        c.moved(r);
        auto env = r.env();
        auto st = paste_text(env, "dictated", t);
        EXPECT_EQ(st ? std::string() : st.error(), c.expected) << c.name;
        EXPECT_EQ(r.keys->sent().size(), c.keys) << c.name;
    }
}

TEST(DeliveryPaste, PastesMarkedTextWithFourKeysAndRestoresTheClipboard) {
    Rig r;
    auto env = r.env();
    auto t = r.target().value();
    ASSERT_TRUE(paste_text(env, "hello", t));
    EXPECT_EQ(r.keys->sent(), (std::vector<KeyEvent>{{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}}));
    EXPECT_EQ(r.names(), std::vector<std::string>{"text/plain;charset=utf-8=hello"});
    EXPECT_TRUE(r.clip->marked_private());
    ASSERT_EQ(r.restores.size(), 1u);
    r.clock.sleeps.clear();
    r.restores[0]();
    EXPECT_EQ(r.names(), kMine);  // the drawing was never copied, so it does not come back
    EXPECT_EQ(r.clock.sleeps.front(), 700ms);
    EXPECT_EQ(r.history, (std::vector<std::string>{"mine"}));  // the restore; never "hello"
}

TEST(DeliveryPaste, SecondPasteBeforeTheRestoreKeepsTheFirstSavedClipboard) {
    Rig r;
    auto env = r.env();
    auto t = r.target().value();
    ASSERT_TRUE(paste_text(env, "one", t));
    ASSERT_TRUE(paste_text(env, "two", t));
    EXPECT_EQ(r.names(), std::vector<std::string>{"text/plain;charset=utf-8=two"});
    r.restores[0]();  // the first paste's restore belongs to nobody now
    EXPECT_EQ(r.names(), std::vector<std::string>{"text/plain;charset=utf-8=two"});
    r.restores[1]();
    EXPECT_EQ(r.names(), kMine);

    // The user copies something between the paste and the restore: it stays.
    ASSERT_TRUE(paste_text(env, "three", t));
    r.clip->set_content({{desktop::kTextFormat, "newer", true}});
    r.restores[2]();
    EXPECT_EQ(r.names(), std::vector<std::string>{"text/plain;charset=utf-8=newer"});
}

TEST(DeliveryPaste, HungApplicationKeepsTheTextAndRefusesTheNextPaste) {
    Rig r;
    auto env = r.env();
    auto t = r.target().value();
    ASSERT_TRUE(paste_text(env, "one", t));
    r.desk->set_window_answers(kWin, false);
    EXPECT_EQ(paste_text(env, "two", t).error(), "the last paste's application has not taken it yet");
    ASSERT_TRUE(r.host.paste.pending);  // stays for the first paste's restore
    r.clock.sleeps.clear();
    r.restores[0]();
    EXPECT_EQ(r.desk->calls("window_answers"), 1 + 41);
    EXPECT_EQ(r.clock.count(250ms), 40u + 41u);  // pauses between asks, and each unanswered ping
    EXPECT_EQ(r.names(), std::vector<std::string>{"text/plain;charset=utf-8=one"});
    EXPECT_FALSE(r.host.paste.pending);
}

TEST(DeliveryPaste, QuittingWithARestorePendingPutsThePersonsClipboardBackFirst) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> after_paste;
        bool manager;
        std::vector<std::string> clipboard;  // after the quit, and still after the late restore thread
        bool taken;
    };
    const Case cases[] = {
        {"the application took the text", [](Rig&) {}, true, kMine, true},
        {"the application hangs", [](Rig& r) { r.desk->set_window_answers(kWin, false); }, true, kMine, true},
        {"the person copied since the paste", [](Rig& r) { r.clip->set_content({{desktop::kTextFormat, "newer", true}}); },
         true, {"text/plain;charset=utf-8=newer"}, true},
        {"no clipboard manager", [](Rig&) {}, false, kMine, false},
    };
    for (const auto& c : cases) {
        Rig r;
        if (c.manager) r.clip->run_manager();
        auto env = r.env();
        auto t = r.target().value();
        ASSERT_TRUE(paste_text(env, "hello", t)) << c.name;
        c.after_paste(r);
        const auto history = r.history;
        r.clock.sleeps.clear();
        EXPECT_EQ(restore_and_hand_to_manager(*r.clip, r.host.paste), c.taken) << c.name;
        EXPECT_TRUE(r.clock.sleeps.empty()) << c.name;  // at once: no wait for the window
        EXPECT_EQ(r.names(), c.clipboard) << c.name;
        EXPECT_FALSE(r.host.paste.pending) << c.name;
        EXPECT_EQ(r.clip->hand_offs(), 1) << c.name;
        if (c.taken) {
            auto saved = r.clip->manager_saved();
            ASSERT_TRUE(saved) << c.name;
            std::vector<std::string> names;
            for (const auto& f : *saved) names.push_back(f.name + "=" + f.bytes);
            EXPECT_EQ(names, c.clipboard) << c.name;  // the person's content, never "hello"
        } else {
            EXPECT_FALSE(r.clip->manager_saved()) << c.name;
        }

        // The paste's own restore thread, still waiting when the program quit, finds nothing left.
        const auto before = r.history.size();
        const int uses = r.clip->uses();
        r.desk->set_window_answers(kWin, true);
        ASSERT_EQ(r.restores.size(), 1u) << c.name;
        r.restores[0]();
        EXPECT_EQ(r.names(), c.clipboard) << c.name;
        EXPECT_EQ(r.history.size(), before) << c.name;
        EXPECT_EQ(r.clip->uses(), uses) << c.name;  // it did not even look
        EXPECT_LE(r.history.size(), history.size() + 1) << c.name;  // at most the one put back at the quit
        for (const auto& seen : r.history) EXPECT_NE(seen, "hello") << c.name;
    }

    // Nothing pending: the quit only hands the clipboard over.
    Rig r;
    r.clip->run_manager();
    EXPECT_TRUE(restore_and_hand_to_manager(*r.clip, r.host.paste));
    EXPECT_EQ(r.names(), kUntouched);
    EXPECT_EQ(r.clip->uses(), 0);
}

// A terminal known by its window's class (xterm offers nothing on the accessibility bus and takes
// no Ctrl+V) is a text field as a whole: Shift+Insert, with the text in the clipboard and in the
// primary selection, both given back once the terminal has taken it, and the terminal's own
// request for the text proves the paste. A window of another class that says nothing is pasted
// into with Ctrl+V, and a class is no terminal by a look-alike name.
struct TerminalRig : Rig {
    std::shared_ptr<desktop::SimClipboard> primary = std::make_shared<desktop::SimClipboard>();
    explicit TerminalRig(std::optional<std::string> wm_class = "XTerm") {
        desk->add_process(42, {std::string("/usr/bin/xterm"), false});
        desk->add_window(kWin, {42, desktop::ThreadFocus{kWin, false}, true});
        desk->set_window_class(kWin, std::move(wm_class));
        desk->set_window_client(kWin, kOwnClient);
        desk->set_focused_element(std::nullopt);
        primary->set_content({{"UTF8_STRING", "selected", true}});
        host.primary = primary;
        // xterm's Shift+Insert reads the primary selection; Ctrl+V reads the clipboard.
        keys->on_send([this](const std::vector<KeyEvent>& sent) {
            if (sent.size() == 4) (sent[0].key == Key::shift ? *primary : *clip).ask(kWin);
        });
    }
    std::vector<std::string> primary_names() {
        std::vector<std::string> out;
        for (const auto& f : primary->holds()) out.push_back(f.name + "=" + f.bytes);
        return out;
    }
};

TEST(DeliveryTerminal, AKnownTerminalTakesShiftInsertWithBothSelectionsSetAndGivenBack) {
    struct Case {
        std::optional<std::string> wm_class;
        std::string expected;  // role, or "!" + refusal
        PasteKeys keys;
    };
    const Case cases[] = {
        {"XTerm", "terminal", PasteKeys::shift_insert},
        {"UXTerm", "terminal", PasteKeys::shift_insert},
        {"xterm", "window", PasteKeys::control_v},  // the instance name, not the class
        {"XTermish", "window", PasteKeys::control_v},
        {std::nullopt, "window", PasteKeys::control_v},
    };
    for (const auto& c : cases) {
        TerminalRig r(c.wm_class);
        auto t = r.target();
        EXPECT_EQ(t ? t->role : "!" + t.error(), c.expected) << c.wm_class.value_or("(none)");
        if (!t) continue;
        EXPECT_EQ(t->keys, c.keys) << c.wm_class.value_or("(none)");
        EXPECT_TRUE(t->needs_proof()) << c.wm_class.value_or("(none)");
        // A terminal's focus is not asked of the accessibility bus.
        EXPECT_EQ(r.desk->calls("focused_element") == 0, c.expected == "terminal") << c.wm_class.value_or("(none)");
    }
    // Where the desktop cannot name the terminal's program, nothing could prove its paste.
    TerminalRig unnamed;
    unnamed.desk->set_window_client(kWin, std::nullopt);
    EXPECT_EQ(unnamed.target().error(), "xterm: nothing answered for the focus");

    TerminalRig r;
    auto env = r.env();
    auto t = r.target().value();
    ASSERT_TRUE(paste_text(env, "ls -l", t));
    EXPECT_EQ(r.keys->sent(),
              (std::vector<KeyEvent>{{Key::shift, true}, {Key::insert, true}, {Key::insert, false}, {Key::shift, false}}));
    EXPECT_EQ(r.names(), std::vector<std::string>{"text/plain;charset=utf-8=ls -l"});
    EXPECT_EQ(r.primary_names(), std::vector<std::string>{"text/plain;charset=utf-8=ls -l"});
    EXPECT_TRUE(r.primary->marked_private());
    ASSERT_EQ(r.restores.size(), 1u);
    r.restores[0]();
    EXPECT_EQ(r.names(), kMine);
    EXPECT_EQ(r.primary_names(), std::vector<std::string>{"UTF8_STRING=selected"});

    // A second paste before the restore keeps what was first saved of both; an ordinary paste after
    // a terminal's gives the primary selection back at once.
    ASSERT_TRUE(paste_text(env, "one", t));
    ASSERT_TRUE(paste_text(env, "two", t));
    r.restores[2]();
    EXPECT_EQ(r.primary_names(), std::vector<std::string>{"UTF8_STRING=selected"});
    ASSERT_TRUE(paste_text(env, "three", t));
    FocusTarget field = t;
    field.keys = PasteKeys::control_v;
    ASSERT_TRUE(paste_text(env, "four", field));
    EXPECT_EQ(r.primary_names(), std::vector<std::string>{"UTF8_STRING=selected"});
    EXPECT_EQ(r.keys->sent().back(), (KeyEvent{Key::control, false}));

    // The person selects something else meanwhile: it stays. The quit gives the selection back too.
    ASSERT_TRUE(paste_text(env, "five", t));
    r.primary->set_content({{"UTF8_STRING", "newer", true}});
    r.restores.back()();
    EXPECT_EQ(r.primary_names(), std::vector<std::string>{"UTF8_STRING=newer"});
    ASSERT_TRUE(paste_text(env, "six", t));
    restore_and_hand_to_manager(*r.clip, r.host.paste, r.primary.get());
    EXPECT_EQ(r.primary_names(), std::vector<std::string>{"UTF8_STRING=newer"});
    EXPECT_EQ(r.names(), kMine);

    // Another program takes the primary selection as the text goes on: no keys, and the clipboard
    // comes back at once.
    TerminalRig taken;
    taken.primary->fail_puts(1);
    auto taken_env = taken.env();
    auto lost = paste_text(taken_env, "ls", taken.target().value());
    EXPECT_EQ(lost ? std::string() : lost.error(), "could not put the text in the primary selection");
    EXPECT_TRUE(taken.keys->sent().empty());
    EXPECT_EQ(taken.names(), kMine);
    EXPECT_EQ(taken.primary_names(), std::vector<std::string>{"UTF8_STRING=selected"});

    // Without a primary selection the terminal's paste sends nothing.
    TerminalRig none;
    none.host.primary.reset();
    auto none_env = none.env();
    auto refused = paste_text(none_env, "ls", none.target().value());
    EXPECT_EQ(refused ? std::string() : refused.error(), "the terminal's paste key reads a selection that this desktop does not have");
    EXPECT_TRUE(none.keys->sent().empty());
    EXPECT_EQ(none.names(), kUntouched);
}

// A window whose focus cannot be read (its application is not on the accessibility bus) gets the
// paste keys, and the paste counts only when the window's own program asks for the text after
// them, from any window of its own, within the bound; the clipboard comes back either way.
struct UnreadRig : Rig {
    explicit UnreadRig(std::optional<std::string> wm_class = std::nullopt) {
        desk->set_focused_element(std::nullopt);
        desk->set_offers_accessibility(42, false);
        desk->set_window_class(kWin, std::move(wm_class));
        desk->set_window_client(kWin, kOwnClient);
        desk->set_window_client(kOwnClipboardWindow, kOwnClient);
        desk->set_window_client(kManagerWindow, 0xe00000);
    }
};

TEST(DeliveryProof, OnlyTheWindowsOwnProgramTakingTheTextAfterTheKeysCountsAsPasted) {
    struct Case {
        const char* name;
        std::optional<std::string> wm_class;
        std::function<void(UnreadRig&)> takes;  // what the programs do once the keys went out
        std::string expected;
    };
    const auto asks = [](desktop::WindowId w) { return [w](UnreadRig& r) { r.clip->ask(w); }; };
    const auto nothing = [](UnreadRig&) {};
    // Chromium's requests in order: "L" the list of formats, "R" the text (paste_proof.hpp).
    const auto chromium = [](std::string asked) {
        return [asked](UnreadRig& r) {
            for (char c : asked) {
                if (c == 'R') r.clip->ask(kOwnClipboardWindow, "CHROME_SELECTION");
                else r.clip->ask_formats(kOwnClipboardWindow, "CHROME_SELECTION");
            }
        };
    };
    const Case cases[] = {
        {"the window asks", std::nullopt, asks(kWin), ""},
        {"another window of its program asks", std::nullopt, asks(kOwnClipboardWindow), ""},
        {"nobody asks", std::nullopt, nothing, "nothing took the paste in 500 ms"},
        {"a clipboard manager asks", std::nullopt, asks(kManagerWindow), "nothing took the paste in 500 ms"},
        {"its program asks after the bound", std::nullopt, [](UnreadRig& r) {
             r.clock.now += 501ms;
             r.clip->ask(kWin);
         }, "nothing took the paste in 500 ms"},
        {"a window that cannot be named asks", std::nullopt, asks(99), "nothing took the paste in 500 ms"},
        {"Chromium reads once (its page's paste event)", "Chromium", chromium("LRLLLL"), "nothing took the paste in 500 ms"},
        {"Chromium reads twice (a page listener's reading)", "Chromium", chromium("LRLLLLLLLRLLLL"), "nothing took the paste in 500 ms"},
        {"Chromium reads twice and a field takes the text", "Chromium", chromium("LRLLLLLLLLLLRLLLL"), ""},
        {"an application on Chromium's engine reads once", "Notes", chromium("LRLLLL"), "nothing took the paste in 500 ms"},
        {"an application on Chromium's engine, a field takes the text", "Notes", chromium("LRLLLLLLLLLLRLLLL"), ""},
    };
    for (const auto& c : cases) {
        UnreadRig r(c.wm_class);
        auto t = r.target().value();
        ASSERT_EQ(t.role, "window") << c.name;
        r.keys->on_send([&](const std::vector<KeyEvent>&) { c.takes(r); });
        auto env = r.env();
        const Nanos start = r.clock.now;
        auto st = paste_text(env, "dictated", t);
        EXPECT_EQ(st ? std::string() : st.error(), c.expected) << c.name;
        EXPECT_EQ(r.keys->sent(), paste_key_events(PasteKeys::control_v)) << c.name;
        // A proved paste ends with its proof; an unproved one waits out the bound.
        if (c.expected.empty()) {
            EXPECT_LT(r.clock.now - start, 500ms) << c.name;
        } else {
            EXPECT_GE(r.clock.now - start, 500ms) << c.name;
        }
        // The clipboard comes back once the window has handled the keys, proved or not.
        ASSERT_EQ(r.restores.size(), 1u) << c.name;
        r.restores[0]();
        EXPECT_EQ(r.names(), kMine) << c.name;
        for (const auto& seen : r.history) EXPECT_NE(seen, "dictated") << c.name;
    }

    // A request that comes after its paste was judged proves neither it nor the next paste.
    UnreadRig r;
    auto t = r.target().value();
    auto env = r.env();
    EXPECT_FALSE(paste_text(env, "one", t));
    r.clip->ask(kWin);
    EXPECT_FALSE(paste_text(env, "two", t));
    r.keys->on_send([&](const std::vector<KeyEvent>&) { r.clip->ask(kWin); });
    EXPECT_TRUE(paste_text(env, "three", t));
}

// A field named before the keys is pasted into as before: nobody is watched and nothing waited for.
TEST(DeliveryProof, AFieldThatReadsIsNeverWaitedFor) {
    Rig r;
    r.desk->set_window_client(kWin, kOwnClient);
    auto t = r.target().value();
    EXPECT_FALSE(t.needs_proof());
    auto env = r.env();
    const Nanos start = r.clock.now;
    ASSERT_TRUE(paste_text(env, "dictated", t));
    EXPECT_LT(r.clock.now - start, 100ms);
}

// The program's end stops the deliveries before the clipboard is handed over: a delivery that
// reaches its paste afterwards sends no keys and leaves the handed-over clipboard as it is.
TEST(DeliveryPaste, NoPasteAfterTheClipboardWasHandedOverAtTheEnd) {
    Rig r;
    r.clip->run_manager();
    auto env = r.env();
    auto t = r.target().value();
    ASSERT_TRUE(restore_and_hand_to_manager(*r.clip, r.host.paste));
    const int uses = r.clip->uses();
    auto late = paste_text(env, "dictated", t);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kPasteAfterEnd);
    EXPECT_TRUE(r.keys->sent().empty());
    EXPECT_EQ(r.names(), kUntouched);
    EXPECT_EQ(r.clip->uses(), uses);
    EXPECT_FALSE(r.host.paste.pending);
    for (const auto& seen : r.history) EXPECT_NE(seen, "dictated");
}

TEST(DeliveryPaste, EachFailurePutsTheClipboardBack) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::string expected;
        std::vector<std::string> clipboard;
        std::size_t keys;
    };
    const Case cases[] = {
        {"modifier held through the wait", [](Rig& r) { r.keys->hold_modifier(41); }, "Win, Alt or Shift was still held", kUntouched, 0},
        {"modifier let go at the last moment", [](Rig& r) { r.keys->hold_modifier(40); }, "", {"text/plain;charset=utf-8=dictated"}, 4},
        // What another program put there stays whole, the drawing included.
        {"another program takes the clipboard", [](Rig& r) { r.clip->fail_puts(1); }, "could not put the text on the clipboard",
         kUntouched, 0},
        {"the person's clipboard cannot be copied", [](Rig& r) { r.clip->fail_reads(true); }, "",
         {"text/plain;charset=utf-8=dictated"}, 4},
        {"focus moved", [](Rig& r) { r.desk->set_focused_element(edit_field(5)); }, "the focus moved before the paste", kMine, 0},
        {"keys cut short", [](Rig& r) { r.keys->limit(2); }, "Windows took 2 of the 4 keystrokes", kMine, 2},
    };
    for (const auto& c : cases) {
        Rig r;
        auto t = r.target().value();
        c.setup(r);
        auto env = r.env();
        auto st = paste_text(env, "dictated", t);
        EXPECT_EQ(st ? std::string() : st.error(), c.expected) << c.name;
        EXPECT_EQ(r.names(), c.clipboard) << c.name;
        EXPECT_EQ(r.keys->sent().size(), c.keys) << c.name;
        for (const auto& seen : r.history) EXPECT_NE(seen, "dictated") << c.name;
    }
    Rig r;
    r.keys->hold_modifier(41);
    auto env = r.env();
    (void)paste_text(env, "x", r.target().value());
    EXPECT_EQ(r.clock.count(25ms), 40u);
    EXPECT_EQ(r.keys->askings(), 41);

    // Nothing could be copied of the person's clipboard: nothing of the dictated text stays after
    // the restore either.
    Rig unread;
    unread.clip->fail_reads(true);
    auto unread_env = unread.env();
    ASSERT_TRUE(paste_text(unread_env, "dictated", unread.target().value()));
    ASSERT_EQ(unread.restores.size(), 1u);
    unread.restores[0]();
    EXPECT_TRUE(unread.names().empty());
}

TEST(DeliveryPaste, PlainCopyCarriesNoMarkAndSavingIsBounded) {
    Rig r;
    ASSERT_TRUE(set_clipboard_private(*r.clip, "card text", false));
    EXPECT_FALSE(r.clip->marked_private());
    EXPECT_EQ(r.history.back(), "card text");
    r.clip->set_content({{"a", std::string(90, 'a'), true}, {"b", std::string(20, 'b'), true},
                         {"c", std::string(10, 'c'), true}});
    auto saved = r.clip->content(100);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[1].name, "c");
}

// ---- one delivery ----

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Events {
    std::vector<std::pair<std::string, json::Value>> seen;
    Emit emit() {
        return [this](std::string_view e, json::Value p) { seen.emplace_back(std::string(e), std::move(p)); };
    }
};

TEST(DeliveryDeliver, PastedCardAndJournalLines) {
    test_support::TempDir tmp;
    Rig r;
    r.desk->set_cost(3ms);
    Events ev;
    const std::uint64_t released = r.clock.wall - 400;
    auto d = deliver_dictation(r.host, ev.emit(), {"195708a7c42-d1", "Hello.", "hello", "en", released}, tmp.path());
    ASSERT_TRUE(d.target);
    EXPECT_EQ(records::write_delivery_measure(d.measure),
              R"({"id":"195708a7c42-d1","outcome":"pasted","waitMs":439,"targetMs":21,"pasteMs":9,"app":"code.exe",)"
              R"("role":"edit","why":null,"method":"field_paste","notAllowed":false,"historyError":null})");
    // The pages are told of the said line as soon as it is written.
    ASSERT_EQ(ev.seen.size(), 1u);
    EXPECT_EQ(ev.seen[0].first, "dictation-said");
    EXPECT_EQ(ev.seen[0].second, (json::Value{{"historyId", "195708a7c42-d1"}, {"releasedAt", released}, {"said", "hello"}, {"text", "Hello."}, {"app", "code"}}));
    ev.seen.clear();

    r.desk->set_foreground(std::nullopt);
    auto card = deliver_dictation(r.host, ev.emit(), {"195708a7c42-d2", "Two.", "two", "en", static_cast<std::uint64_t>(r.clock.wall + 5000)}, tmp.path());
    EXPECT_EQ(records::write_delivery_measure(card.measure),
              R"({"id":"195708a7c42-d2","outcome":"card","waitMs":0,"targetMs":3,"pasteMs":null,"app":null,)"
              R"("role":null,"why":"nothing has the focus","method":"none","notAllowed":false,"historyError":null})");
    ASSERT_EQ(ev.seen.size(), 2u);
    EXPECT_EQ(ev.seen[0].first, "dictation-said");
    EXPECT_EQ(ev.seen[0].second["app"], json::Value(nullptr));
    EXPECT_EQ(ev.seen[1].first, "mivo://pill-card");
    EXPECT_EQ(ev.seen[1].second, (json::Value{{"id", "195708a7c42-d2"}, {"text", "Two."}}));
    EXPECT_EQ(r.host.open_card_id, "195708a7c42-d2");

    const std::string journal = read_file(tmp.path() / "dictations.jsonl");
    EXPECT_NE(journal.find(R"({"id":"195708a7c42-d1","at":"2025-03-07T09:05:02.642Z","said":"hello","text":"Hello.","language":"en","app":"code","bundle":"code.exe"})"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("outcome":"pasted"})"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"({"id":"195708a7c42-d2","at":"2025-03-07T09:05:08.081Z","said":"two","text":"Two.","language":"en","app":null,"bundle":null})"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("outcome":"card","why":"nothing has the focus"})"), std::string::npos) << journal;
}

// A window whose focus cannot be read: a paste its program took is "pasted" by "proved_paste" in
// the measure and "proved_paste" in the journal; one it did not take is the card, with the reason.
TEST(DeliveryDeliver, AProvedPasteAndOneThatNothingTook) {
    test_support::TempDir tmp;
    UnreadRig r;
    Events ev;
    r.keys->on_send([&](const std::vector<KeyEvent>&) { r.clip->ask(kOwnClipboardWindow); });
    auto d = deliver_dictation(r.host, ev.emit(), {"195708a7c42-d3", "Taken.", "taken", "en", static_cast<std::uint64_t>(r.clock.wall)}, tmp.path());
    EXPECT_TRUE(d.target);
    EXPECT_EQ(records::write_delivery_measure(d.measure),
              R"({"id":"195708a7c42-d3","outcome":"pasted","waitMs":0,"targetMs":0,"pasteMs":0,"app":"code.exe",)"
              R"("role":"window","why":null,"method":"proved_paste","notAllowed":false,"historyError":null})");
    ASSERT_EQ(ev.seen.size(), 1u);
    EXPECT_EQ(ev.seen[0].first, "dictation-said");
    ev.seen.clear();

    ASSERT_EQ(r.restores.size(), 1u);
    r.restores[0]();  // the browser has handled the keys: the person's clipboard is back
    r.keys->on_send([&](const std::vector<KeyEvent>&) { r.clip->ask(kManagerWindow); });
    const std::uint64_t released = r.clock.wall;
    auto card = deliver_dictation(r.host, ev.emit(), {"195708a7c42-d4", "Lost.", "lost", "en", released}, tmp.path());
    EXPECT_FALSE(card.target);
    EXPECT_EQ(records::write_delivery_measure(card.measure),
              R"({"id":"195708a7c42-d4","outcome":"card","waitMs":0,"targetMs":0,"pasteMs":500,"app":"code.exe",)"
              R"("role":"window","why":"nothing took the paste in 500 ms","method":"proved_paste","notAllowed":false,)"
              R"("historyError":null})");
    ASSERT_EQ(ev.seen.size(), 2u);
    EXPECT_EQ(ev.seen[1].second, (json::Value{{"id", "195708a7c42-d4"}, {"text", "Lost."}}));

    const std::string journal = read_file(tmp.path() / "dictations.jsonl");
    EXPECT_NE(journal.find(R"({"id":"195708a7c42-d3","at":"2025-03-07T09:05:03.042Z","outcome":"proved_paste"})"),
              std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("outcome":"card","why":"nothing took the paste in 500 ms"})"), std::string::npos) << journal;
}

// A window whose text cannot be read (its program is off the accessibility bus; the paste is
// proved by its request): the last dictation pasted into it stands for the text before the cursor,
// so the page joins the next one to it with a space (and asks the clean-up with it as `before`);
// the text in the window follows the first dictation's end. Anything that may have moved the
// cursor since ends the seam, and the text before the cursor is then unknown, as before.
TEST(DeliveryDeliver, TwoDictationsInARowIntoAWindowThatCannotBeReadAreJoined) {
    test_support::TempDir tmp;
    Events ev;
    // What the window shows: each paste its program takes lands at the cursor.
    auto typing = [](UnreadRig& r, std::string& shown) {
        r.keys->on_send([&r, &shown](const std::vector<KeyEvent>&) { shown += r.clip->ask(kOwnClipboardWindow).value_or(""); });
    };
    {
        UnreadRig r;
        std::string shown;
        typing(r, shown);
        EXPECT_EQ(r.host.seam.before(*r.desk, r.clock, kBeforeCursorUnits), std::nullopt);
        auto first = deliver_dictation(r.host, ev.emit(), {"195708a7c42-d1", "Hello world.", "hello world", "en", static_cast<std::uint64_t>(r.clock.wall)}, tmp.path());
        ASSERT_EQ(first.measure.outcome, records::DeliveredOutcome::Pasted);
        r.clock.sleep_for(5s);
        const auto before = r.host.seam.before(*r.desk, r.clock, kBeforeCursorUnits);
        EXPECT_EQ(before, "Hello world.");
        EXPECT_EQ(r.host.seam.before(*r.desk, r.clock, 6), "world.");
        // The page's join of the raw text to the text before the cursor (dictation_cleanup.ts).
        auto second = deliver_dictation(r.host, ev.emit(), {"195708a7c42-d2", " is it the east", "is it the east", "en", static_cast<std::uint64_t>(r.clock.wall)}, tmp.path());
        ASSERT_EQ(second.measure.outcome, records::DeliveredOutcome::Pasted);
        EXPECT_EQ(shown, "Hello world. is it the east");
        EXPECT_EQ(r.host.seam.before(*r.desk, r.clock, kBeforeCursorUnits), " is it the east");
    }

    struct Case {
        const char* name;
        std::function<void(UnreadRig&)> between;  // after the first dictation
    };
    const Case cases[] = {
        {"another window had the focus and gave it back", [](UnreadRig& r) {
             r.desk->set_foreground(99);
             r.desk->set_foreground(kWin);
         }},
        {"another window is in front", [](UnreadRig& r) { r.desk->set_foreground(99); }},
        {"the window's focus is on another of its windows", [](UnreadRig& r) { r.desk->set_thread_focus(kWin, desktop::ThreadFocus{kField + 1, false}); }},
        {"longer than the seam's time", [](UnreadRig& r) { r.clock.sleep_for(kSeamTime + 1ms); }},
        {"the next dictation went to the card", [](UnreadRig& r) {
             r.keys->on_send([](const std::vector<KeyEvent>&) {});
             Events none;
             test_support::TempDir other;
             auto card = deliver_dictation(r.host, none.emit(), {"195708a7c42-d3", "Lost.", "lost", "en", static_cast<std::uint64_t>(r.clock.wall)}, other.path());
             EXPECT_EQ(card.measure.outcome, records::DeliveredOutcome::Card);
         }},
    };
    for (const auto& c : cases) {
        UnreadRig r;
        std::string shown;
        typing(r, shown);
        ASSERT_EQ(deliver_dictation(r.host, ev.emit(), {"195708a7c42-d1", "Hello world.", "hello world", "en", static_cast<std::uint64_t>(r.clock.wall)}, tmp.path()).measure.outcome,
                  records::DeliveredOutcome::Pasted) << c.name;
        c.between(r);
        EXPECT_EQ(r.host.seam.before(*r.desk, r.clock, kBeforeCursorUnits), std::nullopt) << c.name;
    }

    // A password field's text never stands for the text before the cursor.
    Rig password;
    password.desk->set_focused_element(FocusedElement{1, "password text", true, false, false, true});
    ASSERT_EQ(deliver_dictation(password.host, ev.emit(), {"p1", "hunter2", "hunter two", "en", 0}, tmp.path()).measure.outcome,
              records::DeliveredOutcome::Pasted);
    EXPECT_EQ(password.host.seam.before(*password.desk, password.clock, kBeforeCursorUnits), std::nullopt);
}

TEST(DeliveryDeliver, PasswordFieldsFailedPastesAndJournalFailures) {
    test_support::TempDir tmp;
    Rig r;
    Events ev;
    r.desk->set_focused_element(FocusedElement{1, "password text", true, false, false, true});
    auto d = deliver_dictation(r.host, ev.emit(), {"p1", "hunter2", "hunter two", "en", 0}, tmp.path());
    EXPECT_EQ(d.measure.outcome, records::DeliveredOutcome::Pasted);
    // The pages' row takes the said line's texts: none in clear.
    ASSERT_FALSE(ev.seen.empty());
    EXPECT_EQ(ev.seen[0].first, "dictation-said");
    EXPECT_EQ(ev.seen[0].second["said"], "");
    EXPECT_EQ(ev.seen[0].second["text"], "");
    const std::string journal = read_file(tmp.path() / "dictations.jsonl");
    EXPECT_EQ(journal.find("hunter"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("said":"","text":"")"), std::string::npos) << journal;

    r.desk->set_focused_element(edit_field());
    r.keys->limit(3);
    auto failed = deliver_dictation(r.host, ev.emit(), {"p2", "x", "x", "en", 0}, fail("no local data folder: no home"));
    EXPECT_EQ(failed.measure.outcome, records::DeliveredOutcome::Card);
    EXPECT_EQ(failed.measure.method, records::DeliveryMethod::FieldPaste);
    EXPECT_EQ(failed.measure.role, "edit");
    EXPECT_TRUE(failed.measure.paste_ms);
    EXPECT_EQ(failed.measure.why, "Windows took 3 of the 4 keystrokes");
    EXPECT_EQ(failed.measure.history_error, "no local data folder: no home");
    EXPECT_FALSE(failed.target);

    r.clock.wall = -5;
    test_support::TempDir early;
    auto d3 = deliver_dictation(r.host, ev.emit(), {"p3", "y", "y", "en", 10}, early.path());
    EXPECT_EQ(d3.measure.wait_ms, 0u);
    EXPECT_NE(read_file(early.path() / "dictations.jsonl").find(R"({"id":"p3","at":"1970-01-01T00:00:00.000Z","outcome":"card")"), std::string::npos);
}

// The engine writes the heard line when the words come back, before the delivery knows where the
// text goes; a delivery into a field that hides its text blanks that line, and only that line.
TEST(DeliveryDeliver, APasswordFieldBlanksTheHeardLineOfItsDictation) {
    test_support::TempDir tmp;
    Rig r;
    Events ev;
    r.host.data_folder = [&]() -> Result<std::filesystem::path> { return tmp.path(); };
    ASSERT_TRUE(record_dictation_heard(r.host, "18bcfe56800-e7", "hunter two", "en", 1700000000000).has_value());
    ASSERT_TRUE(record_dictation_heard(r.host, "18bcfe56800-d8", "keep me", "de", 1700000001000).has_value());
    ASSERT_EQ(read_dictations(tmp.path()).value().size(), 2u);  // the listing has folded both

    // Into an ordinary field the heard line stays as the engine wrote it.
    (void)deliver_dictation(r.host, ev.emit(), {"18bcfe56800-d8", "Keep me.", "keep me", "de", 1700000001000}, tmp.path());
    EXPECT_NE(read_file(tmp.path() / "dictations.jsonl").find(R"("heard":"keep me")"), std::string::npos);

    r.desk->set_focused_element(FocusedElement{1, "password text", true, false, false, true});
    auto d = deliver_dictation(r.host, ev.emit(), {"18bcfe56800-e7", "hunter2", "hunter two", "en", 1700000000000}, tmp.path());
    EXPECT_EQ(d.measure.outcome, records::DeliveredOutcome::Pasted);
    EXPECT_EQ(d.measure.history_error, std::nullopt);
    const std::string journal = read_file(tmp.path() / "dictations.jsonl");
    EXPECT_EQ(journal.find("hunter"), std::string::npos) << journal;
    // Blanked in place: the same length, blanks after the object.
    EXPECT_EQ(journal.find(R"({"id":"18bcfe56800-e7","at":"2023-11-14T22:13:20.000Z","heard":"","language":"en"})"
                           "          \n{\"id\":\"18bcfe56800-d8\""),
              0u)
        << journal;
    EXPECT_NE(journal.find(R"("heard":"keep me")"), std::string::npos) << journal;
    // The listing reads the rewritten journal, not what it had folded before.
    auto listed = read_dictations(tmp.path());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& e : *listed) {
        std::string text;
        records::write_history_entry(text, e);
        EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
    }
}

// A spoken password is never sent: its kept audio is deleted once the text is delivered (and, when
// the audio is finished only afterwards, as soon as it is), and the dictation is never listed as
// unsent, however long ago it was and whatever the page settles for it afterwards.
TEST(DeliveryDeliver, APasswordDictationLosesItsAudioAndIsNeverUnsent) {
    test_support::TempDir tmp;
    Rig r;
    Events ev;
    const auto& data = tmp.path();
    r.host.data_folder = [&]() -> Result<std::filesystem::path> { return data; };
    const std::string early = "18bcfe56800-d21", late = "18bcfe56800-d22";
    std::filesystem::create_directories(data / "dictations");
    std::ofstream(data / records::kept_audio_path(early)) << "OggS";
    ASSERT_TRUE(append_dictation_record_kept(data, {early, "2023-11-14T22:13:20.000Z", records::kept_audio_path(early), 900,
                                                    std::string("ann")}));

    r.desk->set_focused_element(FocusedElement{1, "password text", true, false, false, true});
    for (const auto& id : {early, late}) {
        auto d = deliver_dictation(r.host, ev.emit(), {id, "hunter2", "hunter two", "en", 1700000000000}, data);
        EXPECT_EQ(d.measure.history_error, std::nullopt) << id;
        ASSERT_TRUE(append_dictation_record_owner(data, {id, "2023-11-14T22:13:21.000Z", records::OwnerKind::Owner, "ann"}));
        ASSERT_TRUE(append_dictation_record_measured(data, {id, "2023-11-14T22:13:21.000Z", records::MeasuredKind::Measured,
                                                            12, std::nullopt, std::nullopt, std::string("pasted"), std::nullopt}));
    }
    EXPECT_FALSE(std::filesystem::exists(data / records::kept_audio_path(early)));

    // The late dictation's audio is finished after its delivery: it goes at once, unnamed.
    std::ofstream(data / records::kept_audio_path(late)) << "OggS";
    ASSERT_TRUE(append_dictation_record_kept(data, {late, "2023-11-14T22:13:20.000Z", records::kept_audio_path(late), 900,
                                                    std::string("ann")}));
    EXPECT_FALSE(std::filesystem::exists(data / records::kept_audio_path(late)));
    EXPECT_EQ(read_file(data / "dictations.jsonl").find("dictations/" + late), std::string::npos);

    for (std::uint64_t later : {std::uint64_t{1700000001000}, std::uint64_t{1700000000000} + 3'600'000}) {
        auto unsent = unsent_dictations(data, later);
        ASSERT_TRUE(unsent) << unsent.error();
        EXPECT_TRUE(unsent->unsent.empty()) << unsent_dictations_json(data, later).value();
        EXPECT_EQ(unsent->next_due_ms, std::nullopt);
    }
    auto listed = read_dictations(data).value();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& e : listed) EXPECT_FALSE(e.audio) << e.id;
}

TEST(DeliveryDeliver, CardReportsCloseTheRightCard) {
    test_support::TempDir tmp;
    Rig r;
    Events ev;
    bool folder_fails = false;
    r.host.data_folder = [&]() -> Result<std::filesystem::path> {
        if (folder_fails) return fail("no local data folder: no home");
        return tmp.path();
    };
    r.desk->set_foreground(std::nullopt);
    (void)deliver_dictation(r.host, ev.emit(), {"c1", "a", "a", "en", 0}, tmp.path());
    (void)deliver_dictation(r.host, ev.emit(), {"c2", "b", "b", "en", 0}, tmp.path());
    ev.seen.clear();
    dictation_after(r.host, ev.emit(), "closed", std::string("c1"), std::nullopt);
    EXPECT_EQ(r.host.open_card_id, "c2");
    dictation_after(r.host, ev.emit(), "copied", std::nullopt, std::nullopt);
    EXPECT_EQ(r.host.open_card_id, std::nullopt);
    dictation_after(r.host, ev.emit(), "closed", std::nullopt, std::nullopt);
    folder_fails = true;
    dictation_after(r.host, ev.emit(), "closed", std::string("c9"), std::nullopt);
    dictation_after(r.host, ev.emit(), "copy-failed", std::string("c9"), std::string("clipboard busy"));
    ASSERT_EQ(ev.seen.size(), 5u);
    auto payload = [](const char* id, const char* outcome, const char* error) {
        return json::Value{{"id", id ? json::Value(id) : json::Value(nullptr)}, {"outcome", outcome},
                           {"error", error ? json::Value(error) : json::Value(nullptr)}};
    };
    EXPECT_EQ(ev.seen[0].second, payload("c1", "closed", nullptr));
    EXPECT_EQ(ev.seen[1].second, payload("c2", "copied", nullptr));
    EXPECT_EQ(ev.seen[2].second, payload(nullptr, "closed", nullptr));
    EXPECT_EQ(ev.seen[3].second, payload("c9", "closed", "no local data folder: no home"));
    EXPECT_EQ(ev.seen[4].second, payload("c9", "copy-failed", "clipboard busy"));
    for (const auto& e : ev.seen) EXPECT_EQ(e.first, "mivo://dictation-after");
    const std::string journal = read_file(tmp.path() / "dictations.jsonl");
    EXPECT_NE(journal.find(R"({"id":"c1","at":"2025-03-07T09:05:03.042Z","outcome":"closed"})"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"({"id":"c2","at":"2025-03-07T09:05:03.042Z","outcome":"copied"})"), std::string::npos) << journal;
}

}  // namespace
}  // namespace mivo::dictation
