#include <gtest/gtest.h>

#include <fstream>

#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

using namespace std::chrono_literals;

// Moves `main` as the user would; the handler runs on the event loop.
void user_moves(DeskApp& t, std::int32_t x) {
    t.sim->user_move("main", {x, 10});
    t.app->run_pending();
}

// Moves the virtual clock once the placement worker sleeps on it (with the pill's watch absent, it
// is the only sleeper).
void advance(DeskApp& t, std::chrono::milliseconds d) {
    ASSERT_TRUE(t.clock.await_waiters(1));
    t.clock.advance(d);
}

TEST(MainWindowPlace, FiveMovesSaveOnceAfterTheLast) {
    DeskApp t;
    for (int i = 0; i < 5; ++i) {
        user_moves(t, 100 + i);
        if (i < 4) advance(t, 100ms);
    }
    advance(t, 499ms);
    t.app->run_pending();
    EXPECT_EQ(t.saves.load(), 0);
    advance(t, 1ms);
    EXPECT_TRUE(t.pump_until([&] { return t.saves.load() == 1; }));
    advance(t, 2000ms);
    t.app->run_pending();
    EXPECT_EQ(t.saves.load(), 1);
    EXPECT_EQ(t.desk().place.generation(), 5u);
}

TEST(MainWindowPlace, CloseSavesAtOnceAndHidesAndThePendingSaveStillComes) {
    DeskApp t;
    user_moves(t, 300);
    t.sim->user_resize("main", {800, 600});
    t.app->run_pending();
    advance(t, 200ms);
    t.sim->user_close("main");
    t.app->run_pending();
    EXPECT_EQ(t.saves.load(), 1);
    EXPECT_FALSE(t.visible("main"));
    EXPECT_TRUE(t.app->window("main").has_value());
    EXPECT_FALSE(t.app->exit_code().has_value());
    advance(t, 300ms);
    EXPECT_TRUE(t.pump_until([&] { return t.saves.load() == 2; }));
}

TEST(MainWindowPlace, OtherWindowsNeverSaveOrHide) {
    DeskApp t;
    for (const char* label : {"pill", "card-3", "helper-1"}) {
        shell::WindowConfig c;
        c.label = label;
        ASSERT_TRUE(t.app->build_window(c).has_value());
        t.sim->user_move(label, {5, 5});
        t.sim->user_close(label);
        t.app->run_pending();
        EXPECT_FALSE(t.app->window(label).has_value()) << label;
    }
    advance(t, 1000ms);
    t.app->run_pending();
    EXPECT_EQ(t.saves.load(), 0);
    EXPECT_EQ(t.desk().place.generation(), 0u);
}

TEST(MainWindowPlace, AFailedSaveIsOneLineOnStandardError) {
    DeskApp t;
    t.save_fails = true;
    ::testing::internal::CaptureStderr();
    t.sim->user_close("main");
    t.app->run_pending();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[window-place] could not write where the window is: the disk is full\n");
    EXPECT_FALSE(t.visible("main"));
}

TEST(WindowStateStore, SavesAndRestoresTheMainWindowOnly) {
    DeskApp t;
    auto file = t.dir / "state" / "window-state.json";
    windows::WindowStateStore store(file);
    ASSERT_TRUE(t.window("main").set_position({120, 80}).has_value());
    ASSERT_TRUE(t.window("main").set_size({1100, 720}).has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    auto read = store.read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->position, (shell::PhysicalPosition{120, 80}));
    EXPECT_EQ(read->size, (shell::PhysicalSize{1100, 720}));
    ASSERT_TRUE(t.window("main").set_position({0, 0}).has_value());
    ASSERT_TRUE(t.window("main").set_size({10, 10}).has_value());
    store.restore(*t.app);
    EXPECT_EQ(*t.window("main").position(), (shell::PhysicalPosition{120, 80}));
    EXPECT_EQ(*t.window("main").size(), (shell::PhysicalSize{1100, 720}));
    // a damaged file restores nothing
    { std::ofstream(file) << "{\"x\":1"; }
    EXPECT_FALSE(store.read().has_value());
    store.restore(*t.app);
    EXPECT_EQ(*t.window("main").position(), (shell::PhysicalPosition{120, 80}));
    EXPECT_FALSE(windows::WindowStateStore(std::nullopt).save(*t.app).has_value());
}

// Hidden (closed to the tray) or minimized, the window is not where the user left it: a save then
// keeps the place saved before.
TEST(WindowStateStore, AWindowOffTheScreenKeepsItsSavedPlace) {
    DeskApp t;
    auto file = t.dir / "window-state.json";
    windows::WindowStateStore store(file);
    ASSERT_TRUE(t.window("main").set_position({300, 100}).has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    ASSERT_TRUE(t.window("main").hide().has_value());
    ASSERT_TRUE(t.window("main").set_position({0, 0}).has_value());  // where a hidden window is told to be
    ASSERT_TRUE(store.save(*t.app).has_value());
    EXPECT_EQ(store.read()->position, (shell::PhysicalPosition{300, 100}));
    ASSERT_TRUE(t.window("main").show().has_value());
    ASSERT_TRUE(t.window("main").minimize().has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    EXPECT_EQ(store.read()->position, (shell::PhysicalPosition{300, 100}));
    ASSERT_TRUE(t.window("main").unminimize().has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    EXPECT_EQ(store.read()->position, (shell::PhysicalPosition{0, 0}));
}

}  // namespace
}  // namespace mivo::app::testing
