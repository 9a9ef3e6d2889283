// What the GTK desktop display tests share: a private session bus, a stand-in for the desktop's tray
// host (StatusNotifier watcher) with the calls a panel makes on an item, an open command gate and a
// wait with a time limit.
#pragma once
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/app_builder.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::app::windows {

using namespace std::chrono_literals;

// A session bus of our own, so the tray host stand-in is the only one.
using test_support::SessionBus;

// A tray host stand-in: owns org.kde.StatusNotifierWatcher on its own connection and thread, says a
// host is registered, and keeps who registered which item.
class TrayHost {
public:
    TrayHost() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lk(lock_);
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
        if (ready_) return;
        owned_ = owned;
        ready_ = true;
        ready_cv_.notify_all();
    }
    static void call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            // An item names itself by its object path (its bus name is the sender) or by a bus name.
            std::string s = service ? service : "";
            std::pair<std::string, std::string> item =
                s.starts_with("/") ? std::pair(std::string(sender), s) : std::pair(s, std::string("/StatusNotifierItem"));
            {
                std::lock_guard lk(self->lock_);
                if (!self->item_) self->item_ = item;
            }
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.first + item.second).c_str()), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lk(self->lock_);
        if (self->item_) g_variant_builder_add(&items, "s", (self->item_->first + self->item_->second).c_str());
        return g_variant_builder_end(&items);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::optional<std::pair<std::string, std::string>> item_;
};

// Calls a method of another bus member and waits for the answer; null on failure.
inline GVariant* bus_call(const std::string& name, const std::string& path, const char* iface, const char* method,
                   GVariant* params, const char* type) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                              G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    return r;
}

// The item's menu as a host reads it over com.canonical.dbusmenu: each top entry's label, or
// "-" for a separator; a label the host shows greyed (its "enabled" property false) is in brackets.
inline std::vector<std::string> host_menu(const std::string& name, const std::string& item_path) {
    std::vector<std::string> out;
    GVariant* menu = bus_call(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!menu) return out;
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu);
    const gchar* props[] = {"label", "type", "enabled", nullptr};
    GVariant* layout = bus_call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, 1, props), "(u(ia{sv}av))");
    if (!layout) return out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* kids = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* boxed_kid = g_variant_get_child_value(kids, i);
        GVariant* kid = g_variant_get_variant(boxed_kid);
        GVariant* kid_props = g_variant_get_child_value(kid, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        gboolean enabled = TRUE;  // the protocol's default, sent only when false
        g_variant_lookup(kid_props, "label", "&s", &label);
        g_variant_lookup(kid_props, "type", "&s", &type);
        g_variant_lookup(kid_props, "enabled", "b", &enabled);
        const std::string text = label ? label : "";
        out.push_back(type && std::string_view(type) == "separator" ? "-" : enabled ? text : "[" + text + "]");
        g_variant_unref(kid_props);
        g_variant_unref(kid);
        g_variant_unref(boxed_kid);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
}

// Every window may use every facility command (the bridge's listen among them).
class OpenGate final : public shell::CommandGate {
public:
    Result<nlohmann::json> check(std::string_view, std::string_view) override { return nlohmann::json(); }
    Status add_capability(std::string_view) override { return {}; }
};

template <class F>
bool wait_for(F done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace mivo::app::windows
