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

// Without a tray host on the desktop nothing would bring a hidden window back: the close button
// minimises the window instead (its place saved all the same); with a host it hides again.
TEST(MainWindowPlace, WithoutATrayHostCloseMinimises) {
    DeskApp t;
    t.tray->set_host_present(false);
    t.sim->user_close("main");
    t.app->run_pending();
    EXPECT_EQ(t.saves.load(), 1);
    EXPECT_TRUE(t.visible("main"));
    EXPECT_TRUE(t.window("main").is_minimized().value_or(false));
    EXPECT_FALSE(t.app->exit_code().has_value());
    ASSERT_TRUE(t.window("main").unminimize().has_value());
    t.tray->set_host_present(true);
    t.sim->user_close("main");
    t.app->run_pending();
    EXPECT_FALSE(t.visible("main"));
    EXPECT_FALSE(t.window("main").is_minimized().value_or(true));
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

// Moved to 200,150 at 1100 x 720, then maximized (the window manager makes it cover the work area):
// the file keeps the normal place and size with the maximized mark, and a restart restores that place
// before it maximizes, so un-maximizing puts the window back where it was.
TEST(WindowStateStore, AMaximizedWindowKeepsItsNormalPlace) {
    DeskApp t;
    auto file = t.dir / "window-state.json";
    windows::WindowStateStore store(file);
    ASSERT_TRUE(t.window("main").set_position({200, 150}).has_value());
    ASSERT_TRUE(t.window("main").set_size({1100, 720}).has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    for (bool full : {false, true}) {
        if (full) {
            ASSERT_TRUE(t.window("main").set_fullscreen(true).has_value());
        } else {
            ASSERT_TRUE(t.window("main").maximize().has_value());
        }
        ASSERT_TRUE(t.window("main").set_position({0, 0}).has_value());
        ASSERT_TRUE(t.window("main").set_size({1280, 781}).has_value());
        ASSERT_TRUE(store.save(*t.app).has_value());
        auto kept = store.read();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->position, (shell::PhysicalPosition{200, 150})) << full;
        EXPECT_EQ(kept->size, (shell::PhysicalSize{1100, 720})) << full;
        EXPECT_EQ(kept->maximized, !full);
        EXPECT_EQ(kept->fullscreen, full);
        // The next start: the normal place first, then the state.
        DeskApp next;
        windows::WindowStateStore(file).restore(*next.app);
        EXPECT_EQ(*next.window("main").position(), (shell::PhysicalPosition{200, 150}));
        EXPECT_EQ(*next.window("main").size(), (shell::PhysicalSize{1100, 720}));
        EXPECT_EQ(next.window("main").is_maximized().value_or(false), !full);
        EXPECT_EQ(next.window("main").is_fullscreen().value_or(false), full);
        if (full) {
            ASSERT_TRUE(t.window("main").set_fullscreen(false).has_value());
        } else {
            ASSERT_TRUE(t.window("main").unmaximize().has_value());
        }
        ASSERT_TRUE(t.window("main").set_position({200, 150}).has_value());
        ASSERT_TRUE(t.window("main").set_size({1100, 720}).has_value());
    }
    // Made normal again and moved, the new place is saved as before.
    ASSERT_TRUE(t.window("main").set_position({260, 90}).has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    EXPECT_EQ(store.read()->position, (shell::PhysicalPosition{260, 90}));
    EXPECT_FALSE(store.read()->maximized);
}

}  // namespace
}  // namespace mivo::app::testing
