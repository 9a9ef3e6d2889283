#include "platform/tray/linux/held_context.hpp"

namespace mivo::tray {
namespace {

// A source of the default context that runs another context as GLib's own loop runs one: it polls
// what the other context polls and dispatches it when it is ready.
//
// Adding or removing a poll record wakes the context it belongs to, so prepare touches the records
// only when the inner context's set of descriptors has changed: done on every turn, each turn would
// wake the next one and the loop would never sleep.
struct Chain {
    GSource base;
    GMainContext* inner;
    gint priority;
    GPollFD* fds;  // the records the default context polls for `inner`
    gint count;
    GPollFD* asked;  // what `inner` asked to poll at the last prepare
    gint room;
};

bool same_records(const GPollFD* a, const GPollFD* b, gint n) {
    for (gint i = 0; i < n; ++i)
        if (a[i].fd != b[i].fd || a[i].events != b[i].events) return false;
    return true;
}

gboolean chain_prepare(GSource* s, gint* timeout) {
    auto* c = reinterpret_cast<Chain*>(s);
    const gboolean ready = g_main_context_prepare(c->inner, &c->priority);
    gint n = 0;
    while ((n = g_main_context_query(c->inner, c->priority, timeout, c->asked, c->room)) > c->room) {
        c->room = n;
        c->asked = g_renew(GPollFD, c->asked, c->room);
    }
    if (n != c->count || !same_records(c->fds, c->asked, n)) {
        for (gint i = 0; i < c->count; ++i) g_source_remove_poll(s, &c->fds[i]);
        g_free(c->fds);
        c->fds = g_new(GPollFD, n > 0 ? n : 1);
        c->count = n;
        for (gint i = 0; i < n; ++i) {
            c->fds[i] = c->asked[i];
            g_source_add_poll(s, &c->fds[i]);
        }
    }
    for (gint i = 0; i < n; ++i) c->fds[i].revents = 0;
    // The inner context is always checked after the poll (a source that is ready at prepare is not):
    // a ready one only keeps the poll from waiting.
    if (ready) *timeout = 0;
    return FALSE;
}

gboolean chain_check(GSource* s) {
    auto* c = reinterpret_cast<Chain*>(s);
    return g_main_context_check(c->inner, c->priority, c->fds, c->count);
}

gboolean chain_dispatch(GSource* s, GSourceFunc, gpointer) {
    g_main_context_dispatch(reinterpret_cast<Chain*>(s)->inner);
    return G_SOURCE_CONTINUE;
}

void chain_finalize(GSource* s) {
    auto* c = reinterpret_cast<Chain*>(s);
    g_free(c->fds);
    g_free(c->asked);
}

GSourceFuncs chain_funcs = {chain_prepare, chain_check, chain_dispatch, chain_finalize, nullptr, nullptr};

}  // namespace

HeldContext::HeldContext() : context_(g_main_context_new()) {}

HeldContext::~HeldContext() {
    if (chain_) {
        g_source_destroy(chain_);
        g_source_unref(chain_);
        if (g_main_context_is_owner(context_)) g_main_context_release(context_);
    }
    g_main_context_unref(context_);
}

void HeldContext::make(const std::function<void()>& calls) {
    g_main_context_push_thread_default(context_);
    calls();
    g_main_context_pop_thread_default(context_);
}

bool HeldContext::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool late = false;
    GSource* timer = g_timeout_source_new(guint(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, context_);
    bool ok = done();
    while (!ok && !late) {
        g_main_context_iteration(context_, TRUE);
        ok = done();
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    return ok;
}

void HeldContext::hand_over() {
    if (chain_) return;
    // The GTK thread owns it from now on: that is what lets the default context run it, and what
    // makes an answer from another thread wake the poll.
    g_main_context_acquire(context_);
    chain_ = g_source_new(&chain_funcs, sizeof(Chain));
    auto* c = reinterpret_cast<Chain*>(chain_);
    c->inner = context_;
    c->priority = G_PRIORITY_DEFAULT;
    c->fds = nullptr;
    c->count = 0;
    c->asked = nullptr;
    c->room = 0;
    g_source_set_name(chain_, "mivo held context");
    g_source_attach(chain_, nullptr);
}

}  // namespace mivo::tray
