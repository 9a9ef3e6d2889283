/*
 * Turns the bus's answers and announcements about one name into a single yes or no, and into at
 * most one log line on a missing host and one on a later arrival. The subscription and the
 * question opened by `start` both end in `note`, which stores the state and picks what to log.
 * Callbacks carry a weak pointer, so one that outlives the watch does nothing.
 */
#include "platform/tray/linux/host_watch.hpp"

#include "core/runtime/log.hpp"

namespace mivo::tray {

std::optional<bool> HostWatch::known() {
    std::lock_guard lk(lock_);
    return present_;
}

void HostWatch::note(bool now) {
    {
        // Only `present_` needs the lock, as `known` reads it from other threads; the other flags
        // stay on the GTK thread.
        std::lock_guard lk(lock_);
        present_ = now;
    }
    if (now) {
        seen_ = true;
        forget_left_timer();
        if (told_none_ && !told_arrival_) {
            told_arrival_ = true;
            log_info("tray", "a tray host came on the session bus: the tray icon shows now, and closing the main window hides it");
        }
    } else if (!told_none_ && !seen_) {
        tell_none();
    } else if (!told_none_ && !left_timer_) {
        // A host seen before gets 1000 ms to return: one back after 300 ms cancels the timer in
        // `note` and nothing is logged. The source owns the weak pointer and frees it whether it
        // fires or is removed.
        left_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kLeftGraceMs, &HostWatch::on_left_grace,
                                         new std::weak_ptr<HostWatch>(weak_from_this()),
                                         [](gpointer p) { delete static_cast<std::weak_ptr<HostWatch>*>(p); });
    }
}

void HostWatch::tell_none() {
    told_none_ = true;
    log_warning("tray", "no tray host answers on the session bus: the program runs without a tray icon, and closing the "
         "main window quits it (asking first while something records)");
}

gboolean HostWatch::on_left_grace(gpointer data) {
    auto self = static_cast<std::weak_ptr<HostWatch>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    // Returning removes this source, so its id is cleared first; `forget_left_timer` must not
    // remove an id that is gone.
    self->left_timer_ = 0;
    const bool closed = !self->bus_ || g_dbus_connection_is_closed(self->bus_);
    if (!closed && self->known() == false && !self->told_none_) self->tell_none();
    return G_SOURCE_REMOVE;
}

void HostWatch::forget_left_timer() {
    if (left_timer_) g_source_remove(left_timer_);
    left_timer_ = 0;
}

void HostWatch::on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                         gpointer data) {
    auto self = static_cast<std::weak_ptr<HostWatch>*>(data)->lock();
    if (!self || !g_variant_is_of_type(args, G_VARIANT_TYPE("(sss)"))) return;
    const char* owner = nullptr;
    // The third string is the new owner, empty when the name has none; "&s" borrows it from
    // `args`, so it is not freed.
    g_variant_get_child(args, 2, "&s", &owner);
    self->note(owner && *owner);
}

// `left` counts this try too: starting from 4, failures lead to 3, 2 and 1, then no more.
void HostWatch::ask(int left) {
    auto* a = new Ask{weak_from_this(), left};
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &HostWatch::on_answer, a);
}

void HostWatch::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ask> a(static_cast<Ask*>(data));
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = a->watch.lock();
    if (!r) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        // `known()` is tested for having a value, so a stored false also ends the asking.
        if (self && !cancelled && a->left > 1 && !self->known()) self->ask(a->left - 1);
        return;
    }
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    // An announcement that came meanwhile is newer than this answer, which the bus gave before it.
    if (self && !self->known()) self->note(owned);
}

void HostWatch::start(GDBusConnection* on) {
    if (bus_ || !on) return;
    bus_ = G_DBUS_CONNECTION(g_object_ref(on));
    cancel_ = g_cancellable_new();
    // Subscribed before asking, so that a change between the two is not missed.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kName,
        G_DBUS_SIGNAL_FLAGS_NONE, &HostWatch::on_owner, new std::weak_ptr<HostWatch>(weak_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<HostWatch>*>(p); });
    ask(kAsks);
}

void HostWatch::stop() {
    forget_left_timer();
    // Cancelling keeps a pending answer from asking again once `bus_` is null.
    if (cancel_) g_cancellable_cancel(cancel_);
    if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    subscription_ = 0;
    if (cancel_) g_object_unref(cancel_);
    cancel_ = nullptr;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
}

}  // namespace mivo::tray
