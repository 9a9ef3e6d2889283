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

// One top entry of the item's menu as a host reads it over com.canonical.dbusmenu.
struct HostMenuEntry {
    std::int32_t id = 0;
    std::string label, type;
    bool enabled = true;  // the protocol's default, sent only when false
};

// The item's menu object's path and its top entries; nothing when the item does not answer.
inline std::optional<std::pair<std::string, std::vector<HostMenuEntry>>> host_menu_entries(const std::string& name,
                                                                                         const std::string& item_path) {
    GVariant* menu = bus_call(name, item_path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!menu) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu);
    const gchar* props[] = {"label", "type", "enabled", nullptr};
    GVariant* layout = bus_call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, 1, props), "(u(ia{sv}av))");
    if (!layout) return std::nullopt;
    std::vector<HostMenuEntry> out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* kids = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* boxed_kid = g_variant_get_child_value(kids, i);
        GVariant* kid = g_variant_get_variant(boxed_kid);
        GVariant* kid_props = g_variant_get_child_value(kid, 1);
        HostMenuEntry e;
        g_variant_get_child(kid, 0, "i", &e.id);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        gboolean enabled = TRUE;
        g_variant_lookup(kid_props, "label", "&s", &label);
        g_variant_lookup(kid_props, "type", "&s", &type);
        g_variant_lookup(kid_props, "enabled", "b", &enabled);
        e.label = label ? label : "";
        e.type = type ? type : "";
        e.enabled = enabled;
        out.push_back(std::move(e));
        g_variant_unref(kid_props);
        g_variant_unref(kid);
        g_variant_unref(boxed_kid);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(layout);
    return std::make_pair(std::move(menu_path), std::move(out));
}

// The item's menu as a host shows it: each top entry's label, or "-" for a separator; a label the
// host shows greyed (its "enabled" property false) is in brackets.
inline std::vector<std::string> host_menu(const std::string& name, const std::string& item_path) {
    std::vector<std::string> out;
    auto menu = host_menu_entries(name, item_path);
    if (!menu) return out;
    for (const auto& e : menu->second)
        out.push_back(e.type == "separator" ? "-" : e.enabled ? e.label : "[" + e.label + "]");
    return out;
}

// A click on the top entry labelled `label`, as the host sends it; false when there is none or the
// item does not take it.
inline bool host_menu_click(const std::string& name, const std::string& item_path, const std::string& label) {
    auto menu = host_menu_entries(name, item_path);
    if (!menu) return false;
    for (const auto& e : menu->second) {
        if (e.label != label) continue;
        GVariant* r = bus_call(name, menu->first, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), "()");
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    return false;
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
