// A dictation delivered end to end on a real X display, through the parts the running program uses
// there: the delivery host chosen from the environment (the X11 clipboard, the XTest paste keys of
// the input layer, the Linux desktop over the window manager's hints and the accessibility bus) and
// `dictation_deliver` called through the dispatcher as the page calls it. The other programs are
// real too: a GTK entry in front with the focus, another client that owns the clipboard with the
// person's own text, a clipboard history that honours the password-manager hint, and at the end a
// clipboard manager.
//
// Every step waits for what it needs to see (the entry's own report of its text, the history's
// notice of a new clipboard owner, the learning pass reaching its next reading), never for a time.
#include <gtest/gtest.h>

// Ours first: Xlib defines Status as a macro.
#include "app/delivery_desktop.hpp"
#include "app/run.hpp"
#include "app/session_end.hpp"
#include "dictation/delivery/commands.hpp"
#include "platform/desktop/linux/x11_clipboard.hpp"
#include "platform/desktop/linux/x11_clipboard_keeper.hpp"
#include "platform/desktop/sim/sim_desktop.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_clipboard_clients.hpp"
#include "tests/support/x_session.hpp"
#include "tests/app/delivery_linux/delivery_scaffold.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

namespace mivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AtExit;

// The system's clocks, except for the sleeps. The learning pass's waits (1.5 s before its first
// reading, 3 s before each further one) hold until the test lets the pass go on: the first until
// the pasted text is in the entry, the second until the person has typed a correction; the later
// ones pass at once. Every other sleep (the paste's and the restore's) passes at once too, so the
// restore comes right after the paste keys and only its asking of the entry's window (the window
// manager's ping, which the entry answers once it has handled the keys) holds it back, besides the
// clipboard history's look at the dictated text, which the test lets the restore wait for.
class StagedClock final : public Clock {
public:
    std::int64_t wall_ms() const override { return system_clock().wall_ms(); }
    Nanos awake() const override { return system_clock().awake(); }
    Nanos boot() const override { return system_clock().boot(); }
    void sleep_for(Nanos d) override {
        if (d == 1500ms) return hold(1);
        if (d == 3000ms) {
            int turn;
            {
                std::lock_guard g(m_);
                turn = ++long_waits_;
            }
            if (turn == 1) hold(2);
            return;
        }
        std::this_thread::yield();
    }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override {
        return system_clock().wait_until(lk, cv, deadline, pred);
    }

    // Lets the waits of `stage` and below go on.
    void let(int stage) {
        std::lock_guard g(m_);
        let_ = std::max(let_, stage);
        cv_.notify_all();
    }
    // Waits until the learning pass is held at `stage`.
    bool reached(int stage) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, 30s, [&] { return held_ >= stage; });
    }

private:
    void hold(int stage) {
        std::unique_lock g(m_);
        held_ = std::max(held_, stage);
        cv_.notify_all();
        cv_.wait_for(g, 60s, [&] { return let_ >= stage; });
    }
    std::mutex m_;
    std::condition_variable cv_;
    int held_ = 0;
    int let_ = 0;
    int long_waits_ = 0;
};

// Reads the entry's reports until it shows `text`.
bool entry_shows(test_support::EntryApp& entry, const std::string& text) {
    while (auto line = entry.line(20s))
        if (*line == "text: " + text) return true;
    return false;
}

// The person types on the keyboard: each key symbol pressed and released, Shift held for capitals.
void type_keys(const std::string& display, const std::vector<KeySym>& keys) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (KeySym k : keys) {
        const bool capital = k >= XK_A && k <= XK_Z;
        const KeyCode code = XKeysymToKeycode(d, capital ? k - XK_A + XK_a : k);
        ASSERT_NE(code, 0);
        if (capital) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (capital) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    XSync(d, False);
    XCloseDisplay(d);
}

TEST(DeliveryOnX11, APastedDictationLandsInTheEntryTheClipboardComesBackAndTheCorrectionIsLearned) {
    test_support::XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", server.display.c_str(), 1);
    test_support::SessionBus bus;
    if (bus.pid <= 0) GTEST_SKIP() << "no session bus";
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    setenv("MIVO_PLATFORM", "linux", 1);
    test_support::TempDir tmp;
    const auto data = tmp.path() / "data";
    // The input layer's connections close while the X server still runs.
    auto keys = input::open_x11_input();

    // The person copied a text from another program; the clipboard history kept it.
    test_support::History history(server.display);
    test_support::Owner owner(server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I copied"}},
                                               {"text/html", {"text/html", "<b>what I copied</b>"}}});
    ASSERT_TRUE(owner.owns());
    ASSERT_TRUE(history.looked_at(1));

    // The entry is in front with the focus, the caret after "Hi: ".
    test_support::EntryApp entry(MIVO_ENTRY_APP, "Hi: ", 4);
    ASSERT_GT(entry.pid, 0);
    auto xid = entry.line();
    ASSERT_TRUE(xid) << "the entry window did not show";
    test_support::activate(server.display, static_cast<xcb_window_t>(std::stoul(*xid)));

    StagedClock clock;
    std::mutex restores_lock;
    std::vector<std::thread> restores;
    auto host = delivery_host_from_environment(keys);
    ASSERT_EQ(dynamic_cast<desktop::SimDesktop*>(host->desktop.get()), nullptr) << "the Linux desktop did not start";
    ASSERT_EQ(dynamic_cast<desktop::SimClipboard*>(host->clipboard.get()), nullptr) << "the X11 clipboard did not start";
    host->clock = &clock;
    host->data_folder = [data]() -> Result<std::filesystem::path> { return data; };
    // The restore runs on its own thread as in the program; the test joins it before it ends. It
    // starts once the history has looked at the dictated text, as a history does at once on an idle
    // desktop: on a busy one the restore could take the clipboard back first, the history would then
    // be shown the person's text in its place, and the password hint would go unseen.
    host->start_restore = [&](std::function<void()> work) {
        std::lock_guard g(restores_lock);
        restores.emplace_back([&history, work = std::move(work)] {
            (void)history.looked_at(2, 30s);
            work();
        });
    };
    bool focused = false;
    for (int i = 0; i < 100 && !focused; ++i) {
        if (host->desktop->accessibility()) {
            if (auto element = host->desktop->focused_element()) {
                host->desktop->release(element->id);
                focused = true;
            }
        }
        if (!focused) std::this_thread::sleep_for(100ms);
    }
    if (!focused && !host->desktop->accessibility()) GTEST_SKIP() << host->desktop->accessibility().error();
    ASSERT_TRUE(focused) << "the entry never had the focus on the accessibility bus";

    auto events = std::make_shared<AppEvents>();
    testing::SimApp sim{[&](shell::CommandRegistry& registry) {
        dictation::DeliveryEnv env;
        env.delivery = host;
        env.emit = value_events(events);
        env.emit_text = text_events(events);
        env.clock = &clock;
        env.data_folder = [data]() -> Result<std::filesystem::path> { return data; };
        ASSERT_TRUE(dictation::register_delivery_commands(registry, env).has_value());
    }};
    testing::EventsBound bound(events, *sim.app);
    const long commands_hold = host.use_count();  // the test and the command bodies
    // However the test ends, the delivery task and the restore end before what they use goes.
    AtExit tasks_end{[&] {
        clock.let(3);
        for (int i = 0; i < 3000 && host.use_count() > commands_hold; ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard g(restores_lock);
        for (auto& t : restores)
            if (t.joinable()) t.join();
    }};

    const std::string id = "18c9a2e8400-d1";
    auto answer = sim.call("main", "dictation_deliver",
                           {{"text", "we met in paris"}, {"said", "we met in paris"}, {"language", "en"},
                            {"releasedAt", clock.wall_ms()}, {"historyId", id}});
    ASSERT_EQ(answer.kind, shell::Answer::Kind::json_text) << answer.failure;
    const json measure = json::parse(answer.text);
    EXPECT_EQ(measure["outcome"], "pasted") << answer.text;
    EXPECT_EQ(measure["method"], "field_paste");
    EXPECT_EQ(measure["why"], nullptr);
    EXPECT_EQ(measure["app"], "mivo_atspi_entry_app");
    EXPECT_TRUE(measure["role"].is_string() && measure["role"] != "caret") << answer.text;
    EXPECT_EQ(measure["historyError"], nullptr);
    EXPECT_TRUE(measure["pasteMs"].is_number());

    // The entry took the dictated text at the caret.
    EXPECT_TRUE(entry_shows(entry, "Hi: we met in paris"));
    clock.let(1);

    // Once the entry's window answered, the person's clipboard came back with both its formats and
    // without the hint; the history saw three owners and kept only the person's text.
    ASSERT_TRUE(history.looked_at(3, 30s)) << "the clipboard was not put back";
    test_support::Client reader(server.display);
    auto text = test_support::paste(reader, "UTF8_STRING");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->bytes, "what I copied");
    auto html = test_support::paste(reader, "text/html");
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ(html->bytes, "<b>what I copied</b>");
    auto targets = test_support::paste(reader, "TARGETS");
    ASSERT_TRUE(targets.has_value());
    EXPECT_EQ(std::count(targets->atoms.begin(), targets->atoms.end(), "x-kde-passwordManagerHint"), 0);
    EXPECT_EQ(history.secrets(), 1);
    EXPECT_EQ(history.kept(), (std::vector<std::string>{"what I copied", "what I copied"}));

    // After the learning pass's first reading the person corrects the word, and it is learned.
    ASSERT_TRUE(clock.reached(2)) << "the learning pass did not read the entry";
    type_keys(server.display, {XK_BackSpace, XK_BackSpace, XK_BackSpace, XK_BackSpace, XK_BackSpace, XK_P, XK_a, XK_r,
                               XK_i, XK_s});
    EXPECT_TRUE(entry_shows(entry, "Hi: we met in Paris"));
    clock.let(2);
    std::vector<std::string> learned;
    for (int i = 0; i < 3000 && learned.empty(); ++i) {
        learned = sim.event_texts("main", "mivo://dictation-learned");
        if (learned.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0], R"({"id":"18c9a2e8400-d1","outcome":"learned","pairs":[{"heard":"paris","written":"Paris"}],)"
                          R"("reads":15,"answerMs":46500})");

    // The journal holds the delivery.
    auto listed = sim.call("main", "dictation_history");
    ASSERT_EQ(listed.kind, shell::Answer::Kind::json_text) << listed.failure;
    const json entries = json::parse(listed.text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["id"], id);
    EXPECT_EQ(entries[0]["text"], "we met in paris");
    EXPECT_EQ(entries[0]["app"], "mivo_atspi_entry_app");

    // When the program ends, the person's clipboard, which it serves since the restore, goes to the
    // clipboard manager and outlives the program.
    test_support::Manager manager(server.display);
    EXPECT_TRUE(keep_clipboard_after_exit(*host));
    EXPECT_EQ(manager.saves(), 1);
    EXPECT_EQ(manager.saved()["UTF8_STRING"], "what I copied");
    EXPECT_EQ(manager.saved()["text/html"], "<b>what I copied</b>");
    EXPECT_EQ(XGetSelectionOwner(reader.d, reader.atom("CLIPBOARD")), manager.window());

    // One paste, one restore.
    std::lock_guard g(restores_lock);
    EXPECT_EQ(restores.size(), 1u);
}


// The program quits right after a paste, while the person's clipboard still waits to come back:
// it comes back at once, and the clipboard manager saves it rather than the dictated text.
TEST(DeliveryOnX11, QuittingBeforeTheRestorePutsThePersonsClipboardBackForTheManager) {
    test_support::XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";

    test_support::History history(server.display);
    test_support::Owner owner(server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I copied"}},
                                               {"text/html", {"text/html", "<b>what I copied</b>"}}});
    ASSERT_TRUE(owner.owns());
    ASSERT_TRUE(history.looked_at(1));

    // The display's clipboard; the window in front, its field and the keys are simulated.
    StagedClock clock;
    auto clipboard = desktop::make_x11_clipboard(server.display.c_str());
    ASSERT_TRUE(clipboard) << clipboard.error();
    auto desk = std::make_shared<desktop::SimDesktop>(&clock);
    desk->add_process(42, {std::string("/usr/bin/editor"), false});
    desk->add_window(7, {42, desktop::ThreadFocus{8, false}, true});
    desk->set_foreground(7);
    desk->set_focused_element(desktop::FocusedElement{1, "edit", true, false, false, false});
    auto host = std::make_shared<dictation::DeliveryHost>();
    host->desktop = desk;
    host->clipboard = std::move(*clipboard);
    host->keys = std::make_shared<desktop::SimKeys>();
    host->clock = &clock;
    std::vector<std::function<void()>> restores;  // the restore thread has not got its turn yet
    host->start_restore = [&](std::function<void()> work) { restores.push_back(std::move(work)); };

    auto env = host->paste_env();
    auto target = dictation::focused_text_target(*desk, clock, dictation::foreground_app_exe(*desk));
    ASSERT_TRUE(target) << target.error();
    ASSERT_TRUE(dictation::paste_text(env, "we met in paris", *target));
    ASSERT_TRUE(history.looked_at(2));
    test_support::Client reader(server.display);
    auto pasted = test_support::paste(reader, "UTF8_STRING");
    ASSERT_TRUE(pasted.has_value());
    EXPECT_EQ(pasted->bytes, "we met in paris");

    test_support::Manager manager(server.display);
    EXPECT_TRUE(keep_clipboard_after_exit(*host));
    EXPECT_EQ(manager.saves(), 1);
    EXPECT_EQ(manager.saved()["UTF8_STRING"], "what I copied");
    EXPECT_EQ(manager.saved()["text/html"], "<b>what I copied</b>");
    EXPECT_EQ(manager.saved().count("x-kde-passwordManagerHint"), 0u);
    EXPECT_EQ(XGetSelectionOwner(reader.d, reader.atom("CLIPBOARD")), manager.window());

    // The restore thread gets its turn late and leaves the manager's clipboard alone.
    ASSERT_EQ(restores.size(), 1u);
    restores[0]();
    EXPECT_EQ(XGetSelectionOwner(reader.d, reader.atom("CLIPBOARD")), manager.window());

    // The program's clipboard is gone; the person's text is still there to paste.
    host.reset();
    auto after = test_support::paste(reader, "UTF8_STRING");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->bytes, "what I copied");
    for (const auto& kept : history.kept()) EXPECT_NE(kept, "we met in paris");
    EXPECT_EQ(history.secrets(), 1);
}

// The keepers of the clipboard this process started (children started with the keeper's switch).
std::vector<pid_t> keeper_children() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid()) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string args{std::istreambuf_iterator<char>(cmdline), {}};
        if (args.find(desktop::kKeepClipboardSwitch) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The keepers of the clipboard of that display, whoever started them (they outlive their program).
std::vector<pid_t> keepers_on(const std::string& display) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string args{std::istreambuf_iterator<char>(cmdline), {}};
        if (args.find(desktop::kKeepClipboardSwitch) == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (std::getline(stat, line) && line.rfind(") Z") != std::string::npos) continue;  // ended, not yet collected
        std::ifstream environ_file(entry.path() / "environ");
        const std::string env{std::istreambuf_iterator<char>(environ_file), {}};
        if (env.find(std::string("DISPLAY=") + display + '\0') != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether the child ended within `limit`; its exit status in `status`.
bool ends_within(pid_t pid, std::chrono::seconds limit, int& status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The program ends while it serves the person's clipboard, put back after a paste. With a clipboard
// manager running, the manager takes it and no keeper starts. Without one, a keeper of the program's
// own (the program file itself, started with the keeper's switch) takes it, and after the program is
// gone a paste still gets the person's text in each of its formats, until another program copies or
// the display ends: then the keeper ends. The dictated text, still on the clipboard because its
// window never took it back, is never kept.
TEST(DeliveryOnX11, AtTheEndThePersonsClipboardOutlivesTheProgramWithOrWithoutAManager) {
    enum class Then { another_copy, display_ends };
    struct Case {
        const char* name;
        bool manager;
        bool dictated_left;  // the clipboard still holds the dictated text, not the person's
        Then then;
    };
    const Case cases[] = {
        {"a clipboard manager runs", true, false, Then::another_copy},
        {"no manager; another program copies", false, false, Then::another_copy},
        {"no manager; the display ends", false, false, Then::display_ends},
        {"no manager; the dictated text is on the clipboard", false, true, Then::another_copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test_support::XServer> server(std::in_place);
        if (server->display.empty()) GTEST_SKIP() << "no Xvfb";
        const std::string display = server->display;
        std::optional<test_support::Owner> owner(std::in_place, display,
                                                 std::map<std::string, test_support::Owner::Target>{
                                                     {"UTF8_STRING", {"UTF8_STRING", "what I copied"}},
                                                     {"text/html", {"text/html", "<b>what I copied</b>"}}});
        ASSERT_TRUE(owner->owns());

        StagedClock clock;
        auto clipboard = desktop::make_x11_clipboard(display.c_str(), desktop::X11ClipboardOptions{.keeper_program = MIVO_BIN});
        ASSERT_TRUE(clipboard) << clipboard.error();
        auto desk = std::make_shared<desktop::SimDesktop>(&clock);
        desk->add_process(42, {std::string("/usr/bin/editor"), false});
        desk->add_window(7, {42, desktop::ThreadFocus{8, false}, true});
        desk->set_foreground(7);
        desk->set_focused_element(desktop::FocusedElement{1, "edit", true, false, false, false});
        auto host = std::make_shared<dictation::DeliveryHost>();
        host->desktop = desk;
        host->clipboard = std::move(*clipboard);
        host->keys = std::make_shared<desktop::SimKeys>();
        host->clock = &clock;
        host->start_restore = [](std::function<void()>) {};  // the restore has not had its turn
        if (c.dictated_left) {
            ASSERT_TRUE(dictation::set_clipboard_private(*host->clipboard, "we met in paris", true));
        } else {
            auto env = host->paste_env();
            auto target = dictation::focused_text_target(*desk, clock, dictation::foreground_app_exe(*desk));
            ASSERT_TRUE(target) << target.error();
            ASSERT_TRUE(dictation::paste_text(env, "we met in paris", *target));
        }
        std::optional<test_support::Manager> manager;
        if (c.manager) manager.emplace(display);

        const auto ends = std::chrono::steady_clock::now();
        EXPECT_EQ(keep_clipboard_after_exit(*host), !c.dictated_left);
        const auto keeping_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ends).count();
        host.reset();  // the program's clipboard and its connections are gone
        const auto keepers = keeper_children();
        std::optional<test_support::Client> reader(std::in_place, display);
        const Window kept_by = XGetSelectionOwner(reader->d, reader->atom("CLIPBOARD"));
        if (c.dictated_left) {
            EXPECT_TRUE(keepers.empty());
            EXPECT_EQ(kept_by, None) << "the dictated text outlived the program";
            continue;
        }
        if (c.manager) {
            EXPECT_TRUE(keepers.empty()) << "a keeper started beside the clipboard manager";
            EXPECT_EQ(kept_by, manager->window());
        } else {
            ASSERT_EQ(keepers.size(), 1u) << "no keeper started";
            std::ifstream status_file("/proc/" + std::to_string(keepers[0]) + "/status");
            std::string rss;
            for (std::string line; std::getline(status_file, line);)
                if (line.starts_with("VmRSS:")) rss = line.substr(6);
            std::printf("[ keeper ] took the clipboard %lld ms after the end began; resident:%s\n",
                        static_cast<long long>(keeping_ms), rss.c_str());
        }
        auto text = test_support::paste(*reader, "UTF8_STRING");
        ASSERT_TRUE(text.has_value()) << "the person's copy went with the program";
        EXPECT_EQ(text->bytes, "what I copied");
        auto html = test_support::paste(*reader, "text/html");
        ASSERT_TRUE(html.has_value());
        EXPECT_EQ(html->bytes, "<b>what I copied</b>");
        if (c.manager) continue;
        auto targets = test_support::paste(*reader, "TARGETS");
        ASSERT_TRUE(targets.has_value());
        EXPECT_EQ(std::count(targets->atoms.begin(), targets->atoms.end(), "x-kde-passwordManagerHint"), 0);

        int status = -1;
        const pid_t keeper = keepers[0];
        AtExit keeper_ends{[keeper] {
            if (::waitpid(keeper, nullptr, WNOHANG) == 0) {
                ::kill(keeper, SIGKILL);
                ::waitpid(keeper, nullptr, 0);
            }
        }};
        if (c.then == Then::another_copy) {
            test_support::Owner later(display, {{"UTF8_STRING", {"UTF8_STRING", "a later copy"}}});
            ASSERT_TRUE(later.owns());
            ASSERT_TRUE(ends_within(keeper, 10s, status)) << "the keeper stayed after another program copied";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            auto now = test_support::paste(*reader, "UTF8_STRING");
            ASSERT_TRUE(now.has_value());
            EXPECT_EQ(now->bytes, "a later copy");
        } else {
            reader.reset();
            owner.reset();
            server.reset();
            ASSERT_TRUE(ends_within(keeper, 10s, status)) << "the keeper stayed after the display ended";
        }
    }
}

// Another program copies just as the program hands its clipboard to the keeper: the keeper finds the
// selection no longer the program's, leaves that copy alone and ends, and the program is told why.
TEST(DeliveryOnX11, AKeeperLeavesACopyMadeMeanwhile) {
    test_support::XServer server;
    if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
    test_support::Client program(server.display);  // the program's window, no longer the owner
    test_support::Owner later(server.display, {{"UTF8_STRING", {"UTF8_STRING", "a later copy"}}});
    ASSERT_TRUE(later.owns());
    const desktop::KeeperHandOver hand_over{server.display, program.w, "CLIPBOARD", {{"UTF8_STRING", "what I copied"}}};
    auto kept = desktop::start_clipboard_keeper(MIVO_BIN, hand_over, 10s);
    ASSERT_FALSE(kept) << "a keeper took the clipboard from another program's copy";
    EXPECT_EQ(kept.error(), "another program copied meanwhile");
    EXPECT_TRUE(keeper_children().empty());
    test_support::Client reader(server.display);
    auto text = test_support::paste(reader, "UTF8_STRING");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->bytes, "a later copy");
}

// The program running with the person's clipboard still to come back after a paste gets SIGTERM (the
// end of the session): it ends with code 0 within 2 s, and on its way out the person's clipboard goes
// to the clipboard manager, as at quit, or where none runs to the program's keeper, which serves it
// after the program is gone. The program is this test's child: its run with the session end's
// signal handling, its delivery host on the X display, and a paste made before its loop runs.
TEST(DeliveryOnX11, SigtermKeepsThePersonsClipboardWithOrWithoutAManagerAndEndsWithZero) {
    for (const bool with_manager : {true, false}) {
        SCOPED_TRACE(with_manager ? "a clipboard manager runs" : "no clipboard manager");
        test_support::XServer server;
        if (server.display.empty()) GTEST_SKIP() << "no Xvfb";
        test_support::TempDir tmp;
        int go[2], ready[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(ready), 0);
        // The child is forked while this process has one thread (the X clients below have their own).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            ::close(ready[0]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(2);
            std::filesystem::create_directories(tmp.path() / "run");
            std::filesystem::permissions(tmp.path() / "run", std::filesystem::perms::owner_all);
            ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
            ::setenv("DISPLAY", server.display.c_str(), 1);
            ::setenv("PATH", "/nonexistent", 1);
            ::unsetenv("MIVO_PLATFORM");
            auto keys = input::open_x11_input();
            keep_clipboard_with(MIVO_BIN);
            auto host = delivery_host_from_environment(keys);
            if (dynamic_cast<desktop::SimClipboard*>(host->clipboard.get())) ::_exit(3);
            // An editor in front with a field in focus; the paste keys go nowhere.
            auto desk = std::make_shared<desktop::SimDesktop>(&system_clock());
            desk->add_process(42, {std::string("/usr/bin/editor"), false});
            desk->add_window(7, {42, desktop::ThreadFocus{8, false}, true});
            desk->set_foreground(7);
            desk->set_focused_element(desktop::FocusedElement{1, "edit", true, false, false, false});
            host->desktop = desk;
            host->keys = std::make_shared<desktop::SimKeys>();
            host->start_restore = [](std::function<void()>) {};  // the restore has not had its turn
            auto target = dictation::focused_text_target(*desk, system_clock(), dictation::foreground_app_exe(*desk));
            auto env = host->paste_env();
            if (!target || !dictation::paste_text(env, "we met in paris", *target)) ::_exit(4);

            catch_session_end_signals();
            auto sim = std::make_shared<shell::SimBackend>();
            RunHooks hooks;
            hooks.make_backend = [sim](const std::string&) { return sim; };
            hooks.choose_platform = [keys] { return DeviceLayers{nullptr, keys}; };
            // The program delivers to the host that pasted above, and hands its clipboard on at the end.
            hooks.make_delivery = [host](std::shared_ptr<input::InputLayer>) { return host; };
            std::thread([sim, out = ready[1]] {
                while (sim->window_labels().empty()) std::this_thread::sleep_for(5ms);
                const char r = 'r';
                (void)!::write(out, &r, 1);
            }).detach();
            ::_exit(run({"mivo"}, hooks));
        }
        ::close(go[0]);
        ::close(ready[1]);
        int status = 0;
        AtExit child_ends{[&] {
            if (::waitpid(child, &status, WNOHANG) == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
            ::close(go[1]);
            ::close(ready[0]);
        }};

        test_support::Owner owner(server.display, {{"UTF8_STRING", {"UTF8_STRING", "what I copied"}},
                                                   {"text/html", {"text/html", "<b>what I copied</b>"}}});
        ASSERT_TRUE(owner.owns());
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the program ended before its loop ran";
        test_support::Client reader(server.display);
        ASSERT_NE(XGetSelectionOwner(reader.d, reader.atom("CLIPBOARD")), None);
        std::optional<test_support::Manager> manager;
        if (with_manager) manager.emplace(server.display);

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(child, SIGTERM), 0);
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - sent < 10s)
            std::this_thread::sleep_for(5ms);
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_EQ(ended, child) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LE(took, 2s);
        const auto keepers = keepers_on(server.display);
        if (with_manager) {
            EXPECT_EQ(manager->saves(), 1);
            EXPECT_EQ(manager->saved()["UTF8_STRING"], "what I copied");
            EXPECT_EQ(manager->saved()["text/html"], "<b>what I copied</b>");
            EXPECT_EQ(manager->saved().count("x-kde-passwordManagerHint"), 0u);
            EXPECT_EQ(XGetSelectionOwner(reader.d, reader.atom("CLIPBOARD")), manager->window());
            EXPECT_TRUE(keepers.empty()) << "a keeper started beside the clipboard manager";
        } else {
            EXPECT_EQ(keepers.size(), 1u);
            auto html = test_support::paste(reader, "text/html");
            ASSERT_TRUE(html.has_value()) << "the person's copy went with the program";
            EXPECT_EQ(html->bytes, "<b>what I copied</b>");
        }
        auto after = test_support::paste(reader, "UTF8_STRING");
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->bytes, "what I copied");
        // Another copy ends the keeper, which is no longer this test's child.
        test_support::Owner later(server.display, {{"UTF8_STRING", {"UTF8_STRING", "a later copy"}}});
        ASSERT_TRUE(later.owns());
        for (int i = 0; i < 1000 && !keepers_on(server.display).empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(keepers_on(server.display).empty()) << "the keeper stayed after another program copied";
    }
}

}  // namespace
}  // namespace mivo::app
