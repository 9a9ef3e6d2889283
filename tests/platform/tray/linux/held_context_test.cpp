#include "platform/tray/linux/held_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace mivo::tray {
namespace {

using namespace std::chrono_literals;

// A source of the default context that only counts the loop's turns: each turn prepares it once.
struct Counter {
    GSource base;
    int* turns;
};

GSourceFuncs counter_funcs = {
    [](GSource* s, gint* timeout) -> gboolean {
        ++*reinterpret_cast<Counter*>(s)->turns;
        *timeout = -1;
        return FALSE;
    },
    [](GSource*) -> gboolean { return FALSE; },
    [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    nullptr, nullptr, nullptr};

// Runs the default context until `limit` has passed (a timer of its own ends it) and answers how
// many turns it took.
int turns_over(std::chrono::milliseconds limit) {
    int turns = 0;
    GSource* counter = g_source_new(&counter_funcs, sizeof(Counter));
    reinterpret_cast<Counter*>(counter)->turns = &turns;
    g_source_attach(counter, nullptr);
    bool over = false;
    const guint timer = g_timeout_add(
        guint(limit.count()),
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
    (void)timer;
    g_source_destroy(counter);
    g_source_unref(counter);
    return turns;
}

// With nothing to do, the default context sleeps in its poll: a turn only when the timer that ends
// the wait fires (and the few GLib takes to settle). One that spins takes thousands in the same time.
TEST(HeldContext, TheDefaultContextSleepsWhileTheHandedOverContextHasNothingToDo) {
    HeldContext held;
    // Something the library left there that waits on nothing soon: a timer far away.
    held.make([] { g_timeout_add_seconds(3600, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr); });
    held.hand_over();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_LE(turns_over(400ms), 10);
}

// What lands in the held context later still runs: an answer from another thread wakes the poll,
// a timer of the held context fires on time, and the loop sleeps again after each.
TEST(HeldContext, WhatLandsLaterRunsAndTheLoopSleepsAgain) {
    HeldContext held;
    GMainContext* inner = nullptr;
    held.make([&] { inner = g_main_context_ref_thread_default(); });
    held.hand_over();

    std::atomic<bool> answered = false;
    std::thread answer([&] {
        std::this_thread::sleep_for(50ms);
        g_main_context_invoke(
            inner,
            [](gpointer p) -> gboolean {
                static_cast<std::atomic<bool>*>(p)->store(true);
                return G_SOURCE_REMOVE;
            },
            &answered);
    });
    const auto asked = std::chrono::steady_clock::now();
    while (!answered && std::chrono::steady_clock::now() - asked < 5s) g_main_context_iteration(nullptr, TRUE);
    answer.join();
    EXPECT_TRUE(answered);

    bool fired = false;
    GSource* timer = g_timeout_source_new(100);
    g_source_set_callback(
        timer,
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &fired, nullptr);
    g_source_attach(timer, inner);
    g_source_unref(timer);
    const auto set = std::chrono::steady_clock::now();
    while (!fired && std::chrono::steady_clock::now() - set < 5s) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(fired);

    EXPECT_LE(turns_over(400ms), 10);
    g_main_context_unref(inner);
}

}  // namespace
}  // namespace mivo::tray
