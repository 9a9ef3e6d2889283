// One copy per session: the lock, the hand-over socket, the wait for the first copy, the plugin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "platform/shell/runtime_folder.hpp"
#include "platform/shell/sim/sim_backend.hpp"
#include "platform/shell/single_instance.hpp"

using namespace mivo;
using namespace mivo::shell;
using namespace std::chrono_literals;

namespace {

// Plays several copies of the program inside one test process: each SingleInstance is opened on
// the same private folder, so they compete for one lock and meet at one socket. The copy that
// holds the lock serves; a later one hands its launch over the socket and may hear an answer back.
// Launches arrive on another thread, so tests poll for them. The plugin tests repeat this through
// whole apps on simulated backends, and the last test starts real processes. This counter gives
// each fixture test its own folder.
int serial = 0;

struct SingleInstanceFolder : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override {
        auto base = std::filesystem::temp_directory_path() /
                    ("mivo-si-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        // Process ids are reused, so a crashed run may have left a folder of this name, with its
        // lock and socket.
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        auto f = private_folder_in(base, "app.mivo.desktop");
        ASSERT_TRUE(f) << f.error();
        dir = *f;
    }
    void TearDown() override { std::filesystem::remove_all(dir.parent_path()); }

    // Two calls in one test stand for two copies. The lock must therefore exclude a second open
    // even within one process; a lock owned per process, as fcntl record locks are, would make
    // both the first. An error is recorded as a failure and gives null.
    std::unique_ptr<SingleInstance> open() {
        auto r = SingleInstance::open(dir);
        EXPECT_TRUE(r) << r.error();
        return r ? std::move(*r) : nullptr;
    }
};

// Collects launches from the listener thread.
struct Inbox {
    // Launches are added on the listener's thread while the test polls size. Tests read got
    // directly only once the expected launches are in.
    std::mutex lock;
    std::vector<Launch> got;
    void add(Launch l) {
        std::lock_guard lk(lock);
        got.push_back(std::move(l));
    }
    std::size_t size() {
        std::lock_guard lk(lock);
        return got.size();
    }
};

// Runs wait_for on a thread and moves the virtual clock 50 ms each time a look goes to sleep.
struct Drive {
    int looks = 0;
    bool found = false;
    Nanos waited{};
};
// Plays wait_for against virtual time: the thread looks and sleeps, and the loop steps the clock
// once per look. The predicate turns true at look number found_at_look, counted from 1. For 3, the
// looks fall at 0, 50 and 100 ms, so waited is 100 ms.
Drive drive_wait(int found_at_look) {
    VirtualClock clock;
    Drive d;
    std::atomic<int> looks{0};
    std::atomic<bool> done{false};
    Nanos start = clock.awake();
    std::thread t([&] {
        d.found = wait_for(clock, 10s, 50ms, [&] { return ++looks == found_at_look; });
        d.waited = clock.awake() - start;
        done = true;
    });
    int advanced_after = 0;
    while (!done) {
        // Both conditions matter. Asking for a new look keeps a sleeper that has not woken yet
        // from being advanced twice; asking for a waiter keeps time from moving between the look
        // and the sleep, which would spoil the totals.
        if (looks > advanced_after && clock.waiters() > 0) {
            advanced_after = looks;
            clock.advance(50ms);
        } else {
            std::this_thread::yield();
        }
    }
    t.join();
    d.looks = looks;
    return d;
}

}  // namespace

TEST(SingleCopyWait, LooksEvery50msAndGivesUpAfter10s) {
    // -1 never equals the count. 10 s in steps of 50 ms is 200 looks, at 0 to 9950 ms; after the
    // last one it still sleeps, so it gives up at 10 s without a 201st.
    Drive never = drive_wait(-1);
    EXPECT_FALSE(never.found);
    EXPECT_EQ(never.looks, 200);
    EXPECT_EQ(never.waited, 10s);

    Drive third = drive_wait(3);
    EXPECT_TRUE(third.found);
    EXPECT_EQ(third.looks, 3);
    EXPECT_EQ(third.waited, 100ms);

    Drive at_once = drive_wait(1);
    EXPECT_TRUE(at_once.found);
    EXPECT_EQ(at_once.waited, 0ms);
}

TEST(LaunchMessage, RoundTripsAnyBytesAndRefusesDamage) {
    // The empty argument and the zero byte would be lost by an encoding that relied on
    // terminators. The explicit length 3 keeps the literal from ending at that byte.
    Launch l{{"/opt/mivo/mivo", "", "MIVO:join?id=7", std::string("\xff\x00z", 3)}, "/home/u/some folder"};
    auto text = encode_launch(l);
    ASSERT_EQ(decode_launch(text), l);
    EXPECT_FALSE(decode_launch(text.substr(0, text.size() - 1)));
    EXPECT_FALSE(decode_launch(text + "x"));
    EXPECT_FALSE(decode_launch("garbage"));
    EXPECT_FALSE(decode_launch(""));
    std::string huge_count = encode_launch(Launch{});
    // These positions follow the encoded layout, so a change to what precedes the count must move
    // them too.
    huge_count[14] = '\xff';  // count far beyond the bytes that follow
    huge_count[15] = '\xff';
    EXPECT_FALSE(decode_launch(huge_count));
}

TEST_F(SingleInstanceFolder, SecondCopyHandsItsLaunchToTheFirst) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->first());
    EXPECT_FALSE(second->first());
    EXPECT_FALSE(second->first_answers());
    EXPECT_FALSE(second->hand_over(Launch{{"mivo"}, "/"}));  // nobody listens yet

    Inbox inbox;
    ASSERT_TRUE(first->serve([&](Launch l) { inbox.add(std::move(l)); }));
    EXPECT_TRUE(first->serving());
    EXPECT_FALSE(second->serve([](Launch) {}));  // only the lock holder may serve
    EXPECT_FALSE(second->serving());

    struct stat st {};
    ASSERT_EQ(::stat(first->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(second->wait_for_first(system_clock(), 5s));
    Launch l{{"/opt/mivo/mivo", "--x", "mivo:b"}, "/tmp"};
    EXPECT_TRUE(second->hand_over(l));
    EXPECT_TRUE(second->hand_over(Launch{{"/opt/mivo/mivo"}, ""}));
    // A successful hand-over is not taken as proof that the handler has already stored the launch,
    // hence the polling, at most 5000 rounds of 1 ms.
    for (int i = 0; i < 5000 && inbox.size() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_EQ(inbox.got[0], l);
    EXPECT_EQ(inbox.got[1].args.size(), 1u);
}

TEST_F(SingleInstanceFolder, TheLaterCopyHearsWhatTheFirstCopyAnswers) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    std::atomic<int> asked{0};
    std::string said = "http://127.0.0.1:4321/index.html?window=main#token=ab";
    // The second callback supplies the answer, once per hand-over. Its counter picks the reply, so
    // the cases below must keep the order address, nothing, 5000 characters.
    ASSERT_TRUE(first->serve([](Launch) {}, [&] {
        ++asked;
        return asked == 1 ? said : asked == 2 ? std::string() : std::string(5000, 'x');
    }));
    struct Case {
        const char* what;
        std::string heard;
    };
    for (const Case& c : {Case{"the address it answers", said}, Case{"nothing when it answers nothing", ""},
                          Case{"nothing when its answer is longer than an address can be", ""}}) {
        // Filled beforehand, so that an empty result proves it was cleared. An empty or overlong
        // answer still leaves the hand-over itself a success.
        std::string answer = "left over";
        EXPECT_TRUE(second->hand_over(Launch{{"mivo"}, "/"}, 5000ms, &answer)) << c.what;
        EXPECT_EQ(answer, c.heard) << c.what;
    }
    EXPECT_EQ(asked, 3);
}

TEST_F(SingleInstanceFolder, GarbageOnTheSocketIsDroppedAndServingGoesOn) {
    auto first = open();
    Inbox inbox;
    ASSERT_TRUE(first->serve([&](Launch l) { inbox.add(std::move(l)); }));
    // The second message is 2 << 20, or 2097152, bytes. The listener may close before reading it
    // all, so the result of send is ignored and MSG_NOSIGNAL keeps a broken pipe from ending the
    // test process.
    for (std::string junk : {std::string("hello"), std::string(2 << 20, 'x')}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, first->socket_path().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        // recv gives 0 for an orderly close and -1 for a reset, which can follow when the listener
        // closes with data unread; either is accepted.
        EXPECT_LE(::recv(fd, &ack, 1, 0), 0);  // no acknowledgement for junk
        ::close(fd);
    }
    auto second = open();
    EXPECT_TRUE(second->hand_over(Launch{{"mivo"}, "/"}));
    for (int i = 0; i < 5000 && inbox.size() < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(inbox.size(), 1u);
}

TEST_F(SingleInstanceFolder, TheLockPassesOnWhenTheFirstCopyEndsAndAStaleSocketIsReplaced) {
    auto first = open();
    ASSERT_TRUE(first->serve([](Launch) {}));
    std::filesystem::path sock = first->socket_path();
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(sock));
    // A copy that died left its socket file behind.
    {
        // bind creates the file and close does not remove it, so a path remains that refuses
        // connections.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto next = open();
    ASSERT_TRUE(next->first());
    EXPECT_FALSE(next->first_answers());
    // Binding to an existing path fails with EADDRINUSE, so the dead file has to go first. Only
    // the lock holder may serve, so no other copy can be using it.
    ASSERT_TRUE(next->serve([](Launch) {}));
    EXPECT_TRUE(next->first_answers());
}

TEST_F(SingleInstanceFolder, PluginHandsOverAndEndsTheLaterCopy) {
    auto first_si = std::shared_ptr<SingleInstance>(open());
    auto second_si = std::shared_ptr<SingleInstance>(open());
    std::vector<Launch> seen;
    // seen has no lock, unlike Inbox: this handler is expected to run inside run_pending on the
    // test's thread, not on the listener's.
    auto on_second = [&](App&, Launch l) { seen.push_back(std::move(l)); };

    auto sim1 = std::make_shared<SimBackend>();
    auto app1 = AppBuilder().plugin(single_instance_plugin(first_si, Launch{{"mivo"}, "/"}, on_second)).build(sim1);
    ASSERT_TRUE(app1) << app1.error();
    EXPECT_FALSE((*app1)->exit_code());
    EXPECT_TRUE(first_si->serving());

    // The second copy's plugin sets exit code 0 during build, and a plugin added after it must
    // then not be set up.
    bool later_plugin_ran = false;
    Plugin later;
    later.name = "capture";
    later.setup = [&](App&) {
        later_plugin_ran = true;
        return Status{};
    };
    auto sim2 = std::make_shared<SimBackend>();
    Launch launch{{"/opt/mivo/mivo", "mivo:join"}, "/work"};
    ::testing::internal::CaptureStderr();
    auto app2 = AppBuilder().plugin(single_instance_plugin(second_si, launch, on_second)).plugin(later).build(sim2);
    // A first copy with windows of its own (not pages in a browser) brings its window forward: the
    // later copy has nothing to say.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(app2) << app2.error();
    EXPECT_EQ((*app2)->exit_code(), 0);
    EXPECT_FALSE(later_plugin_ran);
    EXPECT_EQ((*app2)->run(), 0);
    EXPECT_FALSE(second_si->serving());

    for (int i = 0; i < 5000 && seen.empty(); ++i) {
        (*app1)->run_pending();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], launch);
}

// A backend that serves its windows' pages to a browser, at an address of its own.
struct AddressedBackend : SimBackend {
    std::optional<std::string> page_address(std::string_view label) const override {
        if (!has_window(label)) return std::nullopt;
        return "http://127.0.0.1:4321/index.html?window=" + std::string(label) + "#token=ab";
    }
};

TEST_F(SingleInstanceFolder, PluginOfALaterCopySaysWhereTheRunningCopysMainPageIs) {
    auto first_si = std::shared_ptr<SingleInstance>(open());
    auto second_si = std::shared_ptr<SingleInstance>(open());
    auto backend = std::make_shared<AddressedBackend>();
    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    auto app1 = AppBuilder().plugin(single_instance_plugin(first_si, Launch{{"mivo"}, "/"}, nullptr)).build(backend);
    ASSERT_TRUE(app1) << app1.error();
    // Built before the later copy starts, since the backend gives an address only for an existing
    // window. The loop of app1 is never run here, so the answer may not depend on it.
    ASSERT_TRUE((*app1)->build_window(main));

    ::testing::internal::CaptureStderr();
    auto app2 = AppBuilder().plugin(single_instance_plugin(second_si, Launch{{"mivo"}, "/"}, nullptr))
                    .build(std::make_shared<SimBackend>());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Mivo already runs: its main page is http://127.0.0.1:4321/index.html?window=main#token=ab\n");
    ASSERT_TRUE(app2) << app2.error();
    EXPECT_EQ((*app2)->exit_code(), 0);
}

TEST_F(SingleInstanceFolder, PluginOfALaterCopyWithNobodyToTakeItGoesOnWithoutServing) {
    auto holder = open();  // holds the lock but never serves
    auto si = std::shared_ptr<SingleInstance>(open());
    auto app = AppBuilder().plugin(single_instance_plugin(si, Launch{{"mivo"}, "/"}, nullptr)).build(std::make_shared<SimBackend>());
    ASSERT_TRUE(app);
    // A copy that is not first and cannot reach the first still starts: no exit code is set, but
    // without the lock it does not serve.
    EXPECT_FALSE((*app)->exit_code());
    EXPECT_FALSE(si->serving());
}

TEST(RuntimeFolder, RefusesFoldersOpenToOthersOrNotFolders) {
    auto base = std::filesystem::temp_directory_path() / ("mivo-rf-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto ok = private_folder_in(base, "app.mivo.desktop");
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat(ok->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(private_folder_in(base, "app.mivo.desktop"));  // exists already: fine

    std::filesystem::create_directories(base / "open");
    ::chmod((base / "open").c_str(), 0755);
    EXPECT_FALSE(private_folder_in(base, "open"));
    // The target is itself 0700, so the link can be refused only for being a link, not for the
    // mode behind it.
    std::filesystem::create_directories(base / "target");
    ::chmod((base / "target").c_str(), 0700);
    std::filesystem::create_directory_symlink(base / "target", base / "link");
    EXPECT_FALSE(private_folder_in(base, "link"));
    { std::ofstream(base / "file") << "x"; }
    EXPECT_FALSE(private_folder_in(base, "file"));
    EXPECT_FALSE(private_folder_in(base, "../escape"));
    std::filesystem::remove_all(base);
}

TEST_F(SingleInstanceFolder, ASecondProcessHandsItsArgumentsOverAndEnds) {
    std::string helper = MIVO_SHELL_SECOND_COPY;
    auto first = open();
    Inbox inbox;
    ASSERT_TRUE(first->serve([&](Launch l) { inbox.add(std::move(l)); }));

    // args is taken by value, so data() gives writable pointers that live through the call; the
    // list must end in null. waitpid blocks this thread, so the first copy has to take the launch
    // on its own thread meanwhile. A child ended by a signal gives -1, which no exit status can
    // equal.
    auto spawn = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        EXPECT_EQ(::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(spawn({helper, dir.string(), "MIVO:join?id=7", "mivo:b"}), 0);
    for (int i = 0; i < 5000 && inbox.size() < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{helper, dir.string(), "MIVO:join?id=7", "mivo:b"}));
    EXPECT_EQ(inbox.got[0].cwd, std::filesystem::current_path().string());

    // Once the first copy is gone, a new process is the first copy itself.
    first.reset();
    // The helper ends with 3 when it finds itself first, and with 0 after a hand-over.
    EXPECT_EQ(spawn({helper, dir.string()}), 3);
}
