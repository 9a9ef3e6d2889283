// The proof of a paste into a window whose focus could not be read: which requests for the text
// count, and the witness that gathers them from the selections and waits on the clock.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/delivery/paste_proof.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"

namespace mivo::dictation {
namespace {

using namespace std::chrono_literals;

constexpr desktop::ClientId kOwn = 0x400000;
constexpr desktop::ClientId kOther = 0xe00000;
constexpr Nanos kKeys = 10s;

TEST(PasteProof, OnlyTheWindowsOwnProgramAfterTheKeysAndWithinTheBoundProves) {
    struct Case {
        const char* name;
        std::size_t needed;  // readings
        std::vector<ContentRequest> requests;
        Nanos now;
        Proof expected;
    };
    const Case cases[] = {
        {"its own program, after the keys", 1, {{kOwn, kKeys + 40ms}}, kKeys + 40ms, Proof::proved},
        {"its own program, as the keys went out", 1, {{kOwn, kKeys}}, kKeys, Proof::proved},
        {"its own program, at the bound", 1, {{kOwn, kKeys + 500ms}}, kKeys + 500ms, Proof::proved},
        {"nothing yet", 1, {}, kKeys + 100ms, Proof::waiting},
        {"nothing by the bound", 1, {}, kKeys + 500ms, Proof::unproved},
        {"another program (a clipboard manager)", 1, {{kOther, kKeys + 5ms}}, kKeys + 100ms, Proof::waiting},
        {"another program, and the bound passed", 1, {{kOther, kKeys + 5ms}}, kKeys + 501ms, Proof::unproved},
        {"a program the desktop cannot name", 1, {{std::nullopt, kKeys + 5ms}}, kKeys + 501ms, Proof::unproved},
        {"its own program, before the keys", 1, {{kOwn, kKeys - 1ms}}, kKeys + 501ms, Proof::unproved},
        {"its own program, after the bound", 1, {{kOwn, kKeys + 501ms}}, kKeys + 501ms, Proof::unproved},
        {"one of two readings", 2, {{kOwn, kKeys + 20ms}, {kOther, kKeys + 30ms}}, kKeys + 501ms, Proof::unproved},
        {"both of two readings", 2, {{kOwn, kKeys + 20ms}, {kOwn, kKeys + 31ms}}, kKeys + 31ms, Proof::proved},
        {"one before the keys and one after", 2, {{kOwn, kKeys - 20ms}, {kOwn, kKeys + 31ms}}, kKeys + 501ms,
         Proof::unproved},
        {"a list of formats is no reading", 1, {{kOwn, kKeys + 5ms, desktop::ClipAsk::formats}}, kKeys + 501ms, Proof::unproved},
    };
    for (const auto& c : cases) {
        const ProofRule rule{kOwn, kKeys, {c.needed, std::nullopt}, 500ms};
        EXPECT_EQ(judge_paste(rule, c.requests, c.now), c.expected) << c.name;
    }
    EXPECT_EQ(unproved_paste_text(500ms), "nothing took the paste in 500 ms");
}

// Chromium's requests after the paste keys, as measured under Xvfb (Chromium 156, a normal window
// and an --app one alike): "L" asks for the list of formats, "R" reads the text. Only a field that
// took the text counts.
TEST(PasteProof, ChromiumsPasteCountsOnlyWhereAFieldTookTheText) {
    using desktop::ClipAsk;
    const auto chromium = paste_requests("Chromium");
    EXPECT_EQ(chromium.readings, 2u);
    ASSERT_TRUE(chromium.lists);
    EXPECT_EQ(paste_requests("Google-chrome").readings, 2u);
    for (const char* other : {"chromium", "firefox-esr", "XTerm", ""}) {  // "chromium": the instance name, not the class
        EXPECT_EQ(paste_requests(other).readings, 1u) << other;
        EXPECT_FALSE(paste_requests(other).lists) << other;
    }
    struct Case {
        const char* name;
        bool landed;
    };
    // The paste event's reading, a page listener's reading, a field's own reading and what its take adds.
    const std::string event = "LRLLLL", listener = "LLLRLLLL", field = "LLLLLLRLLLL", after_listener = "LLL";
    const std::string editable = "LLLLLLLLLRLLL";
    const Case cases[] = {
        {"a textarea or a line field", true},
        {"a textarea, after a page listener read the text", true},
        {"an editable region, after a page listener read the text", true},
        {"a button or the body", false},
        {"a button or the body, a page listener reading the text", false},
        {"a textarea whose page cancels the paste, its listener reading the text", false},
    };
    // What each asked, in order, 1 ms apart.
    const std::string sequences[] = {
        event + field,
        event + listener + after_listener,
        event + listener + editable,
        event,
        event + listener,
        event + listener,
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<ContentRequest> requests;
        Nanos at = kKeys;
        for (char c : sequences[i]) requests.push_back({kOwn, at += 1ms, c == 'R' ? ClipAsk::content : ClipAsk::formats});
        const ProofRule rule{kOwn, kKeys, chromium, 500ms};
        EXPECT_EQ(judge_paste(rule, requests, kKeys + 501ms), cases[i].landed ? Proof::proved : Proof::unproved) << cases[i].name;
        // A program of another class whose requests show Chromium's engine (an Electron
        // application) is judged so too; without the engine's mark its first reading counts.
        const ProofRule unknown{kOwn, kKeys, paste_requests("Notes"), 500ms};
        EXPECT_EQ(judge_paste(unknown, requests, kKeys + 501ms), Proof::proved) << cases[i].name;
        for (auto& r : requests) r.chromium = true;
        EXPECT_EQ(judge_paste(unknown, requests, kKeys + 501ms), cases[i].landed ? Proof::proved : Proof::unproved) << cases[i].name;
        // Another program's requests (a clipboard manager's) add nothing.
        for (auto& r : requests) r.client = kOther;
        EXPECT_EQ(judge_paste(rule, requests, kKeys + 501ms), Proof::unproved) << cases[i].name;
    }
}

// The witness on the virtual clock: a request told from another thread (as a selection's serving
// thread tells it) ends the wait at once; without one the wait ends at the bound and not before.
TEST(PasteProof, TheWitnessWakesOnARequestOrAtTheBound) {
    VirtualClock clock;
    desktop::SimDesktop desk;
    desk.set_window_client(5, kOwn);
    desk.set_window_client(6, kOther);
    desktop::SimClipboard clipboard;
    desktop::SimClipboard primary;
    clipboard.set_content({{desktop::kTextFormat, "dictated", true}});
    primary.set_content({{desktop::kTextFormat, "dictated", true}});
    {
        PasteWitness witness(desk, clock, {&clipboard, nullptr, &primary});
        ASSERT_TRUE(witness.watching());
        const ProofRule rule{kOwn, clock.awake(), {1, std::nullopt}, 500ms};
        Proof verdict = Proof::waiting;
        std::thread waiting([&] { verdict = witness.wait(rule); });
        ASSERT_TRUE(clock.await_waiters(1));
        EXPECT_EQ(clipboard.ask(6), "dictated");  // another program: the wait goes on
        clock.advance(100ms);
        ASSERT_TRUE(clock.await_waiters(1));
        EXPECT_EQ(primary.ask(5), "dictated");  // the window's own program, through the other selection
        waiting.join();
        EXPECT_EQ(verdict, Proof::proved);
        EXPECT_EQ(clock.awake(), rule.keys_at + 100ms);
    }
    {
        PasteWitness witness(desk, clock, {&clipboard});
        const ProofRule rule{kOwn, clock.awake(), {1, std::nullopt}, 500ms};
        Proof verdict = Proof::waiting;
        std::thread waiting([&] { verdict = witness.wait(rule); });
        ASSERT_TRUE(clock.await_waiters(1));
        clipboard.ask(6);
        clock.advance(499ms);
        ASSERT_TRUE(clock.await_waiters(1));
        EXPECT_EQ(verdict, Proof::waiting);
        clock.advance(1ms);
        waiting.join();
        EXPECT_EQ(verdict, Proof::unproved);
    }

    // A selection that cannot tell who asks proves nothing.
    class Mute final : public desktop::Clipboard {
    public:
        std::uint32_t sequence() override { return 1; }
        desktop::ClipResult<std::vector<desktop::ClipFormat>> content(std::size_t) override { return {}; }
        desktop::ClipResult<std::uint32_t> put(const std::vector<desktop::ClipFormat>&, bool) override { return 1; }
        desktop::ClipStatus give_back(std::uint32_t, const std::vector<desktop::ClipFormat>&) override { return {}; }
    } mute;
    PasteWitness deaf(desk, clock, {&clipboard, &mute});
    EXPECT_FALSE(deaf.watching());
}

}  // namespace
}  // namespace mivo::dictation
