// Delivery's readings over the Linux desktop and a real GTK window under Xvfb with the
// accessibility bus: the target, the text before the cursor, the window's texts, and learning from
// a correction typed into the entry after a dictation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/records/named_writers.hpp"
#include "dictation/delivery/focus_reading.hpp"
#include "dictation/delivery/learning.hpp"
#include "platform/desktop/atspi/linux_desktop.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::dictation {
namespace {

using namespace std::chrono_literals;

// Awake time moves by the sleeps asked for; each sleep lasts a twentieth of it in real time, so
// the application has time to answer. A hook runs before each sleep.
class QuickClock final : public Clock {
public:
    Nanos now{std::chrono::seconds(100)};
    std::function<void(int)> before_sleep;
    int sleeps = 0;
    std::int64_t wall_ms() const override { return 1'700'000'000'000; }
    Nanos awake() const override { return now; }
    Nanos boot() const override { return now; }
    void sleep_for(Nanos d) override {
        if (before_sleep) before_sleep(sleeps);
        ++sleeps;
        now += d;
        std::this_thread::sleep_for(d / 20);
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Nanos, const std::function<bool()>& p) override {
        return p();
    }
};

// The accessibility library joins one bus for the whole process, so the tests share one session.
struct Session {
    test_support::XServer server;
    std::optional<test_support::SessionBus> bus;
    std::optional<test_support::EntryApp> app;
    std::shared_ptr<desktop::Desktop> desk;
    std::string skip;

    // Puts the text in the entry and the caret at the given character; false when the window did
    // not confirm it.
    bool edit(const std::string& text, int caret) {
        if (!app->send("set " + text)) return false;
        bool set = false;
        while (!set) {
            auto line = app->line(5s);
            if (!line) return false;
            set = *line == "text: " + text;
        }
        if (!app->send("caret " + std::to_string(caret))) return false;
        for (;;) {
            auto line = app->line(5s);
            if (!line) return false;
            if (*line == "caret: " + std::to_string(caret)) return true;
        }
    }

    explicit Session(const std::string& text, int caret) {
        if (server.display.empty()) {
            skip = "no Xvfb";
            return;
        }
        setenv("DISPLAY", server.display.c_str(), 1);
        bus.emplace();
        if (bus->pid <= 0) {
            skip = "no session bus";
            return;
        }
        unsetenv("AT_SPI_BUS_ADDRESS");
        unsetenv("NO_AT_BRIDGE");
        app.emplace(MIVO_ENTRY_APP, text, caret);
        auto xid = app->line();
        if (!xid) {
            skip = "the entry window did not show";
            return;
        }
        test_support::activate(server.display, static_cast<xcb_window_t>(std::stoul(*xid)));
        auto made = desktop::make_linux_desktop();
        if (!made) {
            skip = made.error();
            return;
        }
        desk = *made;
        for (int i = 0; i < 100; ++i) {
            if (desk->accessibility()) {
                if (auto focus = desk->focused_element()) {
                    desk->release(focus->id);
                    return;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        skip = "no focused element on the accessibility bus";
    }
};

Session& session() {
    static Session s("", 0);
    return s;
}

TEST(DeliveryOnGtk, ReadsTheEntryAndItsWindow) {
    Session& s = session();
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    ASSERT_TRUE(s.edit("Dear Ana, we met in Zadar", 9));
    QuickClock clock;
    EXPECT_EQ(read_text_before_cursor(*s.desk, clock, kBeforeCursorUnits), "Dear Ana,");
    EXPECT_EQ(read_text_before_cursor(*s.desk, clock, 4), "Ana,");
    auto context = read_focus_context(*s.desk, clock);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->text, "Dear Ana, we met in Zadar");
    EXPECT_EQ(context->caret, 9u);

    auto texts = collect_window_texts(*s.desk, clock, WindowLimits{});
    ASSERT_TRUE(texts);
    ASSERT_FALSE(texts->texts.empty());
    EXPECT_EQ(texts->texts.front(), "Dear Ana, we met in Zadar");  // the entry has no name of its own
    EXPECT_NE(std::find(texts->texts.begin(), texts->texts.end(), "Notes for Zadar"), texts->texts.end());
    EXPECT_NE(std::find(texts->texts.begin(), texts->texts.end(), "Mivo entry test"), texts->texts.end());
    EXPECT_FALSE(texts->cut);
    EXPECT_GE(texts->nodes, 6u);  // entry, its box's three others, the box, the window...

    auto app = foreground_app_exe(*s.desk);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->file_name, "mivo_atspi_entry_app");
    auto target = focused_text_target(*s.desk, clock, app);
    ASSERT_TRUE(target) << target.error();
    EXPECT_NE(target->role, "caret");
    EXPECT_TRUE(focus_still_on_target(*s.desk, *target));
    release_target(*s.desk, *target);
}

TEST(DeliveryOnGtk, LearnsACorrectionTypedIntoTheEntry) {
    Session& s = session();
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    // As if "we met in paris" had just been pasted after "Hi: ".
    ASSERT_TRUE(s.edit("Hi: we met in paris", 19));
    QuickClock clock;
    auto target = focused_text_target(*s.desk, clock, foreground_app_exe(*s.desk));
    ASSERT_TRUE(target) << target.error();
    std::atomic<std::uint64_t> deliveries{1};
    bool typed = false;
    clock.before_sleep = [&](int sleep) {
        // After the first reading the user corrects the word; a newer dictation ends the watch.
        if (sleep == 1 && s.app->send("set Hi: we met in Paris")) {
            while (auto line = s.app->line(5s)) {
                if ((typed = *line == "text: Hi: we met in Paris")) break;
            }
        }
        if (sleep == 3) deliveries = 2;
    };
    auto learned = learn_words(*s.desk, clock, deliveries, 1, "d1", "we met in paris", *target);
    EXPECT_TRUE(typed);
    EXPECT_EQ(records::write_dictation_learned(learned),
              R"({"id":"d1","outcome":"learned","pairs":[{"heard":"paris","written":"Paris"}],"reads":2,"answerMs":7500})");
    release_target(*s.desk, *target);
}

}  // namespace
}  // namespace mivo::dictation
