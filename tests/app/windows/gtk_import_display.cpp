// Importing a sound file as a person does it, on the real GTK shell with the program's own commands
// and open panel, on an X server of the test's own: the page asks for a sound file, the person
// picks one outside the data folder in the open panel, and the page uploads it to the service
// stand-in, which receives it byte for byte with its length; a file beside it that nobody picked
// is refused. Then the person picks a "sound" file that holds no sound (six bytes named .wav): it is
// refused at the pick, and the uploads may not read it. Skipped where Xvfb is missing.
#include <gtest/gtest.h>

#include <future>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/command_lists.hpp"
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "app/task_pool.hpp"
#include "app/windows/desk.hpp"
#include "platform/dialog/gtk/gtk_panels.hpp"
#include "platform/shell/app_builder.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "tests/app/windows/gtk_desktop_support.hpp"
#include "tests/service/standin_harness.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::app::windows {
namespace {

namespace fs = std::filesystem;

// A PCM WAV file of 2.5 s at 8 kHz, mono, 16 bits, its samples a ramp.
std::string wav_file() {
    const std::uint32_t data = 20000 * 2;
    std::string w = "RIFF";
    auto le = [&w](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) w.push_back(char(v >> (8 * i)));
    };
    le(36 + data, 4);
    w += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
    w += "data";
    le(data, 4);
    for (std::uint32_t i = 0; i < data / 2; ++i) le(i * 7, 2);
    return w;
}

// The page: picks a sound file, uploads it as the uploads page does, then asks for a file beside it
// that was never picked; then picks again with the panel's title in its own language. It shows the
// answers in its title.
std::string page(const std::string& base, const fs::path& other, const fs::path& empty) {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>loading</title><script>
var b = window.__MIVO_BRIDGE__, waiting = {}, n = 0;
b.onmessage = function (t) { var m = JSON.parse(t); if (waiting[m.id]) { waiting[m.id](m); delete waiting[m.id]; } };
function call(cmd, args) {
  return new Promise(function (done) { var id = ++n; waiting[id] = done; b.send(JSON.stringify({id: id, cmd: cmd, args: args})); });
}
function req(id, path, sec) {
  return {apiBase: ')" + base + R"(', token: 'tok', recordingId: id, path: path, interruptions: 0,
          client: '{"origin":"import"}', mime: 'audio/wav', lang: 'en', wallClockSec: null, durationSec: sec, singleFile: true};
}
document.title = 'asking';
call('pick_audio', {extensions: ['m4a', 'mp3', 'wav', 'ogg'], videos: ['mp4', 'mov']}).then(function (picked) {
  var f = picked.ok || {};
  return call('upload_recording', {req: req('imp-1', f.path, f.durationSec)}).then(function (up) {
    return call('upload_recording', {req: req('imp-2', ')" + other.string() + R"(', null)}).then(function (other) {
      document.title = 'asking again';
      return call('pick_audio', {extensions: ['m4a', 'mp3', 'wav', 'ogg'], videos: ['mp4', 'mov'],
                                 title: 'Εισαγωγή ηχογράφησης'}).then(function (silent) {
        return call('upload_recording', {req: req('imp-3', ')" + empty.string() + R"(', null)}).then(function (silentUp) {
          document.title = 'done:' + JSON.stringify({picked: picked, up: up, other: other, silent: silent, silentUp: silentUp});
        });
      });
    });
  });
});
</script></head><body></body></html>)";
}

struct OwnDisplay {
    std::optional<test_support::XServer> server;
    OwnDisplay() {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        server.emplace();
        if (!server->display.empty()) setenv("DISPLAY", server->display.c_str(), 1);
    }
};

TEST(GtkImport, ASoundFilePickedInTheOpenPanelUploadsWholeFromWhereItLies) {
    shell::keep_gl_out_of_this_process();  // as the program's main does, while this is the only thread
    OwnDisplay x;
    if (!shell::gtk_display_answers()) GTEST_SKIP() << "no X display answers (Xvfb is missing)";
    SessionBus session;
    ASSERT_GT(session.pid, 0) << "no session bus could be started";
    // The panel's settings stay in memory and files are read directly, as on a plain desktop.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    test_support::Standin standin;
    const fs::path folder = standin.temp();
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);  // the program's data folder, empty
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);  // the web engine's cache, never the person's
    const fs::path talk = folder / "Music" / "talk.wav";
    const fs::path other = folder / "Music" / "other.wav";
    const fs::path empty = folder / "Music" / "empty.wav";
    fs::create_directories(talk.parent_path());
    const std::string sound = wav_file();
    std::ofstream(talk, std::ios::binary) << sound;
    std::ofstream(other, std::ios::binary) << sound;
    std::ofstream(empty, std::ios::binary) << "hello\n";

    const std::string html = page(standin.base(), other, empty);
    shell::GtkOptions options;
    options.assets = [&html](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/index.html") return std::nullopt;
        return shell::Asset{std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size()), "text/html", false};
    };
    auto gtk = std::make_shared<shell::GtkBackend>(options);
    shell::CommandRegistry registry(command_table());
    for (const auto& reg : command_registrations()) ASSERT_TRUE(reg(registry).has_value());
    auto dispatcher = std::make_shared<Dispatcher>(std::move(registry), std::make_shared<TaskPool>(4));
    shell::AppBuilder b;
    b.invoke_handler(invoke_handler(dispatcher));
    b.command_gate(std::make_shared<OpenGate>());
    DeskParts parts;
    parts.panels = std::make_shared<dialog::GtkPanels>();
    parts.save_place = [](shell::App&) -> Status { return {}; };
    b.manage(std::make_shared<Desk>(parts));
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Mivo";
    main.inner_size = shell::LogicalSize{640, 480};
    b.window(main);
    auto built = b.build(gtk);
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::App& app = **built;

    std::string failure;
    nlohmann::json answers;
    std::thread person([&] {
        auto check = [&](bool ok, const std::string& what) {
            if (!ok && failure.empty()) failure = what;
            return ok;
        };
        auto title = [&] { return gtk->page_title("main").value_or(""); };
        // The open panel the page asked for, as the person sees it: the person chooses `file` in it
        // and presses Open. What the main loop runs may run after the step that asked for it, so it
        // holds copies of what it uses, or what outlives the person's steps.
        std::atomic<GtkWidget*> panel{nullptr};
        std::vector<std::string> panel_titles;  // as each panel was titled
        auto pick = [&](const fs::path& file) {
            panel = nullptr;
            if (!check(wait_for([&] {
                           (void)app.run_on_main([&] {
                               GList* all = gtk_window_list_toplevels();
                               for (GList* l = all; l; l = l->next)
                                   if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                                       panel = GTK_WIDGET(l->data);
                               g_list_free(all);
                           });
                           return panel.load() != nullptr;
                       }),
                       "no open panel was shown; the page says " + title()))
                return false;
            GtkWidget* shown = panel.load();
            auto titled = std::make_shared<std::promise<std::string>>();
            auto title_read = titled->get_future();
            (void)app.run_on_main([shown, titled] {
                const char* t = gtk_window_get_title(GTK_WINDOW(shown));
                titled->set_value(t ? t : "(none)");
            });
            panel_titles.push_back(title_read.wait_for(20s) == std::future_status::ready ? title_read.get() : "(unread)");
            (void)app.run_on_main([shown, file] { gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(shown), file.c_str()); });
            auto chosen = std::make_shared<std::atomic<bool>>(false);
            if (!check(wait_for([&] {
                           (void)app.run_on_main([shown, file, chosen] {
                               char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(shown));
                               *chosen = name && file == name;
                               g_free(name);
                           });
                           return chosen->load();
                       }),
                       "the open panel would not choose " + file.filename().string()))
                return false;
            (void)app.run_on_main([shown] { gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT); });
            return true;
        };
        if (!pick(talk)) return app.exit(0);
        // The page asks again once its uploads answered, when the first panel has long gone.
        if (!check(wait_for([&] { return title() == "asking again"; }), "the page did not ask again: " + title()) || !pick(empty))
            return app.exit(0);
        check(wait_for([&] { return title().starts_with("done:"); }), "the page did not finish: " + title());
        // Titled for what it does: in English where the page named no title, else in the page's words.
        check(panel_titles == std::vector<std::string>{"Import a sound file", "Εισαγωγή ηχογράφησης"},
              "the open panels were titled " + (panel_titles.empty() ? std::string("(none)") : panel_titles.front()) +
                  (panel_titles.size() > 1 ? " and " + panel_titles[1] : std::string()));
        if (failure.empty()) answers = nlohmann::json::parse(title().substr(5), nullptr, false);
        app.exit(0);
    });
    const int code = app.run();
    person.join();
    EXPECT_EQ(code, 0);
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(answers.is_object()) << answers;

    EXPECT_EQ(answers["picked"]["ok"], nlohmann::json({{"path", talk.string()}, {"name", "talk.wav"}, {"bytes", sound.size()},
                                                      {"mime", nullptr}, {"durationSec", 2.5}}));
    EXPECT_EQ(answers["up"]["ok"], nlohmann::json({{"bytes", sound.size()}, {"status", "received"}})) << answers["up"];
    const std::string stored = test_support::read_file(standin.recording_file("imp-1", "audio"));
    EXPECT_TRUE(stored == sound) << "the stand-in holds " << stored.size() << " bytes of " << sound.size();
    EXPECT_EQ(answers["other"].value("err", std::string()), "refused: " + other.string() + " is neither inside Mivo's data folder nor a file picked in this run");
    // A file with no sound in it is refused at the pick with the code of its sentence, and never read.
    EXPECT_EQ(answers["silent"].value("err", std::string()), "nosound") << answers["silent"];
    EXPECT_EQ(answers["silentUp"].value("err", std::string()),
              "refused: " + empty.string() + " is neither inside Mivo's data folder nor a file picked in this run");
    std::vector<std::string> seen;
    for (const auto& e : standin.log()) seen.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "PUT /v1/recordings/imp-1/audio?interruptions=0&durationSec=2.5&client=%7B%22origin%22%3A%22import%22%7D"}));
}

}  // namespace
}  // namespace mivo::app::windows
