// The session bus closing under the program, heard on GLib's shared connection to it and handed to
// the end signals' thread as what it is.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/machine_news/end_signals.hpp"

namespace mivo::news {

namespace {

// The bus the desktop named, or the one at $XDG_RUNTIME_DIR/bus: GLib would otherwise launch a bus
// of its own for the display.
bool session_bus_named() {
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (named && *named) return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return run && *run && ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void on_closed(GDBusConnection*, gboolean remote_peer_vanished, GError*, gpointer) {
    if (remote_peer_vanished) note_session_bus_closed();
}

}  // namespace

Status watch_session_bus_end() {
    if (!session_bus_named()) return fail("no session bus");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string why = error && error->message ? error->message : "no answer";
        if (error) g_error_free(error);
        return fail("no session bus: " + why);
    }
    // Held for the life of the process: GLib closes its shared connection when the last holder lets
    // go, which would then be heard as the bus closing. A later watch (on a bus named anew) takes the
    // place of this one.
    static std::mutex lock;
    static GDBusConnection* watched = nullptr;
    {
        std::lock_guard g(lock);
        if (bus == watched) {
            g_object_unref(bus);
            return {};
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(on_closed), nullptr);
        if (watched) {
            g_signal_handlers_disconnect_by_func(watched, reinterpret_cast<gpointer>(on_closed), nullptr);
            g_object_unref(watched);
        }
        watched = bus;
    }
    if (g_dbus_connection_is_closed(bus)) {
        note_session_bus_closed();
        return fail("the session bus has closed");
    }
    return {};
}

}  // namespace mivo::news
