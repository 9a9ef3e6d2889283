// A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, on its own connection and thread, says a host is registered, and
// keeps who registered which item.
#pragma once
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace mivo::test_support {

using namespace std::chrono_literals;

// Answers as the tray watcher from a worker thread that runs its own GLib main loop, while the
// test reads the outcome through owned() and item(). The constructor starts the thread and waits
// until the bus name is won, refused or out of reach. From then on D-Bus calls arrive on the
// worker, and lock_ guards what both threads touch. The destructor quits the loop and joins, and
// the worker releases its GLib objects itself.
class TrayHost {
public:
    TrayHost() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lk(lock_);
        // Running out of time is no error here: owned() then reads false, so a test should check
        // it before relying on the host.
        ready_cv_.wait_for(lk, 10s, [&] { return ready_; });
    }
    ~TrayHost() {
        if (loop_) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
    }
    bool owned() {
        std::lock_guard lk(lock_);
        return owned_;
    }
    // (bus name, object path) of the first registered item.
    std::optional<std::pair<std::string, std::string>> item() {
        std::lock_guard lk(lock_);
        return item_;
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";

    void run() {
        GMainContext* ctx = g_main_context_new();
        // GDBus delivers callbacks to the context that is the thread's default when an object is
        // registered or a name requested, so this must precede both; otherwise the loop below
        // would not dispatch them.
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        GDBusConnection* bus = nullptr;
        if (char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        guint owner = 0;
        if (bus) {
            static const GDBusInterfaceVTable vtable = {&TrayHost::call, &TrayHost::property, nullptr, {}};
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
            // The object is registered before the name is requested, so whoever sees the name
            // appear finds the object already answering. The registration holds its own reference
            // to the interface description, which lets node be released next.
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(node);
            owner = g_bus_own_name_on_connection(
                bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->set_ready(true); },
                [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->set_ready(false); },
                this, nullptr);
        } else {
            set_ready(false);
        }
        g_main_loop_run(loop_);
        if (owner) g_bus_unown_name(owner);
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }
    void set_ready(bool owned) {
        std::lock_guard lk(lock_);
        // Only the first outcome counts: if the name is lost after it was acquired, or won after a
        // refusal, owned_ stays as it was.
        if (ready_) return;
        owned_ = owned;
        ready_ = true;
        ready_cv_.notify_all();
    }
    static void call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        const gchar* service = nullptr;
        // Both methods take one string, so this fits either; "&s" borrows the text from params,
        // hence the copy into s below.
        g_variant_get(params, "(&s)", &service);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            // An item names itself by its object path (its bus name is the sender) or by a bus name.
            std::string s = service ? service : "";
            // From sender ":1.42", "/Item" gives (":1.42", "/Item"), while "org.example.Tray"
            // gives ("org.example.Tray", "/StatusNotifierItem").
            std::pair<std::string, std::string> item =
                s.starts_with("/") ? std::pair(std::string(sender), s) : std::pair(s, std::string("/StatusNotifierItem"));
            {
                std::lock_guard lk(self->lock_);
                // Later registrations keep the first item in place, yet each is still announced by
                // the signal below.
                if (!self->item_) self->item_ = item;
            }
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.first + item.second).c_str()), nullptr);
        }
        // A host registration comes straight here: it gets the same empty reply and nothing is
        // stored.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        // What remains is the item list. The builder is given its type up front, so with no item
        // registered it still yields a valid empty array; otherwise it holds one string, bus name
        // and path joined, such as ":1.42/Item".
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lk(self->lock_);
        if (self->item_) g_variant_builder_add(&items, "s", (self->item_->first + self->item_->second).c_str());
        return g_variant_builder_end(&items);
    }

    std::thread thread_;
    // Set by the worker before it reports through set_ready, so a constructor that saw ready_
    // leaves the destructor a loop to quit.
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace mivo::test_support
