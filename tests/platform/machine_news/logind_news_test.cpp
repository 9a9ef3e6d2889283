// The login manager listener against a private message bus standing in for the system bus: a
// stand-in login manager owns "org.freedesktop.login1" and sends the signals, and the listener turns
// them into news.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_news/machine_news.hpp"

// Starts a message bus, sends login manager signals over it from one connection and checks the
// news that the listener makes of them. The bus address and the session id go into the environment
// before the listener is created. The listener runs on a detached thread and appends to a vector
// guarded by a mutex, and a condition variable wakes the test. A repeated sleep signal first
// proves the listener is subscribed; the vector is then emptied and later signals are checked in
// order.
extern char** environ;

namespace mivo::news {
namespace {

// Owns the daemon process and kills and reaps it at the end. An empty address means no bus came
// up, which the test takes as its cue to skip.
struct PrivateBus {
    pid_t pid = -1;
    std::string address;
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The pipe becomes the daemon's standard output, where --print-address=1 writes.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        if (::posix_spawnp(&pid, "dbus-daemon", &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // The address is the first line, read up to its newline. With the parent's write end
        // closed above, a daemon that exits early gives end of file instead of blocking the read.
        char c;
        while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(LogindNews, SignalsOfTheLoginManagerBecomeNews) {
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    ::setenv("XDG_SESSION_ID", "c9", 1);

    // The stand-in login manager.
    GError* error = nullptr;
    // The message bus flag makes GLib send the opening Hello, which the bus requires before it
    // accepts RequestName.
    GDBusConnection* manager = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(manager, nullptr) << (error ? error->message : "");
    GVariant* owned = g_dbus_connection_call_sync(manager, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(owned, nullptr) << (error ? error->message : "");
    g_variant_unref(owned);

    // Static because the detached thread is never joined and may still use them after the test
    // body returns.
    static std::mutex m;
    static std::condition_variable cv;
    static std::vector<NewsItem> heard;
    auto listener = system_news_listener();
    std::thread([listener] {
        listener->run([](NewsItem item) {
            std::lock_guard g(m);
            heard.push_back(std::move(item));
            cv.notify_all();
        });
    }).detach();

    auto emit = [&](const char* member, GVariant* params) {
        g_dbus_connection_emit_signal(manager, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      member, params, nullptr);
        g_dbus_connection_flush_sync(manager, nullptr, nullptr);
    };
    // The listener subscribes on its own thread: keep announcing sleep until it is heard.
    {
        std::unique_lock lk(m);
        // Up to 100 rounds of 100 ms, about ten seconds. The lock is released while emitting and
        // waiting, so the listener's callback can append.
        for (int i = 0; i < 100 && heard.empty(); ++i) {
            lk.unlock();
            emit("PrepareForSleep", g_variant_new("(b)", TRUE));
            lk.lock();
            cv.wait_for(lk, std::chrono::milliseconds(100), [] { return !heard.empty(); });
        }
        ASSERT_FALSE(heard.empty());
        heard.clear();
    }
    emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    // Session c3 is not the c9 set in XDG_SESSION_ID, so this adds no news: four signals give
    // three items.
    emit("SessionRemoved", g_variant_new("(so)", "c3", "/org/freedesktop/login1/session/c3"));
    emit("PrepareForShutdown", g_variant_new("(b)", TRUE));
    emit("SessionRemoved", g_variant_new("(so)", "c9", "/org/freedesktop/login1/session/c9"));
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [] { return heard.size() >= 3; }));
    EXPECT_EQ(heard[0], (NewsItem{"resume", std::nullopt}));
    EXPECT_EQ(heard[1], (NewsItem{"session_ending", std::nullopt}));
    EXPECT_EQ(heard[2], (NewsItem{"session_ended", "log_off"}));
    g_object_unref(manager);
}

}  // namespace
}  // namespace mivo::news
