#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "app/context/policy/app_configuration.hpp"
#include "app/windows/geometry.hpp"
#include "windows_fixture.hpp"
#include "tests/support/log_lines.hpp"

namespace mivo::app::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

// Without a tray host on the desktop nothing would bring a hidden window back, and nothing offers
// Quit: the close button quits through the quit path (its place saved all the same), which refuses
// while something records and asks on the main page; with a host it hides again.
TEST(MainWindowPlace, WithoutATrayHostCloseQuitsAskingFirstWhileSomethingRecords) {
    {
        DeskApp t;
        t.tray->set_host_present(false);
        t.capture->recording = true;
        t.sim->user_close("main");
        t.app->run_pending();
        EXPECT_EQ(t.saves.load(), 1);
        EXPECT_TRUE(t.visible("main"));
        EXPECT_FALSE(t.window("main").is_minimized().value_or(true));
        EXPECT_FALSE(t.app->exit_code().has_value());
        EXPECT_EQ(t.events("main", "mivo://tray"), (std::vector<nlohmann::json>{"quit-while-recording"}));
        t.capture->recording = false;
        t.sim->user_close("main");
        t.app->run_pending();
        EXPECT_EQ(t.saves.load(), 2);
        EXPECT_EQ(t.app->exit_code(), 0);
    }
    {
        DeskApp t;
        t.tray->set_host_present(false);
        t.tray->set_host_present(true);
        t.sim->user_close("main");
        t.app->run_pending();
        EXPECT_FALSE(t.visible("main"));
        EXPECT_FALSE(t.window("main").is_minimized().value_or(true));
        EXPECT_FALSE(t.app->exit_code().has_value());
    }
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
    EXPECT_EQ(mivo::test::without_log_times(err), "[mivo] warning window: could not write where the window is: the disk is full\n");
    EXPECT_FALSE(t.visible("main"));
}

// The main window's settings as the program builds it, settled by the store.
shell::WindowConfig prepared(DeskApp& t, const windows::WindowStateStore& store) {
    auto c = context::main_window_config(context::MainWindowDefinition{});
    store.prepare(*t.app, c);
    return c;
}

// Builds "main" anew from its settings, as the next start does (on the monitors set now).
void restart_main(DeskApp& t, const shell::WindowConfig& c) {
    ASSERT_TRUE(t.window("main").destroy().has_value());
    ASSERT_TRUE(t.app->build_window(c).has_value());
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
    EXPECT_EQ(read->position.x, 120);
    EXPECT_EQ(read->position.y, 80);
    EXPECT_EQ(read->size.width, 1100);
    EXPECT_EQ(read->size.height, 720);
    // Another window's settings are left alone; "main" comes back where it was.
    shell::WindowConfig pill;
    pill.label = "pill";
    store.prepare(*t.app, pill);
    EXPECT_FALSE(pill.position.has_value());
    auto c = prepared(t, store);
    ASSERT_TRUE(c.position.has_value());
    EXPECT_EQ(c.position->x, 120);
    EXPECT_EQ(c.inner_size->width, 1100);
    // a damaged file restores nothing: the default size, placed by the window manager
    { std::ofstream(file) << "{\"x\":1"; }
    EXPECT_FALSE(store.read().has_value());
    c = prepared(t, store);
    EXPECT_FALSE(c.position.has_value());
    EXPECT_EQ(c.inner_size->width, 1100);
    EXPECT_EQ(c.inner_size->height, 720);
    { std::ofstream(file) << R"({"x":1,"y":2,"width":"wide","height":720,"maximized":false,"fullscreen":false})"; }
    EXPECT_FALSE(store.read().has_value());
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
    EXPECT_EQ(store.read()->position.x, 300);
    ASSERT_TRUE(t.window("main").show().has_value());
    ASSERT_TRUE(t.window("main").minimize().has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    EXPECT_EQ(store.read()->position.x, 300);
    ASSERT_TRUE(t.window("main").unminimize().has_value());
    ASSERT_TRUE(store.save(*t.app).has_value());
    EXPECT_EQ(store.read()->position.x, 0);
}

// The file keeps logical pixels: a window saved at 200 % or 150 % comes back at 100 % with the same
// logical place and size, not grown by the scale it was saved at, and the other way round.
TEST(WindowStateStore, PlaceAndSizeAreKeptInLogicalPixels) {
    struct Row {
        double saved_at, opened_at;
    } rows[] = {{2.0, 1.0}, {1.5, 1.0}, {1.0, 2.0}, {1.25, 1.25}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.saved_at) + " then " + std::to_string(r.opened_at));
        DeskApp t;
        windows::WindowStateStore store(t.dir / "window-state.json");
        auto screen = [](double s) { return monitor(0, 0, std::uint32_t(2560 * s), std::uint32_t(1440 * s), s); };
        t.sim->set_monitors({screen(r.saved_at)});
        auto c = context::main_window_config(context::MainWindowDefinition{});
        c.position = shell::LogicalPosition{200, 120};
        c.inner_size = shell::LogicalSize{800, 560};
        restart_main(t, c);
        EXPECT_EQ(*t.window("main").size(), windows::physical_size(800, 560, r.saved_at));
        ASSERT_TRUE(store.save(*t.app).has_value());
        auto saved = store.read();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->size.width, 800);
        EXPECT_EQ(saved->size.height, 560);
        EXPECT_EQ(saved->position.x, 200);
        EXPECT_EQ(saved->position.y, 120);
        t.sim->set_monitors({screen(r.opened_at)});
        restart_main(t, prepared(t, store));
        EXPECT_EQ(*t.window("main").size(), windows::physical_size(800, 560, r.opened_at));
        EXPECT_EQ(*t.window("main").position(), windows::physical_position(200, 120, r.opened_at));
    }
}

// A place saved on a big screen comes back inside the work area of the screen there is now.
TEST(WindowStateStore, ASavedPlaceIsBroughtOntoTheScreenThereIsNow) {
    DeskApp t;
    windows::WindowStateStore store(t.dir / "window-state.json");
    { std::ofstream(t.dir / "window-state.json") << R"({"x":300,"y":150,"width":1100,"height":720,"maximized":false,"fullscreen":false})"; }
    t.sim->set_monitors({monitor(0, 0, 1280, 800, 1.0)});
    t.sim->set_frame_extents(shell::FrameExtents{1, 1, 20, 1});
    auto c = prepared(t, store);
    ASSERT_TRUE(c.position.has_value());
    EXPECT_EQ(c.position->x, 1280 - 1102);
    EXPECT_EQ(c.position->y, 800 - 741);
    EXPECT_EQ(c.inner_size->width, 1100);
    EXPECT_EQ(c.inner_size->height, 720);
    auto min_is = [&](double w, double h) {
        return c.min_inner_size && c.min_inner_size->width == w && c.min_inner_size->height == h;
    };
    EXPECT_TRUE(min_is(720, 520));
    // Nothing saved: the default size made to fit (960 x 540 logical at 200 %), placed by the
    // window manager; where the work area is smaller than the window's minimum (640 x 400 logical
    // at 200 % on 1280 x 800), the whole work area, and the minimum the window manager is told
    // yields to it.
    std::filesystem::remove(t.dir / "window-state.json");
    t.sim->set_monitors({monitor(0, 0, 1920, 1080, 2.0)});
    c = prepared(t, store);
    EXPECT_FALSE(c.position.has_value());
    EXPECT_EQ(c.inner_size->width, 959);
    EXPECT_EQ(c.inner_size->height, 529);
    EXPECT_TRUE(min_is(720, 520));
    t.sim->set_monitors({monitor(0, 0, 1280, 800, 2.0)});
    c = prepared(t, store);
    EXPECT_FALSE(c.position.has_value());
    EXPECT_EQ(c.inner_size->width, 639);
    EXPECT_EQ(c.inner_size->height, 389);
    EXPECT_TRUE(min_is(639, 389));
}

// A first start (nothing saved): the window manager places the window and confirms the place, the
// window is hidden to the tray and shown again, and the file stays unwritten; a move, a resize or a
// maximising of the person's is saved.
TEST(WindowStateStore, AFirstStartSavesNoPlaceUntilThePersonMovesTheWindow) {
    struct Row {
        const char* name;
        std::function<void(DeskApp&)> person;
        std::string want;
    } rows[] = {
        {"moved",
         [](DeskApp& t) {
             t.sim->user_move("main", {100, 60});
             t.app->run_pending();
         },
         R"({"fullscreen":false,"height":529,"maximized":false,"width":959,"x":50,"y":30})"},
        {"resized",
         [](DeskApp& t) {
             t.sim->user_resize("main", {1600, 1000});
             t.app->run_pending();
         },
         R"({"fullscreen":false,"height":500,"maximized":false,"width":800,"x":0,"y":7})"},
        {"maximized", [](DeskApp& t) { ASSERT_TRUE(t.window("main").maximize().has_value()); },
         R"({"fullscreen":false,"height":529,"maximized":true,"width":959,"x":0,"y":7})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DeskApp t;
        const auto file = t.dir / "window-state.json";
        windows::WindowStateStore store(file);
        t.sim->set_monitors({monitor(0, 0, 1920, 1080, 2.0)});
        t.sim->set_frame_extents(shell::FrameExtents{1, 1, 20, 1});
        restart_main(t, prepared(t, store));
        for (int i = 0; i < 3; ++i) {
            t.sim->user_move("main", {0, 14});  // where the window manager puts it
            t.app->run_pending();
            ASSERT_TRUE(store.save(*t.app).has_value());
        }
        ASSERT_TRUE(t.window("main").hide().has_value());
        ASSERT_TRUE(t.window("main").show().has_value());
        ASSERT_TRUE(store.save(*t.app).has_value());
        EXPECT_FALSE(std::filesystem::exists(file)) << slurp(file);
        r.person(t);
        ASSERT_TRUE(store.save(*t.app).has_value());
        EXPECT_EQ(slurp(file), r.want);
    }
}

// Saved at 1100 x 720 at 300,150, one start at 200 % on 1920 x 1080 shows it fitted (959 x 527 at
// 0,0); the window manager's settling of the window and the saves it sets off (and an end of the
// program, which saves nothing more) leave the file as the person left it, so the next start at
// 100 % opens it there. A move or a resize of the person's is saved, and so is every one after it.
TEST(WindowStateStore, APlaceFittedToThisScreenIsKeptUntilThePersonMovesTheWindow) {
    const std::string saved_text = R"({"x":300,"y":150,"width":1100,"height":720,"maximized":false,"fullscreen":false})";
    struct Row {
        const char* name;
        std::function<void(DeskApp&)> person;  // what the person does to the fitted window
        std::string want;                      // what the file then holds
    } rows[] = {
        {"moved",
         [](DeskApp& t) {
             t.sim->user_move("main", {100, 60});
             t.app->run_pending();
         },
         R"({"fullscreen":false,"height":527,"maximized":false,"width":959,"x":50,"y":30})"},
        {"resized",
         [](DeskApp& t) {
             t.sim->user_resize("main", {1600, 1000});
             t.app->run_pending();
         },
         R"({"fullscreen":false,"height":500,"maximized":false,"width":800,"x":0,"y":0})"},
        {"maximized",
         [](DeskApp& t) {
             ASSERT_TRUE(t.window("main").maximize().has_value());
             ASSERT_TRUE(t.window("main").set_size({1920, 1054}).has_value());
         },
         R"({"fullscreen":false,"height":720,"maximized":true,"width":1100,"x":300,"y":150})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DeskApp t;
        const auto file = t.dir / "window-state.json";
        { std::ofstream(file) << saved_text; }
        windows::WindowStateStore store(file);
        t.sim->set_monitors({monitor(0, 0, 1920, 1080, 2.0)});
        t.sim->set_frame_extents(shell::FrameExtents{1, 1, 24, 2});
        restart_main(t, prepared(t, store));
        ASSERT_EQ(*t.window("main").position(), (shell::PhysicalPosition{0, 0}));
        ASSERT_EQ(*t.window("main").size(), (shell::PhysicalSize{1918, 1054}));
        // The window manager confirms the place it was given, more than once; each time it is saved.
        for (int i = 0; i < 3; ++i) {
            t.sim->user_move("main", {0, 0});
            t.sim->user_resize("main", {1918, 1054});
            t.app->run_pending();
            ASSERT_TRUE(store.save(*t.app).has_value());
        }
        // Hidden to the tray and shown again, it is still where the program put it.
        ASSERT_TRUE(t.window("main").hide().has_value());
        ASSERT_TRUE(t.window("main").show().has_value());
        ASSERT_TRUE(store.save(*t.app).has_value());
        EXPECT_EQ(slurp(file), saved_text);
        {
            DeskApp next;  // the next start, at 100 %
            auto c = prepared(next, windows::WindowStateStore(file));
            ASSERT_TRUE(c.position.has_value());
            EXPECT_EQ(c.position->x, 300);
            EXPECT_EQ(c.position->y, 150);
            EXPECT_EQ(c.inner_size->width, 1100);
            EXPECT_EQ(c.inner_size->height, 720);
        }
        r.person(t);
        ASSERT_TRUE(store.save(*t.app).has_value());
        EXPECT_EQ(slurp(file), r.want);
        // From then on the window's place is the person's: back where the program had put it, it is saved there.
        if (t.window("main").is_maximized().value_or(false)) {
            ASSERT_TRUE(t.window("main").unmaximize().has_value());
        }
        ASSERT_TRUE(t.window("main").set_position({0, 0}).has_value());
        ASSERT_TRUE(t.window("main").set_size({1918, 1054}).has_value());
        ASSERT_TRUE(store.save(*t.app).has_value());
        EXPECT_EQ(slurp(file), R"({"fullscreen":false,"height":527,"maximized":false,"width":959,"x":0,"y":0})");
    }
}

// Moved to 200,150 at 1100 x 720, then maximized (the window manager makes it cover the work area):
// the file keeps the normal place and size with the maximized mark, and the next start builds the
// window maximized with that place and size as the ones it goes back to.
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
        EXPECT_EQ(kept->position.x, 200) << full;
        EXPECT_EQ(kept->size.width, 1100) << full;
        EXPECT_EQ(kept->maximized, !full);
        EXPECT_EQ(kept->fullscreen, full);
        // The next start: built in that state, with the normal place to go back to.
        DeskApp next;
        auto c = prepared(next, windows::WindowStateStore(file));
        EXPECT_EQ(c.maximized, !full);
        EXPECT_EQ(c.fullscreen, full);
        ASSERT_TRUE(c.position.has_value());
        EXPECT_EQ(c.position->x, 200);
        EXPECT_EQ(c.position->y, 150);
        EXPECT_EQ(c.inner_size->width, 1100);
        EXPECT_EQ(c.inner_size->height, 720);
        restart_main(next, c);
        EXPECT_EQ(next.window("main").is_maximized().value_or(false), !full);
        EXPECT_EQ(next.window("main").is_fullscreen().value_or(false), full);
        // Saved while still so, the file keeps the normal place.
        ASSERT_TRUE(windows::WindowStateStore(file).save(*next.app).has_value());
        EXPECT_EQ(store.read()->size.width, 1100);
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
    EXPECT_EQ(store.read()->position.x, 260);
    EXPECT_FALSE(store.read()->maximized);
}

// The shell's window-state facility settles "main" when it is built, and only "main".
TEST(WindowStateStore, TheFacilitySettlesMainWhenItIsBuilt) {
    auto dir = fresh_temp_dir("mivo-window-state");
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    std::filesystem::create_directories(dir / "app.mivo.desktop");
    { std::ofstream(dir / "app.mivo.desktop" / "window-state.json") << R"({"x":40,"y":30,"width":900,"height":600,"maximized":true,"fullscreen":false})"; }
    auto sim = std::make_shared<shell::SimBackend>();
    shell::AppBuilder b;
    b.plugin(windows::window_state_plugin());
    auto built = b.build(sim);
    ASSERT_TRUE(built.has_value());
    auto& app = **built;
    ASSERT_TRUE(app.build_window(context::main_window_config(context::MainWindowDefinition{})).has_value());
    EXPECT_EQ(*app.window("main")->position(), (shell::PhysicalPosition{40, 30}));
    EXPECT_EQ(*app.window("main")->size(), (shell::PhysicalSize{900, 600}));
    EXPECT_TRUE(app.window("main")->is_maximized().value_or(false));
    shell::WindowConfig other;
    other.label = "helper-1";
    other.inner_size = shell::LogicalSize{440, 60};
    ASSERT_TRUE(app.build_window(other).has_value());
    EXPECT_EQ(*app.window("helper-1")->size(), (shell::PhysicalSize{440, 60}));
    EXPECT_FALSE(app.window("helper-1")->is_maximized().value_or(true));
    unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace mivo::app::testing
