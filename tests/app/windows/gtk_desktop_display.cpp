// The desktop surface on the real GTK shell under an Xvfb of its own (the test is skipped when
// none can be had), on a private session bus with a tray host stand-in that
// takes the icon's registration and reads its menu the way a panel does. Labelled "display".
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "app/context/policy/app_configuration.hpp"
#include "app/context/policy/logo.hpp"
#include "platform/shell/app_icon.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/tray/linux/indicator_tray.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/windows_desktop.hpp"
#include "app/windows/geometry.hpp"
#include "tests/app/windows/gtk_desktop_support.hpp"
#include "tests/support/x_session.hpp"

extern char** environ;

// A busy machine, played: the session bus answers the tray's indicator library 300 ms late, while
// the tray host is seen at once (the library watches for it on its own). The answer comes in the
// main context the library asked from, as GLib's own does. Other callers are served as they are.
extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    Dl_info caller{};
    const bool indicator = dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
                           std::strstr(caller.dli_fname, "appindicator");
    if (!indicator) return real(bus_type, cancellable, callback, user_data);
    struct Late {
        GAsyncReadyCallback callback;
        gpointer user_data;
        GMainContext* context;
        GAsyncResult* result = nullptr;
    };
    auto* late = new Late{callback, user_data, g_main_context_ref_thread_default()};
    real(
        bus_type, cancellable,
        [](GObject*, GAsyncResult* result, gpointer p) {
            auto* late = static_cast<Late*>(p);
            late->result = G_ASYNC_RESULT(g_object_ref(result));
            GSource* timer = g_timeout_source_new(300);
            g_source_set_callback(
                timer,
                [](gpointer p) -> gboolean {
                    auto* late = static_cast<Late*>(p);
                    late->callback(nullptr, late->result, late->user_data);
                    g_object_unref(late->result);
                    g_main_context_unref(late->context);
                    delete late;
                    return G_SOURCE_REMOVE;
                },
                late, nullptr);
            g_source_attach(timer, late->context);
            g_source_unref(timer);
        },
        late);
}

namespace mivo::app::windows {
namespace {

using namespace std::chrono_literals;

// An X server of our own, whatever display the test was started on: the desktop of a person who
// runs the tests (and of the Mivo they use) is never touched.
struct XServer {
    std::optional<test_support::XServer> server;
    XServer() {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        server.emplace();
        if (server->display.empty()) return;
        setenv("DISPLAY", server->display.c_str(), 1);
    }
};

const char* kPage = R"(<!doctype html><html><head><title>loading</title><script>
var b = window.__MIVO_BRIDGE__;
b.onmessage = function (t) {
  var m = JSON.parse(t);
  if (m.id === 1) document.title = 'answer:' + JSON.stringify(m.ok);
  if (m.event === 'ping') document.title = 'event:' + JSON.stringify(m.payload);
};
b.send(JSON.stringify({listen: 'ping'}));
b.send(JSON.stringify({id: 1, cmd: 'echo', args: {x: 5, early: window.__MIVO_EARLY__ === 7}}));
</script></head><body></body></html>)";

// Whether this process has a GL driver mapped (Mesa's and the vendors' drivers live in a "dri"
// folder; the software one pulls in LLVM).
bool gl_driver_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/dri/") != std::string::npos || line.find("libLLVM") != std::string::npos) return true;
    return false;
}

// Places (and sizes) a window as another X client would, on a connection of its own.
bool configure_from_outside(std::uint32_t window, shell::PhysicalPosition at,
                            std::optional<shell::PhysicalSize> size = std::nullopt) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool done = !xcb_connection_has_error(c);
    if (done) {
        std::uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        std::uint32_t values[4] = {std::uint32_t(at.x), std::uint32_t(at.y), 0, 0};
        if (size) {
            mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
            values[2] = size->width;
            values[3] = size->height;
        }
        xcb_generic_error_t* error = xcb_request_check(c, xcb_configure_window_checked(c, window, mask, values));
        done = error == nullptr;
        std::free(error);
    }
    xcb_disconnect(c);
    return done;
}

// The scale the display is run at: 1, or GDK_DPI_SCALE where the test is run with it (the 150 % run).
double expected_scale() {
    const char* dpi = std::getenv("GDK_DPI_SCALE");
    return dpi && *dpi ? std::strtod(dpi, nullptr) : 1.0;
}

TEST(GtkDesktop, PagesBridgePillTrayAndClose) {
    const bool gl_settings_were_set = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") || std::getenv("GDK_GL");
    shell::keep_gl_out_of_this_process();  // as the program's main does, while this is the only thread
    XServer x;
    if (!shell::gtk_display_answers()) GTEST_SKIP() << "no X display answers (Xvfb is missing)";
    SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    EXPECT_FALSE(tray::IndicatorTray::host_answers());  // a bus without a tray host
    TrayHost host;
    ASSERT_TRUE(host.owned()) << "the tray host stand-in could not take its name";
    EXPECT_TRUE(tray::IndicatorTray::host_answers());
    auto folder = std::filesystem::temp_directory_path() / ("mivo-tray-" + std::to_string(getpid()));
    // The logo in the icon theme of a data folder of the test's own, as the program installs it.
    const auto data_home = folder / "data";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);  // the web engine's cache, never the person's
    ASSERT_TRUE(shell::install_app_icon(data_home, shell::kAppIconName, context::kLogoSvg).has_value());
    shell::GtkOptions options;
    options.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/index.html" && path != "/pill.html") return std::nullopt;
        return shell::Asset{std::span(reinterpret_cast<const std::uint8_t*>(kPage), std::strlen(kPage)), "text/html", false};
    };
    options.application_name = std::string(context::kProductName);
    options.icon_name = std::string(shell::kAppIconName);
    auto gtk = std::make_shared<shell::GtkBackend>(options);
    auto tray = std::make_shared<tray::IndicatorTray>(folder / "tray", std::string(context::kProductName),
                                                      std::string(shell::kAppIconName));

    shell::AppBuilder b;
    shell::Plugin early;
    early.name = "early";
    early.init_script = "window.__MIVO_EARLY__ = 7;";
    b.plugin(early);
    b.invoke_handler([](shell::App&, shell::CommandCall& call) {
        if (call.command != "echo") return false;
        call.responder.ok(*call.json_args());
        return true;
    });
    b.on_window_event(on_main_window_event);
    b.command_gate(std::make_shared<OpenGate>());
    DeskParts parts;
    parts.tray = tray;
    parts.icon = tray::IconImage{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
    parts.save_place = [](shell::App&) -> Status { return {}; };
    b.manage(std::make_shared<Desk>(parts));
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Mivo";
    main.inner_size = shell::LogicalSize{640, 480};
    b.window(main);
    b.setup([](shell::App& app) { return WindowsDesktop().build_tray(app); });
    ::testing::internal::CaptureStderr();
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    std::string failure;
    std::thread checker([&] {
        auto check = [&](bool ok, const std::string& what) {
            if (!ok && failure.empty()) failure = what;
            return ok;
        };
        // The page loads from the assets, its init scripts ran first, and it talks over the bridge.
        check(wait_for([&] { return gtk->page_title("main").value_or("") == R"(answer:{"early":true,"x":5})"; }),
              "the main page's call was not answered: " + gtk->page_title("main").value_or("?"));
        check(gtk->page_uri("main").value_or("") == "mivo-ui://app/index.html?window=main", "the page address");
        (void)app.emit("ping", nlohmann::json{{"n", 1}});
        check(wait_for([&] { return gtk->page_title("main").value_or("") == R"(event:{"n":1})"; }),
              "the event did not reach the page");
        // The pill at the computed pixels.
        auto shown = app.state<Desk>().pill.shown(app, true);
        check(shown.has_value() && *shown, "the pill did not build");
        auto place = pill_position(app, kPillStartWidth, kPillStartHeight);
        check(place.has_value(), "no monitor");
        if (place) {
            // The desktop's scale as GDK shows it (GDK_DPI_SCALE here, as Xft.dpi would), fractional too.
            check(std::abs(place->scale - expected_scale()) < 1e-9,
                  "the monitor's scale factor is " + std::to_string(place->scale));
            auto want = physical_position(place->x, place->y, place->scale);
            auto want_size = physical_size(kPillStartWidth, kPillStartHeight, place->scale);
            check(wait_for([&] {
                      auto g = gtk->server_geometry("pill");
                      return g && g->first == want && g->second == want_size;
                  }),
                  "the pill is not at its place");
            // The pointer watch's single read agrees with the server and with the separate reads,
            // and follows a move.
            auto read_together = [&](shell::PhysicalPosition at) {
                auto p = gtk->pointer_over("pill");
                auto cursor = gtk->cursor_position();
                auto g = gtk->server_geometry("pill");
                return p && cursor && g && p->cursor == *cursor && p->origin == at && g->first == at &&
                       p->size == want_size && std::abs(p->scale_factor - place->scale) < 1e-9 &&
                       [&] {
                           auto pill = gtk->read_window("pill");
                           return pill && p->scale_factor == pill->scale_factor;
                       }();
            };
            check(wait_for([&] { return read_together(want); }),
                  "the pointer and the pill's place read together disagree with the server");
            shell::PhysicalPosition moved{want.x - 30, want.y - 40};
            check(gtk->change_window("pill", shell::MoveTo{moved}).has_value(), "the pill would not move");
            check(wait_for([&] { return read_together(moved); }), "the pill's place read with the pointer missed a move");
            check(gtk->change_window("pill", shell::MoveTo{want}).has_value() && wait_for([&] { return read_together(want); }),
                  "the pill did not move back");
            // That read does not wait for the GTK thread: it answers while the thread is busy.
            {
                struct Hold {
                    std::promise<void> entered, release;
                    std::atomic<bool> over{false};
                };
                auto hold = std::make_shared<Hold>();
                auto released = hold->release.get_future().share();
                auto entered = hold->entered.get_future();
                check(app.run_on_main([hold, released] {
                          hold->entered.set_value();
                          released.wait_for(10s);
                          hold->over = true;
                      }).has_value(),
                      "no task could be handed to the GTK thread");
                check(entered.wait_for(10s) == std::future_status::ready, "the GTK thread did not take the task");
                auto p = gtk->pointer_over("pill");
                const bool while_busy = !hold->over;
                hold->release.set_value();
                check(while_busy && p && p->origin == want && p->size == want_size &&
                          std::abs(p->scale_factor - place->scale) < 1e-9,
                      "the pointer read waited for the GTK thread");
                check(wait_for([&] { return hold->over.load(); }), "the GTK thread stayed busy");
            }
            // It follows a resize by the backend, and a move by another X client, as the server has them.
            auto agrees = [&](const char* label, shell::PhysicalPosition at, shell::PhysicalSize size) {
                auto p = gtk->pointer_over(label);
                auto g = gtk->server_geometry(label);
                return p && g && p->origin == at && p->size == size && g->first == at && g->second == size;
            };
            shell::PhysicalSize bigger{want_size.width + 40, want_size.height + 20};
            check(gtk->change_window("pill", shell::ResizeTo{bigger}).has_value() && wait_for([&] { return agrees("pill", want, bigger); }),
                  "the pill's size read with the pointer missed a resize");
            check(gtk->change_window("pill", shell::ResizeTo{want_size}).has_value() &&
                      wait_for([&] { return agrees("pill", want, want_size); }),
                  "the pill did not take its size back");
            auto pill_id = gtk->server_window("pill");
            shell::PhysicalPosition elsewhere{want.x - 50, want.y - 10};
            check(pill_id && configure_from_outside(*pill_id, elsewhere) &&
                      wait_for([&] { return agrees("pill", elsewhere, want_size); }),
                  "the pill's place read with the pointer missed a move by another client");
            check(gtk->change_window("pill", shell::MoveTo{want}).has_value() && wait_for([&] { return read_together(want); }),
                  "the pill did not move back after the move by another client");
            // A window's configured size is logical: the main window's 640 x 480 at the same scale.
            auto main_geometry = gtk->server_geometry("main");
            check(main_geometry && main_geometry->second == physical_size(640, 480, place->scale),
                  "the main window's size is not its logical size at the display's scale");
            // A move and a resize of the main window by another X client.
            auto main_id = gtk->server_window("main");
            shell::PhysicalPosition main_at{40, 30};
            shell::PhysicalSize main_size{700, 500};
            check(main_id && configure_from_outside(*main_id, main_at, main_size) &&
                      wait_for([&] { return agrees("main", main_at, main_size); }),
                  "the main window's place read with the pointer missed a move and resize by another client");
        }
        // Transparent: the pill's window has a visual with an alpha channel.
        check(gtk->server_depth("pill").value_or(0) == 32, "the pill's window is not transparent (depth " +
                                                               std::to_string(gtk->server_depth("pill").value_or(0)) + ")");
        // The pages drew and talked without a GL driver in this process, and the environment that
        // kept it out is back as it was for what starts later.
        const char* wayland = std::getenv("WAYLAND_DISPLAY");  // a Wayland session is left as it is
        check((wayland && *wayland) || !gl_driver_mapped(), "a GL driver was loaded into the native process");
        check(gl_settings_were_set || (!std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") && !std::getenv("GDK_GL")),
              "the settings that keep GL out are still in the environment");
        // The tray's eight entries; nothing records, so "Stop" cannot be chosen.
        auto menu = tray->shown_menu("mivo");
        check(menu && menu->size() == 8 && (*menu)[0].text == "Open Mivo" && (*menu)[3].separator &&
                  (*menu)[7].id == "quit" && (*menu)[2].id == "stop" && !(*menu)[2].enabled && (*menu)[0].enabled,
              "the tray menu");
        // The icon registered with the tray host, which reads the same eight entries over the bus,
        // "Stop" greyed, although the library's session bus came late.
        check(wait_for([&] { return host.item().has_value(); }), "the tray icon did not register with the host");
        if (auto item = host.item()) {
            auto entries = host_menu(item->first, item->second);
            std::string read;
            for (const auto& e : entries) read += " " + e;
            check(entries.size() == 8 && entries[0] == "Open Mivo" && entries[2] == "[Stop]" && entries[3] == "-",
                  "the tray host read another menu:" + read);
        }
        // The product's name and logo: the item's title and icon as the host reads them, the logo
        // found in the icon theme at every size a tray, a title bar or a launcher draws, and the
        // windows' icon.
        if (auto item = host.item()) {
            auto text_property = [&](const char* name) {
                GVariant* r = bus_call(item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
                std::string out = "(none)";
                if (r) {
                    GVariant* v = nullptr;
                    g_variant_get(r, "(v)", &v);
                    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
                    g_variant_unref(v);
                    g_variant_unref(r);
                }
                return out;
            };
            check(text_property("Title") == "Mivo", "the tray item's title is " + text_property("Title"));
            check(text_property("IconName") == shell::kAppIconName, "the tray item's icon is " + text_property("IconName"));
        }
        std::string theme_failure;
        std::promise<void> looked;
        auto looked_up = looked.get_future();
        (void)app.run_on_main([&] {
            GtkIconTheme* theme = gtk_icon_theme_get_default();
            for (int size : {16, 22, 32, 48, 64, 128, 256}) {
                GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, shell::kAppIconName.data(), size, GtkIconLookupFlags(0));
                const char* file = info ? gtk_icon_info_get_filename(info) : nullptr;
                GdkPixbuf* picture = info ? gtk_icon_info_load_icon(info, nullptr) : nullptr;
                if (!file || std::filesystem::path(file) != shell::app_icon_file(data_home, shell::kAppIconName) ||
                    !picture || gdk_pixbuf_get_width(picture) != size)
                    theme_failure += " " + std::to_string(size);
                if (picture) g_object_unref(picture);
                if (info) g_object_unref(info);
            }
            const char* window_icon = gtk_window_get_default_icon_name();
            if (!window_icon || window_icon != shell::kAppIconName) theme_failure += " (the windows' icon)";
            if (std::string_view(g_get_application_name()) != "Mivo") theme_failure += " (the application's name)";
            looked.set_value();
        });
        check(looked_up.wait_for(20s) == std::future_status::ready && theme_failure.empty(),
              "the logo is not found at" + theme_failure);
        // Closing the main window hides it; the program goes on.
        check(gtk->user_close("main").has_value(), "close");
        check(wait_for([&] { return !app.window("main")->is_visible().value_or(true); }), "close did not hide");
        check(app.window("main").has_value() && !app.exit_code().has_value(), "close ended the program");
        app.exit(0);
    });
    int code = app.run();
    checker.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(failure, "") << err;
    EXPECT_EQ(err.find("no tray host answers"), std::string::npos) << err;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace mivo::app::windows
