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
        std::size_t needed;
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
        {"one of the two a browser makes", 2, {{kOwn, kKeys + 20ms}, {kOther, kKeys + 30ms}}, kKeys + 501ms,
         Proof::unproved},
        {"both of the two a browser makes", 2, {{kOwn, kKeys + 20ms}, {kOwn, kKeys + 31ms}}, kKeys + 31ms, Proof::proved},
        {"one before the keys and one after", 2, {{kOwn, kKeys - 20ms}, {kOwn, kKeys + 31ms}}, kKeys + 501ms,
         Proof::unproved},
    };
    for (const auto& c : cases) {
        const ProofRule rule{kOwn, kKeys, c.needed, 500ms};
        EXPECT_EQ(judge_paste(rule, c.requests, c.now), c.expected) << c.name;
    }
    EXPECT_EQ(unproved_paste_text(500ms), "nothing took the paste in 500 ms");
}

TEST(PasteProof, BrowsersOnChromiumAskTwiceInAPasteThatLands) {
    EXPECT_EQ(paste_requests("Chromium"), 2u);
    EXPECT_EQ(paste_requests("Google-chrome"), 2u);
    EXPECT_EQ(paste_requests("chromium"), 1u);  // the instance name, not the class
    EXPECT_EQ(paste_requests("firefox-esr"), 1u);
    EXPECT_EQ(paste_requests("XTerm"), 1u);
    EXPECT_EQ(paste_requests(""), 1u);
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
        const ProofRule rule{kOwn, clock.awake(), 1, 500ms};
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
        const ProofRule rule{kOwn, clock.awake(), 1, 500ms};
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
