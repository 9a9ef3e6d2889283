// The desktop surface on the real GTK shell under Xvfb (started here when no display is set; the
// test is skipped when neither answers). Labelled "display".
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/tray/linux/indicator_tray.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/geometry.hpp"

extern char** environ;

namespace mivo::app::windows {
namespace {

using namespace std::chrono_literals;

// An X server of our own when none is set.
struct XServer {
    pid_t pid = -1;
    XServer() {
        if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return;
        for (int n = 91; n < 99; ++n) {
            std::string name = ":" + std::to_string(n);
            if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
            const char* argv[] = {"Xvfb", name.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
            // Its output goes nowhere: a server left behind by a test that died must not hold the
            // test runner's pipes open.
            posix_spawn_file_actions_t quiet;
            posix_spawn_file_actions_init(&quiet);
            for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
            const int spawned = posix_spawnp(&pid, "Xvfb", &quiet, nullptr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&quiet);
            if (spawned != 0) return;
            for (int i = 0; i < 100; ++i) {
                if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) {
                    setenv("DISPLAY", name.c_str(), 1);
                    unsetenv("WAYLAND_DISPLAY");
                    return;
                }
                std::this_thread::sleep_for(50ms);
            }
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return;
        }
    }
    ~XServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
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

// Every window may use every facility command (the bridge's listen among them).
class OpenGate final : public shell::CommandGate {
public:
    Result<nlohmann::json> check(std::string_view, std::string_view) override { return nlohmann::json(); }
    Status add_capability(std::string_view) override { return {}; }
};

template <class F>
bool wait_for(F done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(GtkDesktop, PagesBridgePillTrayAndClose) {
    XServer x;
    if (!shell::gtk_display_answers()) GTEST_SKIP() << "no X display answers (Xvfb is missing)";
    shell::GtkOptions options;
    options.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/index.html" && path != "/pill.html") return std::nullopt;
        return shell::Asset{std::span(reinterpret_cast<const std::uint8_t*>(kPage), std::strlen(kPage)), "text/html", false};
    };
    auto gtk = std::make_shared<shell::GtkBackend>(options);
    auto folder = std::filesystem::temp_directory_path() / ("mivo-tray-" + std::to_string(getpid()));
    auto tray = std::make_shared<tray::IndicatorTray>(folder);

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
            auto want = physical_position(place->x, place->y, place->scale);
            check(wait_for([&] {
                      auto g = gtk->server_geometry("pill");
                      return g && g->first == want && g->second == (shell::PhysicalSize{44, 8});
                  }),
                  "the pill is not at its place");
        }
        // The tray's eight entries.
        auto menu = tray->shown_menu("mivo");
        check(menu && menu->size() == 8 && (*menu)[0].text == "Open Mivo" && (*menu)[3].separator &&
                  (*menu)[7].id == "quit",
              "the tray menu");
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
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace mivo::app::windows
