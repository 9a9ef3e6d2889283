// The browser shell from a real loopback client: refusals, command round trips, events, assets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell/app_builder.hpp"
#include "platform/shell/browser/browser_backend.hpp"
#include "platform/shell/browser/http_text.hpp"
#include "platform/shell/browser/kept_port.hpp"
#include "tests/platform/shell/browser/bridge_client.hpp"

using namespace mivo;
using namespace mivo::shell;
using test_bridge::Client;
using test_bridge::Handshake;
using ::testing::HasSubstr;

namespace {

// The size goes in as the room in the buffer and comes back as the number of bytes written, to
// which the buffer is then cut.
std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// The page has a script of its own so that a test can check that the injected scripts come before
// it.
const std::string kPage = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Mivo</title>"
                          "<script type=\"module\" src=\"/assets/main-x.js\"></script></head><body></body></html>";
const std::string kScript = "export const answer = 42; // main script";

class AllowGate : public CommandGate {
public:
    // Commands without the plugin: prefix and those of plugin:event| pass for any window; other
    // plugin commands pass for main alone. So plugin:capture|start_capture is allowed from main
    // and refused from pill, while echo runs from both.
    Result<nlohmann::json> check(std::string_view window, std::string_view command) override {
        if (!command.starts_with("plugin:") || command.starts_with("plugin:event|") || window == "main")
            return nlohmann::json();
        return fail("Command " + std::string(command) + " not allowed by ACL");
    }
    Status add_capability(std::string_view) override { return {}; }
};

// Runs the whole app on a thread of its own while the test body acts as the page. A test sets
// wanted_port or port_file if it needs them, calls start(), and then talks to the port through
// clients. What the app's side writes and the test reads is atomic or under announced_lock; port
// and token are filled in by start() on the test's thread.
struct BrowserShell : ::testing::Test {
    std::filesystem::path dir;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::shared_ptr<BrowserBackend> backend;
    std::unique_ptr<App> app;
    std::thread loop;
    std::atomic<int> commands_run{0};
    std::atomic<std::thread::id> command_thread{};
    std::mutex announced_lock;
    std::vector<std::string> announced;
    // Waits up to about five seconds for the lines of both windows and hands out a copy made under
    // the lock. If they do not come, it returns what there is, so that the caller's own check
    // reports the shortage.
    std::vector<std::string> announced_lines() {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lk(announced_lock);
                if (announced.size() >= 2) return announced;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lk(announced_lock);
        return announced;
    }
    // Filled by the "slow" command on the app's thread and joined in TearDown once that thread has
    // ended, so the vector needs no lock.
    std::vector<std::thread> workers;
    unsigned short port = 0;
    std::uint16_t wanted_port = 0;  // the port the backend is asked for (0: a free one)
    std::optional<std::filesystem::path> port_file;  // where the port is kept between starts
    std::string token;

    void SetUp() override {
        // The process id and the test's name keep runs at the same time out of each other's
        // folders.
        dir = std::filesystem::temp_directory_path() / ("mivo-browser-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that ended badly may have left under the same name.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        files["/index.html"] = brotli(kPage);
        files["/assets/main-x.js"] = brotli(kScript);
        // These bytes are not a Brotli stream, so this asset is found but cannot be decoded.
        files["/assets/broken.js"] = {1, 2, 3, 4};
    }

    // Builds the app with two windows, runs it on the loop thread and returns once port and token
    // are known. The parameters shorten waits or lower limits for tests that need to reach them. A
    // failed ASSERT in here ends this function but not the test that called it.
    void start(std::chrono::milliseconds token_wait = std::chrono::milliseconds(10'000), std::size_t max_message = 1u << 20,
               std::chrono::milliseconds request_wait = std::chrono::milliseconds(10'000), std::size_t max_unproven = 64) {
        BrowserOptions o;
        o.port = wanted_port;
        o.port_file = port_file;
        o.runtime_folder = dir / "app.mivo.desktop";
        o.token_wait = token_wait;
        o.request_wait = request_wait;
        o.max_unproven = max_unproven;
        o.max_message_bytes = max_message;
        // The lock is needed because lines are added while the test may be reading them in
        // announced_lines().
        o.announce = [this](std::string_view line) {
            std::lock_guard lk(announced_lock);
            announced.emplace_back(line);
        };
        o.assets = [this](std::string_view path) -> std::optional<Asset> {
            auto it = files.find(std::string(path));
            if (it == files.end()) return std::nullopt;
            std::string mime = path.ends_with(".html") ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8";
            // The bytes go out as they are stored, which is compressed; it is for the backend to
            // decode them or to pass them on.
            return Asset{it->second, mime, true};
        };
        backend = std::make_shared<BrowserBackend>(o);
        Plugin device;
        device.name = "mivodevice";
        // The closing tag inside the comment is there to try the escaping: copied unchanged into a
        // page, it would end the script element early.
        device.init_script = "window.__MIVO_DEVICE__ = {}; // </script> inside";
        WindowConfig main;
        main.label = "main";
        WindowConfig pill;
        pill.label = "pill";
        pill.page = "pill.html";
        auto built = AppBuilder()
                         .plugin(device)
                         .command_gate(std::make_shared<AllowGate>())
                         .window(main)
                         .window(pill)
                         .invoke_handler([this](App&, CommandCall& call) { return handle(call); })
                         .build(backend);
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        loop = std::thread([this] { app->run(); });
        // The pill is the second window given to the builder, so its presence is taken as the sign
        // that the start is done. The port is read after this wait.
        for (int i = 0; i < 5000 && !app->window("pill"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(app->window("pill"));
        port = backend->port();
        std::ifstream in(dir / "app.mivo.desktop" / "browser-shell.json");
        // Parsing without exceptions turns a missing or broken file into a value that is not an
        // object, which the next check reports as an ordinary failure.
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(j.is_object());
        // The token comes from the shell file, so the clients log in with what the backend really
        // wrote.
        token = j["token"].get<std::string>();
        ASSERT_EQ(j["port"], port);
    }

    // Runs on the app's thread. Returning false says that the command is unknown, which the page
    // sees as "command nothing not found".
    bool handle(CommandCall& call) {
        // Counts before looking at the name, so a test that expects zero also notices unknown
        // commands that came through.
        ++commands_run;
        command_thread = std::this_thread::get_id();
        if (call.command == "echo") {
            // Sends back the window and the arguments as the command received them, so a test can
            // check both from the answer alone.
            call.responder.ok({{"window", call.window}, {"args", *call.json_args()}});
            return true;
        }
        if (call.command == "blob") {
            call.responder.bytes({0, 1, 255, 'M'});
            return true;
        }
        if (call.command == "slow") {
            // The thread holds its own copy of the responder and answers after this handler has
            // returned, so other commands can overtake it.
            workers.emplace_back([r = call.responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                r.ok("late");
            });
            return true;
        }
        return false;
    }

    // Ends the program as its quit does, so that the next start() starts it again.
    void stop_program() {
        app->exit(0);
        // The loop has to end before the app it runs in is destroyed. A joined thread can then be
        // assigned anew by the next start().
        loop.join();
        app.reset();
        backend.reset();
        std::lock_guard lk(announced_lock);
        // Otherwise announced_lines() would find the two lines of the earlier start and return
        // them at once.
        announced.clear();
    }

    void TearDown() override {
        // Also runs after a test that has already called exit and joined, hence the checks on app
        // and on the thread.
        if (app) app->exit(0);
        if (loop.joinable()) loop.join();
        // The workers are joined after the loop, which is what adds to them, and before the app is
        // destroyed, because they may still be answering through it.
        for (auto& w : workers) w.join();
        app.reset();
        backend.reset();
        std::filesystem::remove_all(dir);
    }

    // Connects as a page of the given window and sends the token as the first message, which the
    // bridge requires. No reply is awaited, so a refused token shows up at the first read.
    std::unique_ptr<Client> connected(const std::string& label = "main") {
        auto c = std::make_unique<Client>(port);
        EXPECT_EQ(c->open({"/bridge?window=" + label, "", "http://127.0.0.1:" + std::to_string(port)}), "");
        EXPECT_TRUE(c->send("{\"token\":\"" + token + "\"}"));
        return c;
    }

    nlohmann::json next(Client& c) {
        auto text = c.read();
        EXPECT_TRUE(text) << "socket closed";
        // A closed socket gives JSON null, so a lookup such as ["id"] in the caller yields a
        // mismatch and not an exception.
        return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    }
};

}  // namespace

TEST_F(BrowserShell, AnnouncesEachWindowAndWritesThePrivateShellFile) {
    start();
    auto announced = announced_lines();
    ASSERT_EQ(announced.size(), 2u);
    // The token stands behind the #, in the part of an address that a browser does not send to the
    // server.
    EXPECT_EQ(announced[0], "window main: http://127.0.0.1:" + std::to_string(port) + "/index.html?window=main#token=" + token);
    EXPECT_EQ(announced[1], "window pill: http://127.0.0.1:" + std::to_string(port) + "/pill.html?window=pill#token=" + token);
    // 64 hexadecimal digits carry 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "app.mivo.desktop" / "browser-shell.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    app->exit(0);
    // The file is looked for after the join, when the app's thread has finished its shutdown.
    loop.join();
    EXPECT_FALSE(std::filesystem::exists(dir / "app.mivo.desktop" / "browser-shell.json"));
}

// A chosen port that another program holds: the pages are served on a free one, the window lines and
// the shell file say which, and one line says why.
TEST_F(BrowserShell, AChosenPortThatIsTakenGivesWayToAFreeOne) {
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The port in the address is still zero here, so the system picks a free one; getsockname
    // below tells which.
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The socket listens as well, so the port is truly in use when the backend asks for it.
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &size), 0);
    wanted_port = ntohs(at.sin_port);
    ::testing::internal::CaptureStderr();
    start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::close(held);
    // The fallback must end on a real port that differs from the held one, and the warning must
    // name the port that was asked for.
    EXPECT_NE(port, 0);
    EXPECT_NE(port, wanted_port);
    EXPECT_NE(err.find("warning bridge: could not listen on 127.0.0.1 port " + std::to_string(wanted_port) +
                       ": Address already in use; listening on a free port instead\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(announced_lines()[0], "window main: http://127.0.0.1:" + std::to_string(port) +
                                        "/index.html?window=main#token=" + token);
    // The fallback has to work as well as be announced, so one command goes through it.
    auto c = connected();
    ASSERT_TRUE(c->send(R"({"id":1,"cmd":"echo","args":{}})"));
    EXPECT_EQ(next(*c)["ok"]["window"], "main");
}

// A socket that listens on 127.0.0.1:`port` (0: a free one) until closed, as another program would.
int listening_on(std::uint16_t want) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(want);
    // The conditions run in order and stop at the first failure, so bind is not tried on a bad
    // descriptor. Any failure gives -1, after closing the socket if there was one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The pages' storage (the sign-in with it) belongs to their origin, which holds the port: a start
// takes the port of the last one again, and takes a free one only when another program holds it.
TEST_F(BrowserShell, EachStartTakesTheLastStartsPortAgainWhileItIsFree) {
    // SetUp makes neither of these two folders. The backend has to create them, and the test
    // checks the mode it gives the inner one.
    port_file = dir / "data" / "app.mivo.desktop" / std::string(kKeptPortFile);
    start();
    const std::uint16_t first = port;
    ASSERT_NE(first, 0);
    EXPECT_EQ(read_kept_port(*port_file), first);
    struct stat st {};
    ASSERT_EQ(::stat(port_file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(port_file->parent_path().c_str(), &st), 0);
    // The folder is open to its owner alone, as the file in it is.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A full stop frees the port; the file stays, since dir is removed in TearDown and not here.
    stop_program();

    start();
    EXPECT_EQ(port, first);
    // start() has read the shell file again, so this line must carry the token of the second
    // start.
    EXPECT_EQ(announced_lines()[0], "window main: http://127.0.0.1:" + std::to_string(first) + "/index.html?window=main#token=" + token);
    stop_program();

    // Another program holds it now: a free port, said in one line, and kept for the next start.
    const int held = listening_on(first);
    ASSERT_GE(held, 0);
    ::testing::internal::CaptureStderr();
    start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::close(held);
    EXPECT_NE(port, first);
    // The new port replaces the old one in the file, so the next start will ask for this one, not
    // for first.
    EXPECT_EQ(read_kept_port(*port_file), port);
    EXPECT_THAT(err, HasSubstr("info bridge: the port of the last start, " + std::to_string(first) +
                               ", is taken (could not listen on 127.0.0.1 port " + std::to_string(first) +
                               ": Address already in use); the pages are served on a free port, where the browser has no sign-in kept\n"));
    auto c = connected();
    ASSERT_TRUE(c->send(R"({"id":1,"cmd":"echo","args":{}})"));
    EXPECT_EQ(next(*c)["ok"]["window"], "main");
}

// A port chosen for the start is the start's alone: the kept one is neither taken nor changed.
TEST_F(BrowserShell, AChosenPortLeavesTheKeptOneAlone) {
    port_file = dir / "browser-port";
    // Lets the system choose a free port, then closes the socket so that the backend can take that
    // number as its chosen one.
    const int spare = listening_on(0);
    ASSERT_GE(spare, 0);
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ASSERT_EQ(::getsockname(spare, reinterpret_cast<sockaddr*>(&at), &size), 0);
    ::close(spare);
    wanted_port = ntohs(at.sin_port);
    // Port 1 is a marker: it differs from the chosen port, so finding it unchanged at the end
    // shows that the start did not write the file.
    ASSERT_TRUE(keep_port(*port_file, 1));
    start();
    EXPECT_EQ(port, wanted_port);
    EXPECT_EQ(read_kept_port(*port_file), 1);
}

TEST(KeptPort, ReadsOnlyAPortNumber) {
    const auto file = std::filesystem::temp_directory_path() / ("mivo-kept-port-" + std::to_string(::getpid()));
    // Accepted are 1 to 65535 in plain digits with at most one newline at the end. A leading zero,
    // a space, a sign, a second line or a number such as 65536 makes the whole text invalid, and
    // the answer is 0.
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"8080\n", 8080}, {"8080", 8080}, {"1", 1}, {"65535", 65535}, {"65536", 0}, {"0", 0}, {"080", 0},
        {"", 0},           {"\n", 0},     {" 80", 0}, {"80 ", 0},       {"-1", 0},    {"123456", 0}, {"8080\n9090\n", 0},
        {"port=80", 0},
    };
    for (const auto& [text, want] : cases) {
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before it is read back.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(read_kept_port(file), want) << "\"" << text << "\"";
    }
    std::filesystem::remove(file);
    EXPECT_EQ(read_kept_port(file), 0) << "a missing file";
    // Zero is how the reader says that no port is kept, so it cannot be stored as one.
    EXPECT_FALSE(keep_port(file, 0));
}

TEST_F(BrowserShell, CommandRoundTripRunsAsTheSocketsWindow) {
    start();
    // The window comes from the address the socket was opened with; the call itself does not name
    // one.
    auto c = connected("pill");
    ASSERT_TRUE(c->send(R"({"id":7,"cmd":"echo","args":{"a":[1,2]}})"));
    auto answer = next(*c);
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["ok"]["window"], "pill");
    EXPECT_EQ(answer["ok"]["args"]["a"][1], 2);

    ASSERT_TRUE(c->send(R"({"id":8,"cmd":"blob"})"));
    // Raw bytes travel as base64 under "bytes" instead of "ok".
    EXPECT_EQ(next(*c), nlohmann::json::parse(R"({"id":8,"bytes":"AAH/TQ=="})"));

    ASSERT_TRUE(c->send(R"({"id":9,"cmd":"nothing"})"));
    EXPECT_EQ(next(*c), nlohmann::json::parse(R"({"id":9,"err":"command nothing not found"})"));

    // The policy applies to the socket's window: the pill may not call the capture facility.
    ASSERT_TRUE(c->send(R"({"id":10,"cmd":"plugin:capture|start_capture","args":{}})"));
    EXPECT_EQ(next(*c)["err"], "Command plugin:capture|start_capture not allowed by ACL");
}

TEST_F(BrowserShell, CommandsAndTasksRunOnTheThreadThatRunsTheApp) {
    start();
    auto c = connected();
    ASSERT_TRUE(c->send(R"({"id":1,"cmd":"echo","args":{}})"));
    EXPECT_EQ(next(*c)["id"], 1);
    // The handler noted its thread before it answered, so the value is set by the time the answer
    // has been read.
    EXPECT_EQ(command_thread.load(), loop.get_id());

    // A task handed in from another thread runs there as well, and the bridge keeps answering.
    std::promise<std::thread::id> ran;
    auto ran_on = ran.get_future();
    ASSERT_TRUE(app->run_on_main([&ran] { ran.set_value(std::this_thread::get_id()); }));
    // The bounded wait turns a task that is never run into a failure instead of a test that hangs.
    ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ran_on.get(), loop.get_id());
    ASSERT_TRUE(c->send(R"({"id":2,"cmd":"echo","args":{}})"));
    EXPECT_EQ(next(*c)["id"], 2);
}

TEST_F(BrowserShell, LateAnswersArriveByIdOutOfOrder) {
    start();
    auto c = connected();
    ASSERT_TRUE(c->send(R"({"id":1,"cmd":"slow"})"));
    ASSERT_TRUE(c->send(R"({"id":2,"cmd":"echo"})"));
    // The slow command sleeps 30 ms on its worker while echo answers at once, so id 2 overtakes id
    // 1. A page has to match answers by id and not by order.
    EXPECT_EQ(next(*c)["id"], 2);
    auto late = next(*c);
    EXPECT_EQ(late["id"], 1);
    EXPECT_EQ(late["ok"], "late");
}

TEST_F(BrowserShell, EventsReachListeningSocketsOfTheirWindows) {
    start();
    auto main1 = connected("main");
    auto main2 = connected("main");
    auto pill = connected("pill");
    for (auto* c : {main1.get(), main2.get()}) ASSERT_TRUE(c->send(R"({"listen":"mivo://tray"})"));
    for (auto* c : {main1.get(), main2.get(), pill.get()}) ASSERT_TRUE(c->send(R"({"listen":"marker"})"));
    // A call after the listens proves they were taken (one socket's messages are handled in order).
    for (auto* c : {main1.get(), main2.get(), pill.get()}) {
        // Each socket needs its own call, as the order of messages holds within one socket and not
        // between two.
        ASSERT_TRUE(c->send(R"({"id":1,"cmd":"echo"})"));
        EXPECT_EQ(next(*c)["id"], 1);
    }
    // The three events are chosen to tell the sockets apart: both main sockets get the tray event
    // and marker 2, while the pill gets markers 1 and 2.
    ASSERT_TRUE(app->emit("mivo://tray", "quit-while-recording"));
    ASSERT_TRUE(app->emit_to("pill", "marker", 1));
    ASSERT_TRUE(app->emit("marker", 2));
    for (auto* c : {main1.get(), main2.get()}) {
        // Had marker 1 gone to main as well, it would arrive between these two reads and the
        // second would fail.
        EXPECT_EQ(next(*c), nlohmann::json::parse(R"({"event":"mivo://tray","payload":"quit-while-recording"})"));
        EXPECT_EQ(next(*c)["payload"], 2);
    }
    EXPECT_EQ(next(*pill)["payload"], 1);  // the pill never listened to mivo://tray
    EXPECT_EQ(next(*pill)["payload"], 2);

    // A page's event to one window, and one to every window and native listeners.
    std::atomic<int> native{0};
    // The listener runs on another thread than this one, hence the atomic and the polling below.
    app->listen("pill-copy", [&](App&, const nlohmann::json& p) { native = p.get<int>(); });
    ASSERT_TRUE(pill->send(R"({"emit":"marker","payload":3,"to":"main"})"));
    // A target is a window and not a socket, so both sockets of main receive the one event.
    EXPECT_EQ(next(*main1)["payload"], 3);
    EXPECT_EQ(next(*main2)["payload"], 3);
    ASSERT_TRUE(pill->send(R"({"emit":"pill-copy","payload":5,"to":null})"));
    for (int i = 0; i < 5000 && native != 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(native, 5);

    ASSERT_TRUE(main1->send(R"({"unlisten":"marker"})"));
    ASSERT_TRUE(main1->send(R"({"id":2,"cmd":"echo"})"));
    EXPECT_EQ(next(*main1)["id"], 2);
    // Marker 6 is sent before the tray event. If the socket were still listening to it, the next
    // read would return 6 and not "open".
    ASSERT_TRUE(app->emit("marker", 6));
    ASSERT_TRUE(app->emit("mivo://tray", "open"));
    EXPECT_EQ(next(*main1)["payload"], "open");  // marker 6 was not sent to it

    // A record's own text reaches the socket byte for byte, keys in the record's order.
    ASSERT_TRUE(app->emit_text("mivo://tray", R"({"z":"é","a":1.0,"m":[]})"));
    // Compared as text, because parsed JSON would hide a change in key order or in how 1.0 is
    // written.
    EXPECT_EQ(main1->read(), std::optional<std::string>(R"({"event":"mivo://tray","payload":{"z":"é","a":1.0,"m":[]}})"));
}

TEST_F(BrowserShell, HandshakeRefusalsServeNothing) {
    start();
    std::string good_origin = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        Handshake h;
    } cases[] = {
        {"wrong Host", {"/bridge?window=main", "localhost:" + std::to_string(port), good_origin}},
        {"wrong Host port", {"/bridge?window=main", "127.0.0.1:1", good_origin}},
        {"wrong Origin", {"/bridge?window=main", "", std::string("http://evil.example")}},
        {"Origin of another port", {"/bridge?window=main", "", std::string("http://127.0.0.1:1")}},
        {"unknown label", {"/bridge?window=ghost", "", good_origin}},
        {"no label", {"/bridge", "", good_origin}},
        {"other path", {"/index.html?window=main", "", good_origin}},
    };
    for (auto& c : cases) {
        Client client(port);
        // An empty answer would mean that the handshake went through, so any text at all counts as
        // a refusal.
        EXPECT_NE(client.open(c.h), "") << c.what;
    }
    // The same checks of Host and Origin guard plain HTTP requests, where they answer with status
    // 403.
    EXPECT_EQ(test_bridge::get(port, "/index.html", "evil.example:80").status, 403u);
    auto refused = test_bridge::get(port, "/index.html", "", std::string("http://evil.example"));
    EXPECT_EQ(refused.status, 403u);
    // The refusal must not carry any of the page, whose title holds this word.
    EXPECT_THAT(refused.body, ::testing::Not(HasSubstr("Mivo")));
    EXPECT_EQ(commands_run, 0);
}

TEST_F(BrowserShell, TokenRefusalsCloseTheSocketAndRunNothing) {
    // The short wait keeps the silent client below from holding up the test for the usual ten
    // seconds.
    start(std::chrono::milliseconds(300));
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string wrong = token;
    // Swaps the first digit for another hexadecimal one, so the wrong token has the right length
    // and form and differs in value alone.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const std::vector<std::string> firsts = {
        R"({"id":1,"cmd":"echo"})",              // no token
        "{\"token\":\"" + wrong + "\"}",         // wrong token
        "{\"token\":\"" + token.substr(1) + "\"}",  // too short
        "{\"token\":\"" + token + "0\"}",        // too long
        "not json",
    };
    for (const auto& first : firsts) {
        Client c(port);
        ASSERT_EQ(c.open({"/bridge?window=main", "", origin}), "");
        ASSERT_TRUE(c.send(first));
        // The result is ignored, since the socket may already be closed. The call is there to show
        // that a command right behind a bad token does not run either.
        c.send(R"({"id":2,"cmd":"echo"})");
        // A refused client reads nothing at all, not even a reason.
        EXPECT_FALSE(c.read()) << first;
    }
    {
        Client silent(port);  // says nothing at all: closed after the wait
        ASSERT_EQ(silent.open({"/bridge?window=main", "", origin}), "");
        EXPECT_FALSE(silent.read());
    }
    {
        Client binary(port);
        ASSERT_EQ(binary.open({"/bridge?window=main", "", origin}), "");
        // The token is the right one; the binary frame is what gets the socket closed.
        ASSERT_TRUE(binary.send_binary("{\"token\":\"" + token + "\"}"));
        EXPECT_FALSE(binary.read());
    }
    EXPECT_EQ(commands_run, 0);
    // A socket without an Origin (not a page) is fine with the token.
    Client plain(port);
    ASSERT_EQ(plain.open({"/bridge?window=main", "", std::nullopt}), "");
    ASSERT_TRUE(plain.send("{\"token\":\"" + token + "\"}"));
    ASSERT_TRUE(plain.send(R"({"id":3,"cmd":"echo"})"));
    // A closed socket becomes the text "null", so the comparison fails in the ordinary way and
    // nothing is thrown.
    EXPECT_EQ(nlohmann::json::parse(plain.read().value_or("null"), nullptr, false)["id"], 3);
}

namespace {

// A plain TCP connection that sends nothing, as any local process can open to the port.
class Idle {
public:
    explicit Idle(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use ASSERT, so the result is kept for the test to ask about.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Idle() { ::close(fd_); }
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;
    bool connected() const { return connected_; }
    // Whether the other end closed it within `limit`.
    bool closed_within(std::chrono::milliseconds limit) const {
        // A closed connection counts as readable, so poll wakes for it. A limit of zero looks once
        // without waiting, and a timeout counts as still open.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        // Zero means that the other end closed in order, and a negative result that the connection
        // was reset. A byte of data would mean that it is still open.
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace

TEST_F(BrowserShell, ConnectionsWithoutTheTokenAreBoundedAndSoonClosed) {
    using std::chrono::milliseconds;
    // Both waits are 300 ms, and at most 8 connections may be open without having proved
    // themselves.
    start(milliseconds(300), 1u << 20, milliseconds(300), 8);
    std::vector<std::unique_ptr<Idle>> crowd;
    // With 40 connections against a limit of 8, at least 32 have to be dropped to make room for
    // newer ones.
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(std::make_unique<Idle>(port));
        ASSERT_TRUE(crowd.back()->connected());
    }
    // A page and its bridge get through beside them.
    EXPECT_EQ(test_bridge::get(port, "/index.html").status, 200u);
    auto page = connected();
    ASSERT_TRUE(page->send(R"({"id":1,"cmd":"echo"})"));
    EXPECT_EQ(next(*page)["id"], 1);
    // The oldest made room at once; every one is closed once its wait has passed.
    EXPECT_TRUE(crowd.front()->closed_within(milliseconds(0)));
    // The wait applies to each connection in turn; those already closed return at once, so the
    // loop is usually far shorter than the sum of its limits.
    for (std::size_t i = 0; i < crowd.size(); ++i) EXPECT_TRUE(crowd[i]->closed_within(milliseconds(3000))) << i;
    // A page that gave the token stays, long past those waits.
    std::this_thread::sleep_for(milliseconds(400));
    // The pause above is longer than both 300 ms waits, so an answer here shows that neither
    // applies to a socket with the token.
    ASSERT_TRUE(page->send(R"({"id":2,"cmd":"echo"})"));
    EXPECT_EQ(next(*page)["id"], 2);
}

TEST_F(BrowserShell, MalformedMessagesAreRefusedAndTheSocketLivesOn) {
    start();
    auto c = connected();
    // Far deeper than the nesting limit, yet at 100000 bytes well below the message limit of 1
    // MiB, so it is the nesting that refuses it.
    std::string deep(100000, '[');
    for (std::string bad : {std::string("not json"), std::string("[1,2]"), deep, std::string(R"({"id":-1,"cmd":"echo"})"),
                            std::string(R"({"id":1.5,"cmd":"echo"})"), std::string(R"({"emit":5})"),
                            std::string(R"({"listen":null})"), std::string(R"({"what":1})")}) {
        // None of these carries a usable id, so no answer goes back. That is why the next read
        // returns the answer to id 4 and not one to these.
        ASSERT_TRUE(c->send(bad));
    }
    ASSERT_TRUE(c->send(R"({"id":4,"cmd":7})"));
    // Here the id is valid and the command is not, so the refusal can be sent to the caller that
    // waits for it.
    EXPECT_EQ(next(*c), nlohmann::json::parse(R"({"id":4,"err":"the call names no command"})"));
    // Arguments that are not an object are the command's to judge: this one runs.
    ASSERT_TRUE(c->send(R"({"id":5,"cmd":"echo","args":[1]})"));
    EXPECT_EQ(next(*c), nlohmann::json::parse(R"({"id":5,"ok":{"window":"main","args":[1]}})"));
    ASSERT_TRUE(c->send(R"({"id":6,"cmd":"echo"})"));
    EXPECT_EQ(next(*c)["id"], 6);
    // Just ids 5 and 6 reached the handler; the refused messages were stopped before it.
    EXPECT_EQ(commands_run, 2);
    // A text frame that is not UTF-8 breaks the WebSocket protocol: that socket closes.
    ASSERT_TRUE(c->send("\xff\xfe"));
    EXPECT_FALSE(c->read());
}

TEST_F(BrowserShell, OversizeFrameClosesOnlyThatSocket) {
    start(std::chrono::milliseconds(10'000), 64 * 1024);
    auto c = connected();
    // The text is over three times the limit of 64 KiB. The result of the send is ignored because
    // the server may close while the frame is still being written.
    c->send(R"({"id":1,"cmd":"echo","args":{"x":")" + std::string(200 * 1024, 'a') + "\"}}");
    EXPECT_FALSE(c->read());
    auto again = connected();
    ASSERT_TRUE(again->send(R"({"id":2,"cmd":"echo"})"));
    EXPECT_EQ(next(*again)["id"], 2);
    // The one command is that of the second socket, so the oversized one did not run.
    EXPECT_EQ(commands_run, 1);
}

TEST_F(BrowserShell, ADestroyedWindowLosesItsSockets) {
    start();
    auto c = connected("pill");
    ASSERT_TRUE(c->send(R"({"id":1,"cmd":"echo"})"));
    EXPECT_EQ(next(*c)["id"], 1);
    // Destroying the window closes the socket that is already open, and the label is refused from
    // then on like one that never existed.
    ASSERT_TRUE(app->window("pill")->destroy());
    EXPECT_FALSE(c->read());
    Client late(port);
    EXPECT_NE(late.open({"/bridge?window=pill", "", std::nullopt}), "");
}

TEST_F(BrowserShell, ServesPagesWithInitScriptsAndAssetsWithTheirEncoding) {
    start();
    // The client accepts Brotli, yet the page must come back plain, because scripts cannot be
    // inserted into compressed bytes.
    auto page = test_bridge::get(port, "/index.html?window=main", "", std::nullopt, "gzip, br");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_encoding, "");  // pages are decoded to carry the scripts
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // The closing tag in the plugin's script appears as <\/script>, which means the same inside
    // script text but does not end the element.
    auto init = page.body.find("<script>window.__MIVO_DEVICE__ = {}; // <\\/script> inside</script>");
    auto own = page.body.find("<script type=\"module\"");
    ASSERT_NE(init, std::string::npos) << page.body;
    EXPECT_LT(init, own);
    // The shell's own surface script comes first, before the plugins' scripts.
    auto surface = "<script>" + std::string(http_text::windows_surface_script()) + "</script>";
    // The 6 is the length of "<head>", so the surface script must begin directly behind the tag
    // with nothing in between.
    EXPECT_EQ(page.body.find("<head>") + 6, page.body.find(surface));
    EXPECT_EQ(page.body.find("<head>") + 6 + surface.size(), init);

    EXPECT_EQ(test_bridge::get(port, "/").body, page.body);
    auto br = test_bridge::get(port, "/assets/main-x.js", "", std::nullopt, "gzip, deflate, br");
    EXPECT_EQ(br.content_encoding, "br");
    // With br accepted, the stored bytes go out exactly as they are, without being decoded and
    // compressed again.
    EXPECT_EQ(std::vector<std::uint8_t>(br.body.begin(), br.body.end()), files["/assets/main-x.js"]);
    // The last value names br but gives it the weight 0, which in HTTP means that it is not
    // wanted. A mere search for the letters would get this wrong.
    for (std::string enc : {"", "gzip", "br;q=0"}) {
        auto plain = test_bridge::get(port, "/assets/main-x.js", "", std::nullopt, enc);
        EXPECT_EQ(plain.content_encoding, "") << enc;
        EXPECT_EQ(plain.body, kScript) << enc;
    }
    auto head = test_bridge::get(port, "/assets/main-x.js", "", std::nullopt, "", test_bridge::Verb::head);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD states the length that a GET with the same headers would have, here the 40 bytes of the
    // decoded script.
    EXPECT_EQ(head.content_length, std::to_string(kScript.size()));
    EXPECT_EQ(test_bridge::get(port, "/assets/main-x.js", "", std::nullopt, "", test_bridge::Verb::post).status, 405u);
    EXPECT_EQ(test_bridge::get(port, "/assets/missing.js").status, 404u);
    // The asset exists but cannot be decoded for a client that did not ask for br, so it is
    // reported as missing and no broken bytes are sent.
    EXPECT_EQ(test_bridge::get(port, "/assets/broken.js").status, 404u);
    // The page's own origin is accepted, in contrast to the foreign one that gets 403.
    EXPECT_EQ(test_bridge::get(port, "/index.html", "", std::string("http://127.0.0.1:" + std::to_string(port))).status, 200u);
}

TEST_F(BrowserShell, EvalIsRefusedPlainly) {
    start();
    // The window exists, so the failure comes from the backend, and its text has to tell the
    // caller that this shell does not offer the operation.
    auto st = app->window("main")->eval("1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the browser shell cannot run scripts in a page");
}
