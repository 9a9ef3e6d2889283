/*
 * Reads and sets the desktop's accessibility flags through blocking D-Bus property calls. Each
 * operation takes its own reference to the session connection, makes one call with a time-out,
 * drops the reference and turns a GLib error into a failure text. The class holds no state between
 * calls, so reading and setting may come in either order.
 */
#include "platform/desktop/atspi/accessibility_switch.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace mivo::desktop {
namespace {

// In milliseconds. The property calls block the calling thread, so this is the longest that one of
// them waits for its reply.
constexpr int kCallMs = 2000;

// Shared by session(), which finds the connection closed before a call, and reason(), which learns
// of it from a failed call, so both cases read the same.
constexpr const char* kBusClosed = "the session bus has closed (the session ends)";

// Takes over the error: its message is copied before it is freed, so the caller must not touch it
// afterwards. Null is accepted.
std::string reason(GError* error) {
    std::string why = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ? kBusClosed
                      : error && error->message                             ? error->message
                                                                            : "no reason given";
    if (error) g_error_free(error);
    return why;
}

class LinuxAccessibilitySwitch final : public AccessibilitySwitch {
public:
    Result<AccessibilityState> state() override {
        auto bus = session();
        if (!bus) return fail(bus.error());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(*bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                      "GetAll", g_variant_new("(s)", "org.a11y.Status"),
                                                      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
                                                      &error);
        g_object_unref(*bus);
        if (!reply) return fail("the accessibility switch could not be read: " + reason(error));
        // The reply is a tuple holding one dictionary. The child comes with a reference of its
        // own, so both are released below.
        GVariant* all = g_variant_get_child_value(reply, 0);
        AccessibilityState out;
        // GLib writes a gboolean, which is int-sized, so a C++ bool can't be passed in its place.
        // A property that is absent or not a boolean leaves its field at the default.
        gboolean value = FALSE;
        if (g_variant_lookup(all, "IsEnabled", "b", &value)) out.on = value;
        value = FALSE;
        if (g_variant_lookup(all, "ScreenReaderEnabled", "b", &value)) out.screen_reader = value;
        g_variant_unref(all);
        g_variant_unref(reply);
        return out;
    }

    Status set_on(bool on) override {
        auto bus = session();
        if (!bus) return fail(bus.error());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            *bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
        g_object_unref(*bus);
        if (!reply) return fail("the accessibility switch could not be set: " + reason(error));
        g_variant_unref(reply);
        return {};
    }

private:
    // The session bus the desktop named; never one started for the asking (GLib would otherwise
    // launch a bus of its own for the display).
    static Result<GDBusConnection*> session() {
        const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!named || !*named) {
            // With no address named, a socket called "bus" in the runtime directory is accepted
            // too; anything else at that path counts as no bus.
            const char* run = std::getenv("XDG_RUNTIME_DIR");
            struct stat st {};
            if (!run || !*run || ::stat((std::string(run) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
                return fail("no session bus");
        }
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return fail("no session bus: " + reason(error));
        // GLib shares this connection across the process, so it can be handed out already closed.
        // The reference is still ours to drop.
        if (g_dbus_connection_is_closed(bus)) {
            g_object_unref(bus);
            return fail(kBusClosed);
        }
        return bus;
    }
};

}  // namespace

std::shared_ptr<AccessibilitySwitch> make_linux_accessibility_switch() {
    return std::make_shared<LinuxAccessibilitySwitch>();
}

}  // namespace mivo::desktop
