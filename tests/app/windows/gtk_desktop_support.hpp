// What the GTK desktop display tests share: a private session bus, the tray host stand-in with the
// calls a panel makes on an item, an open command gate and a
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
#include "tests/support/tray_host.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::app::windows {

using namespace std::chrono_literals;

// A session bus of our own, so the tray host stand-in is the only one.
using test_support::SessionBus;
using test_support::TrayHost;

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
