/*
 * Joins the accessibility bus in careful order and sets the time-out for calls across it.
 * answers() finds the address, proves it with a throwaway connection, and only then initialises
 * the library; every later call goes straight to asking the desktop for its child count. A
 * successful join is never repeated and a failed initialisation is final, while a failed lookup or
 * probe changes neither flag, so the next call tries again. arm() draws on a bound kept per
 * thread.
 */
#include "platform/desktop/atspi/atspi_bus.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/desktop/atspi/atspi_calls.hpp"
#include "platform/desktop/atspi/x11_window_facts.hpp"

namespace mivo::desktop {
namespace {

// Without a bound, a call across the bus waits this long at most.
constexpr std::chrono::milliseconds kUnboundCall{500};

// The bound of the calling thread's questions (QuestionBudget).
thread_local std::optional<QuestionBound> t_bound;

std::string reason(GError* error) {
    std::string why = error && error->message ? error->message : "no reason given";
    if (error) g_error_free(error);
    return why;
}

}  // namespace

// Handing the returned value back in restores the earlier bound, so bounds can be nested. Other
// threads' bounds are unaffected.
std::optional<QuestionBound> AtspiBus::bound_calls(std::optional<QuestionBound> bound) {
    auto previous = t_bound;
    t_bound = bound;
    return previous;
}

// The address of the accessibility bus, found where the accessibility library looks for it:
// AT_SPI_BUS_ADDRESS, the root window's AT_SPI_BUS, then the session bus's org.a11y.Bus.
Result<std::string> AtspiBus::address(X11WindowFacts& x) {
    // A variable that is set but empty counts as unset, and the search goes on to the next place.
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return std::string(env);
    if (auto from_x = x.root_text("AT_SPI_BUS"); from_x && !from_x->empty()) return *from_x;
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) return fail("no session bus: " + reason(error));
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(session);
    if (!reply) return fail("no accessibility bus: " + reason(error));
    const gchar* found = nullptr;
    // "&s" lends a pointer into the reply, so the text must be copied before the reply is
    // released.
    g_variant_get(reply, "(&s)", &found);
    std::string out = found ? found : "";
    g_variant_unref(reply);
    if (out.empty()) return fail("no accessibility bus: the session bus named none");
    return out;
}

// The accessibility library ends the process when it is used without a bus, so it is not touched
// before a connection of our own reached the bus.
Status AtspiBus::answers(X11WindowFacts& x) {
    if (broken_) return fail("the accessibility bus could not be joined");
    if (!joined_) {
        auto where = address(x);
        if (!where) return fail(where.error());
        GError* error = nullptr;
        // These flags make GLib authenticate and then greet the bus as a client, so success shows
        // that a message bus replied, not merely that a socket accepted.
        GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
            where->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!probe) return fail("the accessibility bus does not answer: " + reason(error));
        g_dbus_connection_close_sync(probe, nullptr, nullptr);
        g_object_unref(probe);
        const int rc = atspi_init();
        // atspi_init gives 0 on first initialisation and 1 when it was already done; both count as
        // joined.
        if (rc != 0 && rc != 1) {
            broken_ = true;
            return fail("the accessibility bus could not be joined");
        }
        joined_ = true;
    }
    if (!arm()) return fail("the accessibility bus does not answer: no time was left to ask it");
    Unref<AtspiAccessible> desk(atspi_get_desktop(0));
    if (!desk) return fail("no accessibility desktop");
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desk.p, &error);
    if (error) return fail("the accessibility bus does not answer: " + reason(error));
    // Zero applications is a valid answer; only an error or a negative count means that the bus
    // failed.
    if (apps < 0) return fail("the accessibility bus does not answer");
    return {};
}

bool AtspiBus::arm() {
    auto wait = kUnboundCall;
    if (t_bound) {
        // Rounding up keeps a last fraction usable: 0.3 ms left becomes 1 ms, while a bound that
        // has just passed gives 0 or less and is refused. With 120 ms left and 250 ms per call,
        // the wait is 120 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t_bound->until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait = std::min(left, t_bound->per_call);
    }
    // The time left is at least 1 here, so this floor matters for a per-call time of 0 or less;
    // the library takes -1 as no time-out at all.
    const int ms = static_cast<int>(std::max<std::int64_t>(1, wait.count()));
    // The stored value starts at 0, which the floor above rules out, so the first call always sets
    // the time-out; later ones do so only on a change.
    if (ms != armed_ms_) {
        atspi_set_timeout(ms, ms);
        armed_ms_ = ms;
    }
    return true;
}

}  // namespace mivo::desktop
