// The main window as a person meets it on a desktop: an X server of our own (never a display a
// running Mivo may use) with a window manager (openbox), a private session bus and a tray host
// stand-in that clicks the icon the way a panel does. The window is built from the program's own
// configuration; the sign-in case runs the whole program with its own pages. Skipped where Xvfb or
// openbox is missing.
// Long on purpose: its cases share the fixture below (an X server, a window manager, a bus and a
// tray host) and the readers of the server's window state beside it, which nothing else uses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/context/embedded/ui_files.hpp"
#include "app/context/policy/app_configuration.hpp"
#include "app/quit_path.hpp"
#include "app/run.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/windows_desktop.hpp"
#include "app/windows/geometry.hpp"
#include "app/windows/panels.hpp"
#include "app/windows/window_fit.hpp"
#include "core/runtime/data_dir.hpp"
#include "platform/audio/audio.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "platform/decoder/linux/libav_decoder.hpp"
#include "platform/dialog/gtk/gtk_panels.hpp"
#include "platform/input/sim/sim_input.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/app_icon.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/tray/linux/indicator_tray.hpp"
#include "tests/app/windows/gtk_desktop_support.hpp"
#include "tests/app/windows/split_screen.hpp"
#include "tests/service/standin_harness.hpp"
#include "tests/support/x_session.hpp"

// GDK's X11 call for a window's X id, declared here: its header brings Xlib, whose Status macro
// would rename ours.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace mivo::app::windows {
namespace {

// A page that paints nothing of its own and says when it has reached the program.
const char* kPlainPage = R"(<!doctype html><html><head><title>loading</title><script>
var b = window.__MIVO_BRIDGE__;
b.onmessage = function (t) { if (JSON.parse(t).id === 1) document.title = 'spoke'; };
b.send(JSON.stringify({id: 1, cmd: 'echo', args: {}}));
</script></head><body></body></html>)";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One connection of the test's own to the X server, asking what a person would see.
class Looker {
public:
    Looker() : c_(xcb_connect(nullptr, nullptr)) { root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    ~Looker() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    bool viewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return v;
    }
    // The colour (0xRRGGBB) at the window's middle, as the screen shows it.
    std::optional<std::uint32_t> middle_colour(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!g) return std::nullopt;
        const auto x = std::int16_t(g->width / 2), y = std::int16_t(g->height / 2);
        free(g);
        auto* img = xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, x, y, 1, 1, ~0u), nullptr);
        if (!img || xcb_get_image_data_length(img) < 4) {
            free(img);
            return std::nullopt;
        }
        const std::uint8_t* p = xcb_get_image_data(img);  // 24-bit depth: B, G, R, unused
        std::uint32_t rgb = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
        free(img);
        return rgb;
    }
    // The window's top-left corner on the screen.
    std::optional<shell::PhysicalPosition> origin(xcb_window_t w) {
        auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        if (!t) return std::nullopt;
        shell::PhysicalPosition p{t->dst_x, t->dst_y};
        free(t);
        return p;
    }
    // The smallest size the window tells the window manager it may take (WM_NORMAL_HINTS).
    std::optional<shell::PhysicalSize> min_size(xcb_window_t w) {
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
                                         nullptr);
        std::optional<shell::PhysicalSize> size;
        if (r && xcb_get_property_value_length(r) >= 7 * 4) {
            auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
            constexpr std::uint32_t kMinSize = 1u << 4;
            size = (v[0] & kMinSize) ? shell::PhysicalSize{v[5], v[6]} : shell::PhysicalSize{0, 0};
        }
        free(r);
        return size;
    }
    // The window's inner size as the server has it.
    std::optional<shell::PhysicalSize> size(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!g) return std::nullopt;
        shell::PhysicalSize s{g->width, g->height};
        free(g);
        return s;
    }
    // What the window manager draws around the window (_NET_FRAME_EXTENTS: left, right, top, bottom).
    std::optional<shell::FrameExtents> frame(xcb_window_t w) {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, test_support::intern(c_, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
            nullptr);
        std::optional<shell::FrameExtents> f;
        if (r && xcb_get_property_value_length(r) == 16) {
            auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
            f = shell::FrameExtents{v[0], v[1], v[2], v[3]};
        }
        free(r);
        return f;
    }
    // A panel along the screen's top edge, `height` pixels high, that the window manager keeps out
    // of the work area (a dock with a strut), as a desktop's panel is.
    void dock_at_top(std::uint32_t height) {
        const shell::PhysicalSize s = screen();
        const xcb_window_t w = xcb_generate_id(c_);
        const xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, std::uint16_t(s.width), std::uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, 0, nullptr);
        const xcb_atom_t dock = test_support::intern(c_, "_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, test_support::intern(c_, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                            32, 1, &dock);
        const std::uint32_t strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, s.width - 1, 0, 0};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, test_support::intern(c_, "_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_map_window(c_, w);
        xcb_flush(c_);
    }
    // The work area's top and bottom edges as the window manager sets them (_NET_WORKAREA of the
    // first desktop).
    std::optional<std::pair<std::int64_t, std::int64_t>> work_area_rows() {
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root_, test_support::intern(c_, "_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
        std::optional<std::pair<std::int64_t, std::int64_t>> rows;
        if (r && xcb_get_property_value_length(r) >= 16) {
            auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
            rows = std::make_pair(std::int64_t(v[1]), std::int64_t(v[1]) + v[3]);
        }
        free(r);
        return rows;
    }
    shell::PhysicalSize screen() const {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        return {s->width_in_pixels, s->height_in_pixels};
    }
    // The window's frame: its ancestor that is a child of the root (the window itself when unframed).
    xcb_window_t top_level(xcb_window_t w) {
        for (;;) {
            auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
            if (!t) return w;
            const xcb_window_t parent = t->parent;
            free(t);
            if (parent == root_ || parent == XCB_NONE) return w;
            w = parent;
        }
    }
    // Whether the screen shows `a` above `b` where they overlap: their frames in the root's stacking
    // order (its children, bottom first).
    bool stacked_above(xcb_window_t a, xcb_window_t b) {
        const xcb_window_t fa = top_level(a), fb = top_level(b);
        auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!t) return false;
        const xcb_window_t* kids = xcb_query_tree_children(t);
        int ia = -1, ib = -1;
        for (int i = 0; i < xcb_query_tree_children_length(t); ++i) {
            if (kids[i] == fa) ia = i;
            if (kids[i] == fb) ib = i;
        }
        free(t);
        return ia >= 0 && ib >= 0 && ia > ib;
    }
    // Destroys the window from this connection, as `xdotool windowclose` does.
    void destroy(xcb_window_t w) {
        xcb_destroy_window(c_, w);
        xcb_flush(c_);
    }
    // Asks the window manager to close the window, as its title bar's close button does.
    void close_through_window_manager(xcb_window_t w) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = test_support::intern(c_, "_NET_CLOSE_WINDOW");
        e.data.data32[1] = 2;  // from a pager or panel
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

std::string hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", rgb);
    return text;
}

// Which of `names` the open panel's current filter shows, with the panel shown through the GTK
// panels as the program shows it; the panel is then closed without a choice.
std::map<std::string, bool> panel_shows(shell::App& app, dialog::Panels& panels, const dialog::FileFilter& filter,
                                        const std::vector<std::string>& names, std::string& failure,
                                        std::string* title = nullptr) {
    std::map<std::string, bool> shown;
    std::atomic<bool> answered{false};
    panels.open_one(std::string(kImportTitle), filter, [&](std::optional<std::string> path) {
        if (path) failure = "the panel closed with a choice";
        answered = true;
    });
    std::atomic<GtkWidget*> dialog{nullptr};
    bool found = wait_for([&] {
        (void)app.run_on_main([&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    dialog = GTK_WIDGET(l->data);
            g_list_free(all);
        });
        return dialog.load() != nullptr;
    });
    if (!found) {
        failure = "no open panel was shown";
        return shown;
    }
    std::atomic<bool> read{false};
    (void)app.run_on_main([&] {
        if (title) {
            const char* t = gtk_window_get_title(GTK_WINDOW(dialog.load()));
            *title = t ? t : "(none)";
        }
        GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog.load()));
        for (const auto& name : names) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name.c_str();
            shown[name] = f && gtk_file_filter_filter(f, &info);
        }
        gtk_dialog_response(GTK_DIALOG(dialog.load()), GTK_RESPONSE_CANCEL);
        read = true;
    });
    if (!wait_for([&] { return read.load() && answered.load(); })) failure = "the open panel did not close";
    return shown;
}

// Puts a panel of `height` pixels along the top of the screen, kept by the connection `panel`: a
// window manager that has only just announced itself may not take a panel mapped at once into its
// work area, so another panel goes up each second until it has. Answers the work area's rows.
std::optional<std::pair<std::int64_t, std::int64_t>> raise_top_panel(Looker& panel, std::uint32_t height) {
    std::optional<std::pair<std::int64_t, std::int64_t>> rows;
    for (int i = 0; i < 20 && !(rows && rows->first == height); ++i) {
        panel.dock_at_top(height);
        for (int j = 0; j < 50 && !(rows && rows->first == height); ++j) {
            std::this_thread::sleep_for(20ms);
            rows = panel.work_area_rows();
        }
    }
    return rows;
}

// Where the window lies with its frame, for the failure texts.
std::string described_window(Looker& look, xcb_window_t w, double scale) {
    const auto screen = look.screen();
    const auto frame = look.frame(w).value_or(shell::FrameExtents{});
    const auto at = look.origin(w).value_or(shell::PhysicalPosition{-1, -1});
    const auto size = look.size(w).value_or(shell::PhysicalSize{});
    return std::to_string(size.width) + " x " + std::to_string(size.height) + " at " + std::to_string(at.x) + "," +
           std::to_string(at.y) + " (frame " + std::to_string(frame.left) + "," + std::to_string(frame.right) + "," +
           std::to_string(frame.top) + "," + std::to_string(frame.bottom) + ") on " + std::to_string(screen.width) +
           " x " + std::to_string(screen.height) + " at scale " + std::to_string(scale);
}

// Whether the whole frame, title bar included, lies inside the rows `rows` of the screen and across it.
bool frame_inside(Looker& look, xcb_window_t w, std::pair<std::int64_t, std::int64_t> rows) {
    const auto screen = look.screen();
    const auto frame = look.frame(w);
    const auto at = look.origin(w);
    const auto size = look.size(w);
    if (!frame || !at || !size) return false;
    const std::int64_t top = std::int64_t(at->y) - frame->top, bottom = std::int64_t(at->y) + size->height + frame->bottom;
    const std::int64_t left = std::int64_t(at->x) - frame->left, right = std::int64_t(at->x) + size->width + frame->right;
    return top >= rows.first && bottom <= rows.second && left >= 0 && right <= std::int64_t(screen.width);
}

// The backend's options that serve `page` as `path` and nothing else.
shell::GtkOptions serving(std::string_view path, const char* page) {
    shell::GtkOptions options;
    options.assets = [path = std::string(path), page](std::string_view asked) -> std::optional<shell::Asset> {
        if (asked != path) return std::nullopt;
        return shell::Asset{std::span(reinterpret_cast<const std::uint8_t*>(page), std::strlen(page)), "text/html", false};
    };
    return options;
}

// The builder of a main window as these cases make it: it answers the plain page's "echo", takes the
// main window's events as the program does, lets every page call, and keeps the window's place in the
// data folder's window-state.json through a Desk of `parts`; with `window_state`, the pages' window
// state commands too. The main window is the program's own configuration of it.
shell::AppBuilder main_window_builder(DeskParts parts = {}, bool window_state = false) {
    shell::AppBuilder b;
    if (window_state) b.plugin(window_state_plugin());
    b.invoke_handler([](shell::App&, shell::CommandCall& call) {
        if (call.command != "echo") return false;
        call.responder.ok(nullptr);
        return true;
    });
    b.on_window_event(on_main_window_event);
    b.command_gate(std::make_shared<OpenGate>());
    b.manage(std::make_shared<Desk>(std::move(parts)));
    b.window(context::main_window_config(context::MainWindowDefinition{}));
    return b;
}

// Makes the data folder in `folder` the program's (XDG_DATA_HOME); gives where the window's place is
// kept there.
std::filesystem::path place_file_in(const std::filesystem::path& folder) {
    const auto state_file = folder / "data" / std::string(mivo::kAppIdentifier) / "window-state.json";
    std::filesystem::create_directories(state_file.parent_path());
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    return state_file;
}

// A folder of the case's own: `name` and this process's id, under the system's temporary folder.
std::filesystem::path case_folder(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

// Runs the application on this thread while `look_at` checks its main window from a thread of its
// own, once the server shows it as an X window: `look_at(check, look, w, main_window)`, each failed
// `check` one line of the failures; `look_at` ends the application when it is done (app.exit). Gives
// the application's exit code and the failures.
template <class LookAt>
std::pair<int, std::string> run_looking_at_main_window(shell::App& app, shell::GtkBackend& gtk, LookAt look_at) {
    std::string failure;
    std::thread checker([&] {
        auto check = [&](bool ok, const std::string& what) {  // every failure, one line each
            if (!ok) failure += what + "\n";
            return ok;
        };
        Looker look;
        std::optional<std::uint32_t> id;
        check(look.ok() && wait_for([&] { return (id = gtk.server_window("main").value_or(0)) && *id; }),
              "the main window has no X window");
        auto main_window = app.window("main");
        check(main_window.has_value(), "there is no main window");
        if (!failure.empty()) return app.exit(0);
        look_at(check, look, static_cast<xcb_window_t>(*id), main_window);
    });
    const int code = app.run();
    checker.join();
    return {code, failure};
}

// Each case runs on an X server of its own with a window manager that places windows as desktops do.
class GtkDesktopWithWindowManager : public ::testing::Test {
protected:
    void SetUp() override {
        shell::keep_gl_out_of_this_process();  // as the program's main does, while this is the only thread
        // The data and cache folders of the case's own (a case may name others): the web engine keeps
        // its storage and cache there, never in the person's.
        homes_ = std::filesystem::temp_directory_path() / ("mivo-wm-homes-" + std::to_string(getpid()));
        std::filesystem::create_directories(homes_);
        setenv("XDG_DATA_HOME", (homes_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (homes_ / "cache").c_str(), 1);
        // The screen's size: 1920 x 1080 unless a run of this test in CMake asks for another.
        const char* screen = std::getenv("MIVO_TEST_SCREEN");
        x_.emplace(screen && *screen ? screen : "1920x1080x24");
        if (x_->display.empty()) GTEST_SKIP() << "no X server could be started (Xvfb is missing)";
        setenv("DISPLAY", x_->display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        wm_.emplace();
        if (!wm_->running) GTEST_SKIP() << "no window manager could be started (openbox is missing)";
        ASSERT_TRUE(shell::gtk_display_answers());
    }
    // The window manager ends before its X server.
    void TearDown() override {
        wm_.reset();
        x_.reset();
        std::error_code ec;
        std::filesystem::remove_all(homes_, ec);
    }

private:
    std::filesystem::path homes_;
    std::optional<test_support::XServer> x_;
    std::optional<test_support::WindowManager> wm_;
};

TEST_F(GtkDesktopWithWindowManager, MainWindowPlaceSizeFirstColourTrayClickAndPanel) {
    const auto folder = case_folder("mivo-wm");
    const auto state_file = place_file_in(folder);
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "the tray host stand-in could not take its name";

    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    auto tray = std::make_shared<tray::IndicatorTray>(folder / "tray");
    DeskParts parts;
    parts.tray = tray;
    parts.icon = tray::IconImage{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
    auto b = main_window_builder(parts);
    const context::MainWindowDefinition definition;  // what the window is built from
    b.setup([](shell::App& app) { return WindowsDesktop().build_tray(app); });
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;
    dialog::GtkPanels panels;

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto& main_window) {

        // From the moment it is on the screen until its page has spoken, the window shows the
        // configured colour, never a light one; the page paints nothing, so it stays so after.
        std::map<std::uint32_t, int> colours;
        const std::uint32_t want = std::uint32_t(definition.background.r) << 16 |
                                   std::uint32_t(definition.background.g) << 8 | definition.background.b;
        auto spoke = [&] { return gtk->page_title("main").value_or("") == "spoke"; };
        const auto until = std::chrono::steady_clock::now() + 30s;
        int after = 0;
        while (std::chrono::steady_clock::now() < until && after < 10) {
            if (look.viewable(w))
                if (auto c = look.middle_colour(w)) ++colours[*c];
            if (spoke()) ++after;
            std::this_thread::sleep_for(10ms);
        }
        std::string seen;
        for (const auto& [c, n] : colours) seen += " " + hex(c) + " x" + std::to_string(n);
        check(spoke(), "the main page did not speak");
        check(colours.size() == 1 && colours.begin()->first == want, "the window showed" + seen);

        // The smallest size the user can give it, as the window manager is told.
        const double scale = gtk->read_window("main").value_or(shell::WindowReading{}).scale_factor;
        auto min = look.min_size(w);
        check(min && *min == physical_size(definition.min_width, definition.min_height, scale),
              "the window manager is told the smallest size " +
                  (min ? std::to_string(min->width) + " x " + std::to_string(min->height) : std::string("nothing")));

        // The open panel shows files whatever the case of their extension.
        std::string panel_failure, panel_title;
        auto shows = panel_shows(app, panels, {"Audio, video", {"m4a", "mp4", "mov"}},
                                 {"Talk.MOV", "CLIP.MP4", "memo.m4a", "notes.txt"}, panel_failure, &panel_title);
        check(panel_failure.empty(), panel_failure);
        check(panel_title == kImportTitle, "the open panel's title reads " + panel_title);
        check(shows == std::map<std::string, bool>{{"CLIP.MP4", true}, {"Talk.MOV", true}, {"memo.m4a", true},
                                                   {"notes.txt", false}},
              "the open panel hides Talk.MOV or CLIP.MP4, or shows notes.txt");

        // Moved to 300,100, its place is saved; closed, it hides and the place stays saved.
        const std::string at_300_100 = R"("x":300,"y":100)";
        check(main_window->set_position({300, 100}).has_value(), "the window would not move");
        check(wait_for([&] { return slurp(state_file).find(at_300_100) != std::string::npos; }),
              "the moved window's place was not saved: " + slurp(state_file));
        auto before = look.origin(w);
        look.close_through_window_manager(w);
        check(wait_for([&] { return !main_window->is_visible().value_or(true) && !look.viewable(w); }),
              "closing did not hide the window");
        std::this_thread::sleep_for(kPlaceSaveDelay * 3);
        check(slurp(state_file).find(at_300_100) != std::string::npos,
              "closing lost the window's place: " + slurp(state_file));

        // A left click on the tray icon, as the host makes it, shows the window where it was.
        check(wait_for([&] { return host.item().has_value(); }), "the tray icon did not register with the host");
        if (auto item = host.item()) {
            GVariant* r = bus_call(item->first, item->second, "org.kde.StatusNotifierItem", "Activate",
                                   g_variant_new("(ii)", 10, 10), "()");
            check(r != nullptr, "the tray icon did not take the left click");
            if (r) g_variant_unref(r);
        }
        check(wait_for([&] { return main_window->is_visible().value_or(false) && look.viewable(w); }),
              "the left click on the tray icon did not show the window");
        check(before && wait_for([&] { return look.origin(w) == before; }),
              "the window came back elsewhere than where it was closed");
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The main window as a start builds it from a place saved in an earlier run on a bigger screen,
// maximised, at the scale of this run (100 % on 1280 x 800, 150 % and 200 % on 1920 x 1080: the runs
// of this test in CMake). It opens maximised; made normal, it lies inside the screen, frame and all,
// at the saved place and size brought inside (size first, then place) in logical pixels; and the
// file keeps that normal place, in logical pixels, while it is maximised and after.
TEST_F(GtkDesktopWithWindowManager, MainWindowComesBackInsideTheScreenAndKeepsItsNormalPlace) {
    const auto folder = case_folder("mivo-wm-place");
    const auto state_file = place_file_in(folder);
    const SavedPlace saved{{300, 150}, {1200, 700}, true, false};
    {
        std::ofstream(state_file) << R"({"x":300,"y":150,"width":1200,"height":700,"maximized":true,"fullscreen":false})";
    }
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    const context::MainWindowDefinition definition;  // what the window is built from
    auto b = main_window_builder({}, true);
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto& main_window) {
        check(wait_for([&] { return look.viewable(w) && main_window->is_maximized().value_or(false); }),
              "the window did not open maximised");
        std::this_thread::sleep_for(kPlaceSaveDelay + 200ms);  // the saves of its first moves have run
        auto kept = WindowStateStore(state_file).read();
        check(kept && kept->maximized && kept->size.width == 1200 && kept->size.height == 700,
              "opened maximised, the file lost its normal place: " + slurp(state_file));

        check(main_window->unmaximize().has_value(), "the window would not be made normal");
        const double scale = gtk->read_window("main").value_or(shell::WindowReading{}).scale_factor;
        const auto screen = look.screen();
        std::vector<WorkArea> areas;
        for (const auto& m : app.monitors()) areas.push_back(logical_work_area(m));
        // Where it must come back: the saved place brought inside this screen's work area, with the
        // frame the window manager draws around the normal window (not the maximised one's).
        shell::FrameExtents frame;
        FittedBounds fitted;
        shell::PhysicalSize want_size;
        shell::PhysicalPosition want_at;
        auto settled = [&] {
            frame = look.frame(w).value_or(shell::FrameExtents{});
            fitted = fit_to_work_area(WindowBounds{saved.position, saved.size},
                                      {definition.min_width, definition.min_height}, frame, areas, 0);
            want_size = physical_size(fitted.size.width, fitted.size.height, scale);
            want_at = physical_position(fitted.position->x, fitted.position->y, scale);
            auto size = look.size(w);
            auto at = look.origin(w);
            return !main_window->is_maximized().value_or(true) && size && *size == want_size && at &&
                   at->x - std::int32_t(frame.left) == want_at.x && at->y - std::int32_t(frame.top) == want_at.y;
        };
        auto described = [&] {
            auto size = look.size(w).value_or(shell::PhysicalSize{});
            auto at = look.origin(w).value_or(shell::PhysicalPosition{});
            return std::to_string(size.width) + " x " + std::to_string(size.height) + " at " + std::to_string(at.x) + "," +
                   std::to_string(at.y) + " (frame " + std::to_string(frame.left) + "," + std::to_string(frame.right) +
                   "," + std::to_string(frame.top) + "," + std::to_string(frame.bottom) + "), not " +
                   std::to_string(want_size.width) + " x " + std::to_string(want_size.height) + " at " +
                   std::to_string(want_at.x) + "," + std::to_string(want_at.y) + " on " + std::to_string(screen.width) +
                   " x " + std::to_string(screen.height) + " at scale " + std::to_string(scale);
        };
        const bool came_back = wait_for(settled);
        check(came_back, "made normal, the window came back " + described());
        // Inside the screen, frame and all: its title bar's buttons can be reached.
        auto at = look.origin(w).value_or(shell::PhysicalPosition{-1, -1});
        auto size = look.size(w).value_or(shell::PhysicalSize{});
        const bool inside = at.x - std::int32_t(frame.left) >= 0 && at.y - std::int32_t(frame.top) >= 0 &&
                            at.x + std::int64_t(size.width) + frame.right <= screen.width &&
                            at.y + std::int64_t(size.height) + frame.bottom <= screen.height;
        check(inside, "the window lies partly off the screen: " + described());
        // The file keeps that normal place in logical pixels, not the default and not grown.
        auto kept_normal = [&] {
            kept = WindowStateStore(state_file).read();
            return kept && !kept->maximized && kept->size.width == fitted.size.width &&
                   kept->size.height == fitted.size.height && kept->position.x == fitted.position->x &&
                   kept->position.y == fitted.position->y;
        };
        const bool saved_normal = wait_for(kept_normal);
        check(saved_normal, "made normal, the file holds " + slurp(state_file));
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// One X screen of 3200 x 1080 divided as `xrandr --setmonitor` divides it: a 1920 x 1080 monitor at
// 0,0 with the screen's output and a 1280 x 800 one beside it at 1920,0 with none, which GDK leaves
// out. The desktop has both.
class GtkDesktopSplitInTwo : public GtkDesktopWithWindowManager {
protected:
    void SetUp() override {
        const char* before = std::getenv("MIVO_TEST_SCREEN");
        const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
        setenv("MIVO_TEST_SCREEN", "3200x1080x24", 1);
        GtkDesktopWithWindowManager::SetUp();
        if (kept) setenv("MIVO_TEST_SCREEN", kept->c_str(), 1);
        else unsetenv("MIVO_TEST_SCREEN");
        if (IsSkipped() || HasFatalFailure()) return;
        if (!split_screen({{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1280, 800}}))
            GTEST_SKIP() << "the X server cannot divide its screen into monitors (no RandR 1.5)";
    }
};

// A place saved on the monitor at the right (2000,40, 1100 x 720): the program counts both monitors,
// and the main window comes back on that monitor at that place, not pushed onto the other one.
TEST_F(GtkDesktopSplitInTwo, AWindowSavedOnTheSecondMonitorComesBackThere) {
    const auto folder = case_folder("mivo-wm-split");
    const auto state_file = place_file_in(folder);
    { std::ofstream(state_file) << R"({"x":2000,"y":40,"width":1100,"height":720,"maximized":false,"fullscreen":false})"; }
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    auto b = main_window_builder({}, true);
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto&) {
        std::string listed;
        for (const auto& m : app.monitors())
            listed += m.name + " " + std::to_string(m.size.width) + "x" + std::to_string(m.size.height) + "+" +
                      std::to_string(m.position.x) + "+" + std::to_string(m.position.y) + "; ";
        check(listed.find("RIGHT 1280x800+1920+0; ") != std::string::npos, "the monitors counted are " + listed);
        shell::FrameExtents frame;
        std::optional<shell::PhysicalPosition> at;
        const bool there = wait_for([&] {
            frame = look.frame(w).value_or(shell::FrameExtents{});
            at = look.origin(w);
            return look.viewable(w) && at && at->x - std::int32_t(frame.left) == 2000 && at->y - std::int32_t(frame.top) == 40;
        });
        check(there, "the window came back with its frame at " +
                         (at ? std::to_string(at->x - std::int32_t(frame.left)) + "," + std::to_string(at->y - std::int32_t(frame.top))
                             : std::string("nowhere")) +
                         ", not 2000,40 on the monitor at the right (monitors: " + listed + ")");
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// A desktop with a 27-pixel panel along the top, and a place saved in an earlier run (1100 x 720 at
// 300,150): the main window opens wholly inside the work area, frame and title bar included (at
// 200 % on 1920 x 1080, the run of this test in CMake, even its minimum of 520 logical pixels is too
// tall for the work area, so the minimum yields to it, and the window manager is told the smaller
// one). However the window manager settles it, the file keeps the saved place; moved by the window
// manager as the person drags it, the new place is saved.
TEST_F(GtkDesktopWithWindowManager, BelowAPanelTheMainWindowLiesInsideTheWorkAreaAndTheSavedPlaceStays) {
    const auto folder = case_folder("mivo-wm-panel");
    const auto state_file = place_file_in(folder);
    const std::string saved_text = R"({"fullscreen":false,"height":720,"maximized":false,"width":1100,"x":300,"y":150})";
    { std::ofstream(state_file) << saved_text; }
    constexpr std::uint32_t kPanel = 27;
    Looker panel;  // the panel lives as long as this connection
    ASSERT_TRUE(panel.ok());
    const auto rows = raise_top_panel(panel, kPanel);
    ASSERT_TRUE(rows && rows->first == kPanel)
        << "the window manager did not keep the panel out of the work area: "
        << (rows ? std::to_string(rows->first) + " to " + std::to_string(rows->second) : std::string("none"));
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    auto b = main_window_builder({}, true);
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto& main_window) {
        check(wait_for([&] { return look.viewable(w) && look.frame(w).has_value(); }), "the window was not shown");
        const double scale = gtk->read_window("main").value_or(shell::WindowReading{}).scale_factor;
        check(wait_for([&] { return frame_inside(look, w, *rows); }),
              "the window lies partly outside the work area: " + described_window(look, w, scale));
        std::this_thread::sleep_for(kPlaceSaveDelay * 3);  // the saves of its first moves have run
        check(frame_inside(look, w, *rows), "the window left the work area: " + described_window(look, w, scale));
        // The smallest size the window manager is told fits the work area too.
        const auto frame = look.frame(w).value_or(shell::FrameExtents{});
        auto min = look.min_size(w);
        check(min && min->height + frame.top + frame.bottom <= rows->second - rows->first,
              "the window manager is told a minimum taller than the work area: " +
                  (min ? std::to_string(min->width) + " x " + std::to_string(min->height) : std::string("nothing")));
        check(slurp(state_file) == saved_text, "the start rewrote the saved place: " + slurp(state_file));
        // Moved sideways as the person drags it: saved, in logical pixels.
        auto placed = main_window->position();
        check(placed && main_window->set_position({std::int32_t(std::lround(40 * scale)), placed->y}).has_value(),
              "the window would not move");
        check(wait_for([&] { return slurp(state_file).find(R"("x":40,)") != std::string::npos; }),
              "the moved window's place was not saved: " + slurp(state_file));
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The file panels as the main window's page asks for them, below a 27-pixel panel along the top (on
// 1920 x 1080, and at 200 % on 1280 x 800: the runs of this test in CMake): each, the save panel and
// the open one, is transient for the main window and lies wholly inside the work area, frame and
// title bar included, however large GTK would have made it; and above the pill, which is kept above
// every window and sits at the work area's foot, where a panel that fills the work area has its
// Cancel and Open.
TEST_F(GtkDesktopWithWindowManager, TheFilePanelsBelongToTheirWindowAndLieInsideTheWorkArea) {
    const auto folder = case_folder("mivo-wm-panels");
    place_file_in(folder);
    constexpr std::uint32_t kPanel = 27;
    Looker top;  // the panel lives as long as this connection
    ASSERT_TRUE(top.ok());
    const auto panel_rows = raise_top_panel(top, kPanel);
    ASSERT_TRUE(panel_rows && panel_rows->first == kPanel) << "the window manager did not keep the panel out of the work area";
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    // GTK's panel keeps its size in the desktop's settings: here in memory, never in the person's (and
    // no settings daemon whose bus connection ends the process when the case's bus ends).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    auto b = main_window_builder();
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;
    dialog::GtkPanels panels([&gtk](const std::string& label) { return gtk->toplevel(label); });

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto&) {
        check(wait_for([&] { return look.viewable(w) && look.frame(w).has_value(); }), "the main window was not shown");
        const auto rows = look.work_area_rows();
        check(rows.has_value(), "the window manager tells no work area");
        const double scale = gtk->read_window("main").value_or(shell::WindowReading{}).scale_factor;
        // The pill as a dictation shows it, grown over the foot of the work area.
        Pill& pill = app.state<Desk>().pill;
        check(pill.shown(app, true).value_or(false), "the pill did not build");
        std::uint32_t pill_id = 0;
        check(wait_for([&] { return (pill_id = gtk->server_window("pill").value_or(0)) && look.viewable(pill_id); }),
              "the pill is not on the screen");
        pill.size(app, "pill", kPillMaxWidth, 120);
        for (bool save : {true, false}) {
            const std::string which = save ? "the save panel" : "the open panel";
            auto own = panels.of_window("main");
            std::atomic<bool> answered{false};
            if (save)
                own->save_one("Save the text", "notes.txt", [&](std::optional<std::string>) { answered = true; });
            else
                own->open_one(std::string(kImportTitle), std::nullopt, [&](std::optional<std::string>) { answered = true; });
            std::atomic<GtkWidget*> dialog{nullptr};
            std::atomic<bool> transient{false};
            std::atomic<std::uint32_t> id{0};
            check(wait_for([&] {
                      (void)app.run_on_main([&] {
                          GList* all = gtk_window_list_toplevels();
                          for (GList* l = all; l; l = l->next)
                              if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                                  dialog = GTK_WIDGET(l->data);
                                  transient = gtk_window_get_transient_for(GTK_WINDOW(l->data)) == gtk->toplevel("main");
                                  id = std::uint32_t(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(l->data))));
                              }
                          g_list_free(all);
                      });
                      return dialog.load() != nullptr && id.load() != 0;
                  }),
                  which + " was not shown");
            check(transient.load(), which + " is not transient for the main window");
            if (id && rows)
                check(wait_for([&] { return frame_inside(look, id, *rows); }),
                      which + " lies partly outside the work area (rows " + std::to_string(rows->first) + " to " +
                          std::to_string(rows->second) + "): " + described_window(look, id, scale));
            if (id && pill_id)
                check(wait_for([&] { return look.stacked_above(id, pill_id); }), which + " lies under the pill");
            if (dialog) (void)app.run_on_main([&] { gtk_dialog_response(GTK_DIALOG(dialog.load()), GTK_RESPONSE_CANCEL); });
            check(wait_for([&] { return answered.load(); }), which + " did not close");
        }
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// A first start (nothing saved) below a 27-pixel panel, at 200 % on 1280 x 800 (640 x 400 logical,
// below the main window's 720 x 520 minimum), on 1920 x 1080 and on 1024 x 600 (the runs of this test
// in CMake): the whole frame lies inside the work area, and the window manager's placing of the
// window writes no place; a move of the person's is saved.
TEST_F(GtkDesktopWithWindowManager, AFirstStartLiesInsideTheWorkAreaAndSavesNoPlaceUntilMoved) {
    const auto folder = case_folder("mivo-wm-first");
    const auto state_file = place_file_in(folder);
    constexpr std::uint32_t kPanel = 27;
    Looker panel;
    ASSERT_TRUE(panel.ok());
    const auto rows = raise_top_panel(panel, kPanel);
    ASSERT_TRUE(rows && rows->first == kPanel) << "the window manager did not keep the panel out of the work area";
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    auto b = main_window_builder({}, true);
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto& main_window) {
        check(wait_for([&] { return look.viewable(w) && gtk->page_title("main").value_or("") == "spoke"; }),
              "the main window did not come up");
        const double scale = gtk->read_window("main").value_or(shell::WindowReading{}).scale_factor;
        check(wait_for([&] { return frame_inside(look, w, *rows); }),
              "the window lies partly outside the work area: " + described_window(look, w, scale));
        std::this_thread::sleep_for(kPlaceSaveDelay * 3);  // the saves of its first moves have run
        check(frame_inside(look, w, *rows), "the window left the work area: " + described_window(look, w, scale));
        check(!std::filesystem::exists(state_file), "the start wrote a place nobody chose: " + slurp(state_file));
        auto placed = main_window->position();
        check(placed && main_window->set_position({placed->x + std::int32_t(std::lround(2 * scale)), placed->y}).has_value(),
              "the window would not move");
        check(wait_for([&] { return std::filesystem::exists(state_file); }), "the moved window's place was not saved");
        app.exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Many desktops have no tray host: there nothing would bring a hidden main window back, nor offer
// Quit, so the close button of the title bar quits the program through its quit path.
TEST_F(GtkDesktopWithWindowManager, WithoutATrayHostTheCloseButtonQuits) {
    const auto folder = case_folder("mivo-wm-nohost");
    place_file_in(folder);
    test_support::SessionBus session;  // a bus without a tray host
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    ASSERT_FALSE(tray::IndicatorTray::host_answers());

    auto gtk = std::make_shared<shell::GtkBackend>(serving("/index.html", kPlainPage));
    // The tray as the program makes it: the logo by its name in the icon theme.
    auto tray = std::make_shared<tray::IndicatorTray>(folder / "tray", std::string(context::kProductName),
                                                      std::string(shell::kAppIconName));
    DeskParts parts;
    parts.tray = tray;
    parts.icon = tray::IconImage{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
    auto b = main_window_builder(parts);
    b.manage(std::make_shared<QuitPath>());
    b.setup([](shell::App& app) { return WindowsDesktop().build_tray(app); });
    ::testing::internal::CaptureStderr();
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    const auto [code, failure] = run_looking_at_main_window(app, *gtk, [&](auto& check, Looker& look, xcb_window_t w, auto&) {
        check(wait_for([&] { return look.viewable(w) && gtk->page_title("main").value_or("") == "spoke"; }),
              "the main window did not come up");
        // The bus has told the tray that no host answers before the close.
        check(wait_for([&] { return tray->host_known() == false; }), "the tray did not hear that no host answers");
        look.close_through_window_manager(w);
        if (!check(wait_for([&] { return app.exit_code().has_value(); }), "closing without a tray host did not quit"))
            app.exit(1);
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
    EXPECT_NE(err.find("closing the main window quits it (asking first while something records)"), std::string::npos) << err;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// pill_size grown, then back to its smallest: with a window manager that keeps windows on the screen,
// the pill lands exactly at its place for the small size after one call (moved and resized as one
// step), at 100 %, at 150 % (GDK_DPI_SCALE) and at GDK_SCALE=2 (the runs of this test in CMake).
TEST_F(GtkDesktopWithWindowManager, ThePillLandsAtItsPlaceAfterShrinking) {
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    const char* kPillPage = "<!doctype html><html><body></body></html>";
    auto gtk = std::make_shared<shell::GtkBackend>(serving("/pill.html", kPillPage));
    shell::AppBuilder b;
    b.command_gate(std::make_shared<OpenGate>());
    b.manage(std::make_shared<Desk>(DeskParts{}));
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    std::string failure;
    std::thread checker([&] {
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failure += what + "\n";
            return ok;
        };
        Looker look;
        // A panel of odd height above, as a desktop's panel may be: at a scale of 2 the work area
        // starts between two logical pixels, which GDK's own figures round away.
        look.dock_at_top(31);
        check(wait_for([&] { return look.work_area_rows() == std::make_pair(std::int64_t(31), std::int64_t(look.screen().height)); }),
              "the window manager did not keep the panel out of the work area");
        Pill& pill = app.state<Desk>().pill;
        check(pill.shown(app, true).value_or(false), "the pill did not build");
        std::optional<std::uint32_t> id;
        check(look.ok() && wait_for([&] { return (id = gtk->server_window("pill").value_or(0)) && *id && look.viewable(*id); }),
              "the pill is not on the screen");
        auto place = pill_position(app, kPillStartWidth, kPillStartHeight);
        if (!failure.empty() || !place) {
            failure += "no place for the pill\n";
            return app.exit(0);
        }
        const auto want = physical_position(place->x, place->y, place->scale);
        const auto want_size = physical_size(kPillStartWidth, kPillStartHeight, place->scale);
        auto size_now = [&] {
            auto g = gtk->server_geometry("pill");
            return g ? g->second : shell::PhysicalSize{};
        };
        auto monitor = placement_monitor(app);
        for (double h : {250.0, 300.0, 400.0, 560.0}) {
            // Grown, it lies inside the work area with its gap below, at every scale: at 200 % on
            // 1920 x 1080 (540 logical pixels high) the tallest pill is 526 high, its top at 0.
            const auto grown = monitor ? pill_size_within(*monitor, {300, h}) : shell::LogicalSize{300, h};
            const auto big = physical_size(grown.width, grown.height, place->scale);
            pill.size(app, "pill", 300, h);
            const bool grew = wait_for([&] { return size_now() == big; });
            check(grew, "the pill did not grow to " + std::to_string(big.width) + " x " + std::to_string(big.height));
            std::this_thread::sleep_for(200ms);
            if (auto top = look.origin(*id); top && grew) {
                const auto rows = look.work_area_rows().value_or(std::make_pair(std::int64_t(0), std::int64_t(0)));
                const double gap = double(rows.second) - (top->y + double(big.height));
                check(top->y >= rows.first && std::abs(gap - kPillBottomGap * place->scale) <= 1.0,
                      "grown to 300 x " + std::to_string(int(h)) + ", the pill's top is at " + std::to_string(top->y) +
                          " and its gap below " + std::to_string(gap) + " pixels");
            }
            pill.size(app, "pill", kPillStartWidth, kPillStartHeight);
            check(wait_for([&] { return size_now() == want_size; }), "the pill did not shrink after " + std::to_string(int(h)));
            std::this_thread::sleep_for(300ms);  // what the window manager does with it has happened
            auto at = look.origin(*id);
            check(at && *at == want, "after 300 x " + std::to_string(int(h)) + " the pill is at " +
                                         (at ? std::to_string(at->x) + "," + std::to_string(at->y) : std::string("?")) +
                                         ", not " + std::to_string(want.x) + "," + std::to_string(want.y));
        }
        app.exit(0);
    });
    int code = app.run();
    checker.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "");
}

// What the page shows, read through the page itself: `expression` is evaluated in the page and its
// value comes back as the page's title (each read has a mark of its own, so an old title is never
// taken for it). Nothing when the page gave no answer within a second (it was loading, say).
std::optional<std::string> page_says(shell::GtkBackend& gtk, const std::string& expression) {
    static std::atomic<int> reads{0};
    const std::string mark = "read" + std::to_string(++reads) + ":";
    const std::string script = "try { document.title = '" + mark + "' + (" + expression +
                               "); } catch (e) { document.title = '" + mark + "(' + e + ')'; }";
    if (!gtk.eval("main", script)) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string title = gtk.page_title("main").value_or("");
        if (title.starts_with(mark)) return title.substr(mark.size());
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The value of `key` in the query of a web address, as it stands (percent-encoded).
std::string query_value(const std::string& url, const std::string& key) {
    const auto q = url.find('?');
    if (q == std::string::npos) return {};
    std::string rest = url.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string pair = rest.substr(0, amp);
        if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
        if (amp == std::string::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

// The head of the answer to a GET of `target` on the loopback port `port` (its status line and
// headers), as a browser reads it; empty when nothing answered.
std::string head_of(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[2048];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 && answer.find("\r\n\r\n") == std::string::npos)
                answer.append(buf, std::size_t(n));
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n\r\n"));
}

// Asks the loopback listener for `target` as a browser that comes back does; its answer's first line.
std::string come_back(std::uint16_t port, const std::string& target) {
    const std::string head = head_of(port, target);
    return head.substr(0, head.find("\r\n"));
}

// The mode of every entry under `root` (the root itself first), "path mode" a line, for a failure.
std::string modes_under(const std::filesystem::path& root) {
    std::string out;
    auto add = [&](const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        out += "  " + p.string() + " " + mode + "\n";
    };
    add(root);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        add(it->path());
    return out;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

// The whole program's run hooks with the GTK shell serving the program's own pages, and the backend
// the run made.
struct WholeProgram {
    WholeProgram() {
        hooks.make_backend = [this](const std::string& identifier) -> std::shared_ptr<shell::Backend> {
            shell::GtkOptions options;
            options.identifier = identifier;
            options.assets = [](std::string_view path) -> std::optional<shell::Asset> {
                auto a = ui::find_asset(path);
                if (!a) return std::nullopt;
                return shell::Asset{a->compressed, std::string(a->mime), a->is_brotli};
            };
            options.application_name = std::string(context::kProductName);
            options.icon_name = std::string(shell::kAppIconName);
            std::lock_guard lk(made_lock);
            made = std::make_shared<shell::GtkBackend>(std::move(options));
            return made;
        };
    }
    // The backend once it has its main window. Without that the program cannot be asked to quit:
    // the case ends there.
    std::shared_ptr<shell::GtkBackend> gtk_with_main() {
        std::shared_ptr<shell::GtkBackend> gtk;
        if (!wait_for([&] {
                std::lock_guard lk(made_lock);
                gtk = made;
                return gtk && gtk->has_window("main");
            })) {
            std::fprintf(stderr, "the program built no main window\n");
            std::_Exit(1);
        }
        return gtk;
    }
    RunHooks hooks;
    std::mutex made_lock;
    std::shared_ptr<shell::GtkBackend> made;
};

// The whole program's home, data, cache, settings and run-time folders in `folder` (its "data",
// "cache", "config" and "run"), never the person's (the web engine's cache included), and no port a
// running Mivo waits on.
void live_in(const std::filesystem::path& folder) {
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    setenv("MIVO_CALLBACK_PORTS", "0", 1);
}

// The main page asks the program to quit, as its quit command does.
void ask_to_quit(shell::GtkBackend& gtk) {
    (void)gtk.eval("main", R"(window.__MIVO_BRIDGE__.send(JSON.stringify({id: 900001, cmd: "request_quit", args: {}}));)");
}

struct WholeRun {
    int code = 0;
    std::string err;      // standard error
    std::string failure;  // the failed checks, one line each
};

// Runs the whole program on this thread while `look_at(check, gtk)` acts on it from a thread of its
// own once it has its main window, then asks it to quit through the main page. Where failures may
// have left no page to ask (`failing_ends`), a failed case ends the process instead, its failures on
// standard output (standard error is captured).
template <class LookAt>
// `layers`: the device layers the program's start chooses; none: no audio layer and keys that do not move.
WholeRun run_whole_program(LookAt look_at, bool failing_ends = false, DeviceLayers layers = {}) {
    WholeProgram program;
    program.hooks.choose_platform = [layers] { return layers; };
    WholeRun out;
    std::thread checker([&] {
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) out.failure += what + "\n";
            return ok;
        };
        std::shared_ptr<shell::GtkBackend> gtk = program.gtk_with_main();
        look_at(check, gtk);
        if (failing_ends && !out.failure.empty()) {
            std::printf("%s", out.failure.c_str());
            std::fflush(stdout);
            std::_Exit(1);
        }
        ask_to_quit(*gtk);
    });
    ::testing::internal::CaptureStderr();
    out.code = run({"mivo"}, program.hooks);
    out.err = ::testing::internal::GetCapturedStderr();
    checker.join();
    return out;
}

// The whole program with the GTK shell and its own pages, signed out, on a desktop where no browser
// opens (an xdg-open on PATH that fails with status 4): a press on a provider shows the sign-in
// address as a link to open and an address to copy; the link, pressed, cannot be opened either, and
// the page says so and shows the address selected; the sign-in goes on waiting until the browser
// comes back. Under the usual umask 022, what the pages store (the token of a sign-in) and the web
// engine's cache are in folders no other user can enter, older ones closed at start too.
TEST_F(GtkDesktopWithWindowManager, ASignInWithoutABrowserShowsItsAddressAndGoesOnWaiting) {
    const auto folder = case_folder("mivo-wm-signin");
    std::filesystem::remove_all(folder);
    struct Umask {  // the usual one while the case runs: what is made without care is 0755 and 0644
        mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } umask_022;
    for (const char* sub : {"data", "cache", "config", "run", "bin"}) std::filesystem::create_directories(folder / sub);
    ::chmod((folder / "run").c_str(), 0700);
    {
        std::ofstream opener(folder / "bin" / "xdg-open");
        opener << "#!/bin/sh\nexit 4\n";
    }
    // The web engine's folders as an older run left them: open to every user.
    const auto storage = folder / "data" / "mivo", cache = folder / "cache" / "mivo";
    std::filesystem::create_directories(storage / "localstorage");
    std::filesystem::create_directories(cache / "WebKitCache");
    std::ofstream(storage / "older-note") << "x";
    // And the program's data folder too (a start that only signs in keeps nothing in it, so it is not
    // made then).
    std::filesystem::create_directories(folder / "data" / std::string(mivo::kAppIdentifier));
    for (const auto& p : {storage, storage / "localstorage", cache, cache / "WebKitCache",
                          folder / "data" / std::string(mivo::kAppIdentifier)})
        ::chmod(p.c_str(), 0755);
    ::chmod((folder / "bin" / "xdg-open").c_str(), 0755);
    live_in(folder);
    setenv("PATH", ((folder / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "the tray host stand-in could not take its name";

    const auto [code, err, failure] = run_whole_program([&](auto& check, std::shared_ptr<shell::GtkBackend> gtk) {
        auto says = [&](const std::string& expression) { return page_says(*gtk, expression).value_or("(no answer)"); };
        auto shown = [&] { return says("document.body.innerText.slice(0, 300)"); };
        if (!wait_for([&] { return says("!!document.querySelector('[data-provider=\"google\"]')") == "true"; }))
            check(false, "the main page shows no sign-in: " + shown());
        (void)gtk->eval("main", R"(document.querySelector('[data-provider="google"]').click();)");
        // The address, handed to the page since the opener failed, as a short link beside the wait.
        std::string href;
        if (!wait_for([&] {
                href = says("(document.querySelector('.signin-link a') || {}).href || ''");
                return href.starts_with("http");
            }))
            check(false, "the page shows no sign-in address: " + shown());
        check(href.find("/oauth/authorize?client_id=mivo-desktop&") != std::string::npos, "the link goes to " + href);
        const std::string words = says("document.querySelector('.signin-link a').textContent");
        check(words == "Open the sign-in page", "the link reads " + words);
        check(says("!!document.querySelector('.signin-link [data-act=\"signin-copy\"]')") == "true",
              "the address box has no copy button");
        // The link, pressed, goes to the opener, which fails again: the page says so and shows the
        // whole address, selected, to copy by hand.
        (void)gtk->eval("main", R"(document.querySelector('.signin-link a').click();)");
        const char* field = "document.querySelector('.signin-link input.signin-address')";
        if (!wait_for([&] { return says(std::string("!!") + field) == "true"; }))
            check(false, "a press on the link that could not be opened showed no address: " + shown());
        check(says(std::string(field) + ".value") == href, "the address shown is " + says(std::string(field) + ".value"));
        check(says(std::string(field) + ".previousElementSibling.textContent") ==
                  "The browser could not be opened. Select the address below, copy it and paste it into a browser.",
              "the box says " + says(std::string(field) + ".previousElementSibling.textContent"));
        const std::string selected = says(std::string("document.activeElement === ") + field + " && " + field +
                                          ".selectionStart === 0 && " + field + ".selectionEnd === " + field + ".value.length");
        check(selected == "true", "the address is not selected: " + selected);
        // What the page stores reaches the engine's folder on the disk.
        (void)gtk->eval("main", R"(localStorage.setItem("mivo.storage-check", "written");)");
        const auto stored = storage / "localstorage" / "mivo-ui_app_0.localstorage";
        check(wait_for([&] { return std::filesystem::exists(stored); }), "the page's storage never reached " + stored.string());
        // The wait goes on: a second later the sign-in still waits for Google, with no failure shown.
        std::this_thread::sleep_for(1s);
        const std::string waiting = says("(document.querySelector('.signin-waiting') || {}).dataset?.waiting || 'none'");
        const std::string error = says("(document.querySelector('.signin-error') || {}).textContent || 'none'");
        check(waiting == "google" && error == "none", "the sign-in stopped waiting (" + waiting + ", " + error + "): " + shown());
        // The browser comes back (the person declined there): the wait ends, and the page says so.
        const std::string redirect = query_value(href, "redirect_uri");
        const auto colon = redirect.rfind("%3A");
        const std::uint16_t port = colon == std::string::npos ? 0 : std::uint16_t(std::atoi(redirect.c_str() + colon + 3));
        const std::string back = come_back(port, "/callback?error=access_denied&state=" + query_value(href, "state"));
        check(back.starts_with("HTTP/1.1 "), "the sign-in's listener on port " + std::to_string(port) + " answered '" + back + "'");
        check(wait_for([&] { return says("!!document.querySelector('.signin-error')") == "true"; }),
              "the sign-in did not end when the browser came back");
        check(says("!!document.querySelector('.signin-waiting') || !!document.querySelector('.signin-link')") == "false",
              "the page still waits after the browser came back");
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "") << err;
    // Standard error says that no browser could be opened, for the sign-in and for the page's link,
    // never the address.
    EXPECT_NE(err.find("could not open a browser to sign in: "), std::string::npos) << err;
    EXPECT_NE(err.find("could not open a page's link in a browser: xdg-open could not open the link (status 4)"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("/oauth/authorize"), std::string::npos) << err;
    // No other user can enter the folders that hold what the pages stored and the engine's cache,
    // though the engine writes its files 0644; the older note in them is closed too. The desktop's
    // own files beside them stay readable.
    const auto stored = storage / "localstorage" / "mivo-ui_app_0.localstorage";
    EXPECT_TRUE(std::filesystem::exists(stored)) << modes_under(storage);
    EXPECT_EQ(mode_of(storage), 0700u) << modes_under(storage);
    EXPECT_EQ(mode_of(cache), 0700u) << modes_under(cache);
    EXPECT_EQ(mode_of(storage / "older-note"), 0600u) << modes_under(storage);
    EXPECT_EQ(mode_of(storage / "localstorage"), 0700u) << modes_under(storage);
    EXPECT_EQ(mode_of(folder / "data" / std::string(mivo::kAppIdentifier)), 0700u);
    const auto icon = shell::app_icon_file(folder / "data", shell::kAppIconName);
    EXPECT_EQ(mode_of(icon), 0644u) << icon;
    EXPECT_EQ(mode_of(folder / "data" / "applications" / "mivo.desktop"), 0644u);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Opens a sign-in address the way a browser does: the service (the stand-in on `service_port`) sends
// it back to the program's loopback listener, which answers. Gives the listener's status line, or
// what went wrong.
std::string open_as_a_browser(std::uint16_t service_port, const std::string& address) {
    const auto path = address.find('/', address.find("//") + 2);
    if (path == std::string::npos) return "the address " + address + " has no path";
    const std::string head = head_of(service_port, address.substr(path));
    const auto at = head.find("\r\nLocation: ");
    if (at == std::string::npos) return "the service did not send the browser back: " + head;
    const auto end = head.find("\r\n", at + 2);
    const std::string back = head.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
    // http://127.0.0.1:<port>/<target>
    const auto colon = back.find(':', back.find("//") + 2);
    const auto slash = back.find('/', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || slash == std::string::npos) return "the service sent the browser to " + back;
    return come_back(std::uint16_t(std::atoi(back.c_str() + colon + 1)), back.substr(slash));
}

// The whole program, signed out, whose main window another program destroys (its X window gone
// under GTK, as `xdotool windowclose` does) while a sign-in waits for the browser on a desktop where
// none opens (an xdg-open on PATH that fails): the program lets go of that window, the tray's "Open
// Mivo" makes a new main window with its page, that page picks the waiting sign-in up (the wait and
// the address to open by hand), and the browser's return signs in on it. From the click, standard
// error holds no complaint of GTK or GLib about a window that is gone. (GTK itself says a few such
// lines as it takes down the destroyed window's widgets, "GdkWindow … unexpectedly destroyed" first:
// the program cannot keep them.)
TEST_F(GtkDesktopWithWindowManager, AMainWindowDestroyedFromOutsideComesBackFromTheTrayWithItsWaitingSignIn) {
    static constexpr const char* kClickMark = "[case] the tray's Open Mivo is clicked now\n";
    const auto folder = case_folder("mivo-wm-destroyed");
    std::filesystem::remove_all(folder);
    for (const char* sub : {"data", "cache", "config", "run", "bin"}) std::filesystem::create_directories(folder / sub);
    ::chmod((folder / "run").c_str(), 0700);
    {
        std::ofstream opener(folder / "bin" / "xdg-open");
        opener << "#!/bin/sh\nexit 4\n";
    }
    ::chmod((folder / "bin" / "xdg-open").c_str(), 0755);
    live_in(folder);
    const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((folder / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    test_support::Standin service;
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "the tray host stand-in could not take its name";

    // A failure may leave the program a main window that is gone, whose page cannot ask it to quit.
    const auto [code, err, failure] = run_whole_program([&](auto& check, std::shared_ptr<shell::GtkBackend> gtk) {
        auto says = [&](const std::string& expression) { return page_says(*gtk, expression).value_or("(no answer)"); };
        auto page_up = [&] { return says("!!document.querySelector('[data-provider=\"google\"]')") == "true"; };
        check(wait_for(page_up), "the main page shows no sign-in");
        // The sign-in goes to the service stand-in; no browser opens, so the page shows the address.
        (void)gtk->eval("main", "window.__mivo_page.env.api_base = '" + service.base() + "';"
                                "document.querySelector('[data-provider=\"google\"]').click();");
        std::string href;
        check(wait_for([&] {
                  href = says("(document.querySelector('.signin-link a') || {}).href || ''");
                  return href.starts_with("http");
              }),
              "the page shows no sign-in address");
        Looker look;
        const std::uint32_t first = gtk->server_window("main").value_or(0);
        check(first != 0, "the main window has no X window");
        if (first) look.destroy(first);
        check(wait_for([&] { return !gtk->has_window("main"); }),
              "the program still counts a main window that another program destroyed");
        check(wait_for([&] { return host.item().has_value(); }), "the tray icon did not register with the host");
        std::this_thread::sleep_for(200ms);  // what GTK says of the destroyed window comes before the mark
        std::fprintf(stderr, "%s", kClickMark);
        if (auto item = host.item())
            check(host_menu_click(item->first, item->second, "Open Mivo"), "the tray's menu took no click on Open Mivo");
        std::uint32_t again = 0;
        check(wait_for([&] {
                  again = gtk->server_window("main").value_or(0);
                  return again != 0 && look.viewable(again);
              }),
              "Open Mivo showed no new main window");
        check(again != first, "the main window shown is the destroyed one's X window");
        check(wait_for(page_up), "the new main window's page shows no sign-in");
        // The new page shows the sign-in that waits, with its address.
        check(wait_for([&] { return says("(document.querySelector('.signin-waiting') || {}).dataset?.waiting || 'none'") == "google"; }),
              "the new page does not show the waiting sign-in: " + says("document.body.innerText.slice(0, 300)"));
        const std::string shown = says("(document.querySelector('.signin-link a') || {}).href || ''");
        check(shown == href, "the new page shows the address " + shown + ", not " + href);
        // The browser comes back: signed in on the new page.
        const std::string back = open_as_a_browser(std::uint16_t(service.port()), href);
        check(back.starts_with("HTTP/1.1 200"), "the sign-in's listener answered '" + back + "'");
        check(wait_for([&] { return says("!!localStorage.getItem('mivo.session') && !document.querySelector('[data-provider]')") == "true"; }),
              "the browser's return did not sign in on the new page: " + says("document.body.innerText.slice(0, 300)"));
    }, /*failing_ends=*/true);
    setenv("PATH", path_before.c_str(), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "") << err;
    EXPECT_NE(err.find("the window main was destroyed from outside the program"), std::string::npos) << err;
    const auto clicked = err.find(kClickMark);
    ASSERT_NE(clicked, std::string::npos) << err;
    for (const char* complaint : {"-CRITICAL **", "-WARNING **"})
        EXPECT_EQ(err.find(complaint, clicked), std::string::npos) << err.substr(clicked);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Calls `cmd` with `args` (JSON text) from the main page as the page calls it, and gives the answer
// ({"id":…,"ok":…} or {"id":…,"err":…}; of an object answer only its "path", "recording" and
// "fileDurationSec", which a page title carries whole) once it has come within `limit`; nothing
// otherwise. The page's own answers still reach the page.
std::optional<nlohmann::json> call_from_main(shell::GtkBackend& gtk, const std::string& cmd, const std::string& args,
                                             std::chrono::seconds limit = 15s) {
    static std::atomic<int> calls{800000};
    const int id = ++calls;
    const std::string script = R"((function () {
  var b = window.__MIVO_BRIDGE__;
  if (!b.caseAnswers) {
    var page = b.onmessage;
    b.caseAnswers = {};
    b.onmessage = function (t) {
      try {
        var m = JSON.parse(t);
        if (m && m.id >= 800000 && m.id < 900000) {
          var ok = m.ok;
          if (ok && typeof ok === 'object') ok = {path: ok.path, recording: ok.recording, fileDurationSec: ok.fileDurationSec};
          b.caseAnswers[m.id] = JSON.stringify('ok' in m ? {id: m.id, ok: ok === undefined ? null : ok} : {id: m.id, err: m.err});
          return;
        }
      } catch (e) {}
      if (page) page(t);
    };
  }
  b.send(JSON.stringify({id: )" + std::to_string(id) + ", cmd: " + nlohmann::json(cmd).dump() + ", args: " + args + "}));\n})();";
    if (!gtk.eval("main", script)) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto text = page_says(gtk, "window.__MIVO_BRIDGE__.caseAnswers[" + std::to_string(id) + "] || ''"); text && !text->empty())
            return nlohmann::json::parse(*text, nullptr, false);
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The whole program with its own pages on a desktop with a window manager, recording a meeting from
// the simulated machine's microphone and speakers: the pill, then the call card, destroyed by another
// program (as `xdotool windowclose` does) while it records. The program lives on (what the X server
// refuses of the gone windows is logged with its request), the next call shows a card, the recording
// goes on and its file decodes to the length recorded, and the next dictation press shows a pill
// again.
TEST_F(GtkDesktopWithWindowManager, ThePillAndTheCardDestroyedFromOutsideWhileRecordingEndNothing) {
    const auto folder = case_folder("mivo-wm-outside");
    std::filesystem::remove_all(folder);
    for (const char* sub : {"data", "cache", "config", "run"}) std::filesystem::create_directories(folder / sub);
    ::chmod((folder / "run").c_str(), 0700);
    live_in(folder);
    {
        std::ofstream(folder / "machine.json") << R"({"inputs":[{"id":"mic","name":"Desk Microphone","rate":48000,"channels":1,
            "signal":{"tone":440,"dbfs":-20}}],"outputs":[{"id":"spk","name":"Speakers","rate":48000,"channels":2,
            "signal":{"tone":1000,"dbfs":-20}}],"defaultInput":"mic","defaultOutput":"spk"})";
    }
    setenv("MIVO_SIM", (folder / "machine.json").c_str(), 1);
    auto machine = audio::sim::backend_from_environment();
    ASSERT_TRUE(machine.has_value()) << machine.error();
    auto keys = std::make_shared<input::SimInput>(system_clock());
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";

    std::string path;
    double recorded = 0, file_sec = 0;
    const auto [code, err, failure] = run_whole_program([&](auto& check, std::shared_ptr<shell::GtkBackend> gtk) {
        auto ok_of = [&](const std::string& cmd, const std::string& args) -> nlohmann::json {
            auto a = call_from_main(*gtk, cmd, args);
            if (!a || !a->is_object() || !a->contains("ok")) {
                check(false, cmd + " answered " + (a ? a->dump() : std::string("nothing")));
                return nullptr;
            }
            return (*a)["ok"];
        };
        Looker look;
        auto destroy_from_outside = [&](const std::string& label) {
            std::uint32_t id = 0;
            check(wait_for([&] { return (id = gtk->server_window(label).value_or(0)) != 0 && look.viewable(id); }),
                  "the window " + label + " was not shown");
            std::this_thread::sleep_for(500ms);  // its page is drawn
            if (id) look.destroy(id);
            check(wait_for([&] { return !gtk->has_window(label); }), "the program still counts " + label + " after it was destroyed");
        };
        check(wait_for([&] { return page_says(*gtk, "!!document.querySelector('[data-provider]')").value_or("") == "true"; }),
              "the main page did not come up");
        const nlohmann::json started = ok_of("plugin:capture|start_capture", R"({"payload":{"meetingId":"windows-destroyed"}})");
        const auto t0 = std::chrono::steady_clock::now();
        if (started.is_object() && started.contains("path")) path = started["path"].get<std::string>();
        check(ok_of("pill_shown", R"({"on":true})") == true, "the pill was not shown");
        destroy_from_outside("pill");
        check(ok_of("show_call_card", R"({"id":"call-1","title":"A call","appName":"Zoom"})") == true, "the card was not built");
        std::string card;
        for (const auto& l : gtk->window_labels())
            if (l.starts_with("card-")) card = l;
        check(!card.empty(), "no card window among the program's windows");
        if (!card.empty()) destroy_from_outside(card);
        // The next call's card is built and shown.
        check(ok_of("show_call_card", R"({"id":"call-2","title":"Another call","appName":"Zoom"})") == true,
              "the next call's card was not built");
        std::string next_card;
        for (const auto& l : gtk->window_labels())
            if (l.starts_with("card-") && l != card) next_card = l;
        std::uint32_t shown_card = 0;
        check(!next_card.empty() && wait_for([&] {
                  return (shown_card = gtk->server_window(next_card).value_or(0)) != 0 && look.viewable(shown_card);
              }),
              "the next call showed no card");
        (void)ok_of("hide_call_card", R"({"id":"call-2"})");
        std::this_thread::sleep_for(2s);  // the recording goes on
        const nlohmann::json status = ok_of("plugin:capture|capture_status", "{}");
        check(status.is_object() && status.value("recording", false), "the recording stopped: " + status.dump());
        const nlohmann::json summary = ok_of("plugin:capture|stop_capture", "{}");
        recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (summary.is_object()) file_sec = summary.value("fileDurationSec", 0.0);
        // The next press shows a pill again.
        check(ok_of("dictate_arm", R"({"on":true})") != nullptr, "dictation was not armed");
        keys->key(*input::sim_key_code("ctrl-left"), true);
        keys->key(*input::sim_key_code("win-left"), true);
        std::uint32_t pill = 0;
        check(wait_for([&] { return (pill = gtk->server_window("pill").value_or(0)) != 0 && look.viewable(pill); }),
              "the press after the pill was destroyed showed no pill");
        keys->key(*input::sim_key_code("win-left"), false);
        keys->key(*input::sim_key_code("ctrl-left"), false);
        check(ok_of("dictate_arm", R"({"on":false})") != nullptr, "dictation was not disarmed");
    }, /*failing_ends=*/true, DeviceLayers{*machine, keys});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "") << err;
    EXPECT_NE(err.find("the window pill was destroyed from outside the program"), std::string::npos) << err;
    // What the server refused of the gone windows (GDK frees their pictures after the server did) is
    // said with its request, and nothing ended.
    EXPECT_NE(err.find("warning shell: the X server refused a request, and the program goes on: "), std::string::npos) << err;
    // The file is whole: it decodes to the length the recording says it wrote, and that is the time
    // it recorded (within the mix's second behind and the start's own time).
    ASSERT_FALSE(path.empty());
    const auto decoded = decoder::decode_with_libav(path);
    ASSERT_EQ(decoded.opened, decoder::DecodeReport::Opened::sound) << decoded.why;
    ASSERT_GT(decoded.rate, 0);
    const double decoded_sec = double(decoded.samples) / decoded.rate;
    EXPECT_NEAR(decoded_sec, file_sec, 0.1) << "the summary says " << file_sec << " s";
    EXPECT_NEAR(decoded_sec, recorded, 1.5) << "recorded for " << recorded << " s";
    EXPECT_GT(recorded, 3.0);
    unsetenv("MIVO_SIM");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The whole program recording a meeting on the simulated machine while the tray host leaves (a panel
// that restarts) and a new one comes: the program goes on, the new host gets the item with its menu,
// and the meeting's file lasts as long as it was recorded. The item names the icon theme folder that
// holds the logo, for hosts that do not share the program's data folders.
TEST_F(GtkDesktopWithWindowManager, ATrayHostThatLeavesAndComesBackWhileRecordingEndsNothing) {
    const auto folder = case_folder("mivo-wm-host-back");
    std::filesystem::remove_all(folder);
    for (const char* sub : {"data", "cache", "config", "run"}) std::filesystem::create_directories(folder / sub);
    ::chmod((folder / "run").c_str(), 0700);
    live_in(folder);
    setenv("MIVO_SIM", MIVO_TEST_SOURCE_DIR "/platform/audio/sim/example-machine.json", 1);
    auto machine = audio::sim::backend_from_environment();
    ASSERT_TRUE(machine.has_value()) << machine.error();
    test_support::SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    auto host = std::make_optional<TrayHost>();
    ASSERT_TRUE(host->owned()) << "the tray host stand-in could not take its name";

    std::string path;
    double file_sec = 0;
    const auto [code, err, failure] = run_whole_program([&](auto& check, std::shared_ptr<shell::GtkBackend> gtk) {
        check(wait_for([&] { return page_says(*gtk, "!!window.__MIVO_BRIDGE__.onmessage").value_or("") == "true"; }),
              "the main page never listened on its bridge");
        check(wait_for([&] { return host->item().has_value(); }), "the tray icon did not register with the host");
        if (auto item = host->item()) {
            GVariant* r = bus_call(item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconThemePath"), "(v)");
            std::string theme = "(none)";
            if (r) {
                GVariant* v = nullptr;
                g_variant_get(r, "(v)", &v);
                if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) theme = g_variant_get_string(v, nullptr);
                g_variant_unref(v);
                g_variant_unref(r);
            }
            check(theme == (folder / "data" / "icons").string(), "the tray item's IconThemePath is " + theme);
            check(std::filesystem::exists(shell::app_icon_file(folder / "data", shell::kAppIconName)),
                  "the logo is not in that icon theme");
        }
        const auto started = call_from_main(*gtk, "plugin:capture|start_capture", "{payload: {meetingId: 'host-back'}}");
        if (!check(started && started->is_object() && started->contains("ok") && (*started)["ok"].contains("path"),
                   "start_capture answered " + (started ? started->dump() : std::string("nothing"))))
            return;
        path = (*started)["ok"]["path"].get<std::string>();
        std::this_thread::sleep_for(2s);
        host.reset();  // the panel ends
        std::this_thread::sleep_for(2s);  // past the library's wait before it would stand in for the item
        host.emplace();
        check(host->owned(), "the second tray host could not take its name");
        check(wait_for([&] { return host->item().has_value(); }), "the tray icon did not come back to the new host");
        if (auto item = host->item()) {
            const auto entries = host_menu(item->first, item->second);
            check(entries.size() == 8 && entries[0] == "Open Mivo" && entries[2] == "Stop",
                  "the new host read another menu (" + std::to_string(entries.size()) + " entries)");
        }
        std::this_thread::sleep_for(1s);
        const auto stopped = call_from_main(*gtk, "plugin:capture|stop_capture", "{}");
        if (check(stopped && stopped->is_object() && stopped->contains("ok") && (*stopped)["ok"].contains("fileDurationSec"),
                  "stop_capture answered " + (stopped ? stopped->dump() : std::string("nothing"))))
            file_sec = (*stopped)["ok"]["fileDurationSec"].get<double>();
    }, /*failing_ends=*/false, DeviceLayers{*machine, nullptr});
    host.reset();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "") << err;
    // About 5 s recorded, the whole of it in the file.
    ASSERT_FALSE(path.empty());
    const auto decoded = decoder::decode_with_libav(path);
    ASSERT_EQ(decoded.opened, decoder::DecodeReport::Opened::sound) << decoded.why;
    ASSERT_GT(decoded.rate, 0);
    const double decoded_sec = double(decoded.samples) / decoded.rate;
    EXPECT_NEAR(decoded_sec, file_sec, 0.1) << "the summary says " << file_sec << " s";
    EXPECT_GT(decoded_sec, 4.5);
    unsetenv("MIVO_SIM");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace mivo::app::windows
