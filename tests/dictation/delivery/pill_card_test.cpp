// The pill card's copy and close reports.
#include <gtest/gtest.h>

#include "dictation/delivery/pill_card.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

// The emit and clipboard callbacks capture this, so a Card has to stay where it was built; each
// test keeps one as a local. Payloads land in after without their event name, and history takes
// the first format's bytes of each clipboard change that is not empty.
struct Card {
    test_support::TempDir tmp;
    VirtualClock clock;
    std::shared_ptr<desktop::SimClipboard> clip = std::make_shared<desktop::SimClipboard>();
    DeliveryHost host;
    std::vector<json::Value> after;
    std::vector<std::string> history;
    Emit emit = [this](std::string_view, json::Value p) { after.push_back(std::move(p)); };
    Card() {
        host.clipboard = clip;
        host.clock = &clock;
        host.data_folder = [this]() -> Result<std::filesystem::path> { return tmp.path(); };
        clip->observe([this](const std::vector<desktop::ClipFormat>& f) {
            if (!f.empty()) history.push_back(f[0].bytes);
        });
    }
    // Needs at least one emitted payload: back() on an empty vector is undefined.
    json::Value last() const { return after.back(); }
};

json::Value report(json::Value id, const char* outcome, json::Value error) {
    return json::Value{{"id", id}, {"outcome", outcome}, {"error", error}};
}

TEST(DeliveryPillCard, CopyPutsAPlainCopyOnTheClipboard) {
    Card c;
    on_pill_copy(c.host, c.emit, json::Value{{"id", "17"}, {"text", "hello"}});
    EXPECT_EQ(c.last(), report("17", "copied", nullptr));
    EXPECT_EQ(c.history, std::vector<std::string>{"hello"});  // a copy the user made, seen by histories
    EXPECT_FALSE(c.clip->marked_private());

    // A missing text and a null text are one case, and the id still comes back so the page can
    // match the failure to its card.
    for (json::Value payload : {json::Value{{"id", "17"}}, json::Value{{"id", "17"}, {"text", nullptr}}}) {
        on_pill_copy(c.host, c.emit, payload);
        EXPECT_EQ(c.last(), report("17", "copy-failed", "pill-copy carried no text"));
    }
    // A payload that is no object has no id to give back, so the report carries null. The numeric
    // id below is refused too: ids are strings here.
    on_pill_copy(c.host, c.emit, json::Value(3));
    EXPECT_EQ(c.last()["id"], nullptr);
    EXPECT_TRUE(c.last()["error"].get<std::string>().starts_with("pill-copy payload: ")) << c.last();
    on_pill_copy(c.host, c.emit, json::Value{{"id", 17}, {"text", "x"}});
    EXPECT_TRUE(c.last()["error"].get<std::string>().starts_with("pill-copy payload: ")) << c.last();

    // Arms one refusal. The text is empty on purpose: an empty string is still a text, so the
    // error must name the clipboard and not a missing text.
    c.clip->fail_puts(1);
    on_pill_copy(c.host, c.emit, json::Value{{"id", "18"}, {"text", ""}});
    EXPECT_EQ(c.last(), report("18", "copy-failed", "the clipboard refused the copy"));
    EXPECT_EQ(c.history, std::vector<std::string>{"hello"});  // the refused text never showed
}

TEST(DeliveryPillCard, CloseFallsBackOnThePendingCard) {
    Card c;
    // The payload's own id wins over this one. The first close reports "17" and the second, whose
    // payload is unreadable, falls back on "c5"; after that the pending id is cleared.
    c.host.open_card_id = "c5";
    on_pill_close(c.host, c.emit, json::Value{{"id", "17"}, {"text", "hello"}});
    EXPECT_EQ(c.last(), report("17", "closed", nullptr));
    on_pill_close(c.host, c.emit, json::Value("bad"));
    EXPECT_EQ(c.last(), report("c5", "closed", nullptr));
    EXPECT_EQ(c.host.open_card_id, std::nullopt);
}

}  // namespace
}  // namespace mivo::dictation
