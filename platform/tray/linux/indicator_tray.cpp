#include "platform/tray/linux/indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/runtime/log.hpp"
#include "platform/tray/linux/held_context.hpp"
#include "platform/tray/linux/host_watch.hpp"

namespace mivo::tray {

namespace {

struct Icon {
    std::string id;
    std::unique_ptr<HeldContext> held;  // where the indicator library's first answers wait
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    MenuHandler on_menu;
    IconHandler on_icon;
};

// Runs fn on the thread of the default main context (the GTK thread) and waits.
Status on_gtk(std::function<Status()> fn) {
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_is_owner(ctx)) return fn();
    if (g_main_context_acquire(ctx)) {  // nobody runs the loop now: this thread may use GTK
        Status st = fn();
        g_main_context_release(ctx);
        return st;
    }
    auto task = std::make_shared<std::packaged_task<Status()>>(std::move(fn));
    auto done = task->get_future();
    auto* holder = new std::shared_ptr<std::packaged_task<Status()>>(task);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (**static_cast<std::shared_ptr<std::packaged_task<Status()>>*>(p))();
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer p) { delete static_cast<std::shared_ptr<std::packaged_task<Status()>>*>(p); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("the tray did not answer");
    return done.get();
}

void on_item(GtkMenuItem* item, gpointer data) {
    auto* icon = static_cast<Icon*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mivo-id"));
    if (icon->on_menu && id) icon->on_menu(id);
}

GtkWidget* make_menu(Icon* icon, const std::vector<MenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& e : entries) {
        GtkWidget* item;
        if (e.separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(e.text.c_str());
            g_object_set_data_full(G_OBJECT(item), "mivo-id", g_strdup(e.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_item), icon);
            // The host shows it greyed (the menu's "enabled" property) and cannot choose it.
            gtk_widget_set_sensitive(item, e.enabled);
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show(menu);
    return menu;
}

// The object path at which the indicator library offers the item on the bus: its menu's path less
// "/Menu"; where the library does not tell it, the path it forms from the identifier.
std::string item_path(AppIndicator* indicator, const std::string& id) {
    std::string path;
    GObject* server = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "dbus-menu-server"))
        g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (server) {
        gchar* menu = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(server), "dbus-object"))
            g_object_get(server, "dbus-object", &menu, nullptr);
        if (menu && g_str_has_suffix(menu, "/Menu")) path.assign(menu, std::strlen(menu) - 5);
        g_free(menu);
        g_object_unref(server);
    }
    if (path.empty()) {
        path = "/org/ayatana/NotificationItem/";
        for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
    }
    return path;
}

// Whether the indicator library has put its item on the bus: a second object of the item's
// interface cannot be put at the same place.
bool item_exported(GDBusConnection* bus, const std::string& path) {
    static GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml("<node><interface name='org.kde.StatusNotifierItem'/></node>", nullptr);
    GError* error = nullptr;
    const guint probe =
        g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], nullptr, nullptr, nullptr, &error);
    if (probe) {
        g_dbus_connection_unregister_object(bus, probe);
        return false;
    }
    const bool exists = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
    g_clear_error(&error);
    return exists;
}

// Holds back the question "who owns the tray host's name?" that the indicator library's watch asks
// on the session bus, until the library has its own bus (its item is then on the bus): the answer
// is what lets the library link its item to the host, and it must not come before. Outgoing
// messages pass through here on the bus's own thread, which waits for at most `limit`.
struct HostQuestionGate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    guint filter = 0;
    static constexpr auto kLimit = std::chrono::seconds(5);

    static bool asks_for_host(GDBusMessage* m) {
        if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
        const char* member = g_dbus_message_get_member(m);
        const char* to = g_dbus_message_get_destination(m);
        GVariant* body = g_dbus_message_get_body(m);
        if (!member || !to || !body || std::string_view(member) != "GetNameOwner" ||
            std::string_view(to) != "org.freedesktop.DBus" || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
            return false;
        const char* name = nullptr;
        g_variant_get(body, "(&s)", &name);
        return name && std::string_view(name) == "org.kde.StatusNotifierWatcher";
    }
    static GDBusMessage* filter_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (incoming || !asks_for_host(message)) return message;
        auto& self = **static_cast<std::shared_ptr<HostQuestionGate>*>(data);
        std::unique_lock lk(self.lock);
        self.opened.wait_for(lk, kLimit, [&] { return self.open; });
        return message;
    }
    static void close_on(const std::shared_ptr<HostQuestionGate>& self, GDBusConnection* bus) {
        // Stays on the bus (it may run on the bus's thread while it would be taken off); open, it
        // only looks.
        self->filter = g_dbus_connection_add_filter(bus, &HostQuestionGate::filter_message,
                                                    new std::shared_ptr<HostQuestionGate>(self), [](gpointer p) {
                                                        delete static_cast<std::shared_ptr<HostQuestionGate>*>(p);
                                                    });
    }
    void let_through() {
        std::lock_guard lk(lock);
        open = true;
        opened.notify_all();
    }
};

// Where no StatusNotifier host answers (none yet, or the one there was has left), the indicator
// library puts an old-style status icon (GtkStatusIcon, XEmbed) in the item's place, and takes it
// away when a host comes. That fallback reads past the end of the icon theme's search path as it
// sets the icon's picture: it ended the program when a panel restarted. The program has no use for
// it (it says when no host shows the icon, and the item is still offered for a host that comes), so
// the library is told to make none: its class has no fallback and no undoing of one. The class is
// shared by every indicator, and held for the rest of the process.
void make_no_status_icons() {
    static const bool done = [] {
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = nullptr;
        klass->unfallback = nullptr;
        return true;
    }();
    (void)done;
}

}  // namespace

// The primary click. StatusNotifier hosts call the item's Activate(x, y) on a left click; the indicator
// library answers only the secondary click and the scroll, so the tray takes Activate calls to its
// items off the session bus connection (the one the library uses) before the library sees them,
// answers them, and hands each to its icon's handler on the GTK thread as a left click.
struct PrimaryClicks {
    std::mutex lock;
    std::map<std::string, IconHandler, std::less<>> by_path;
    GDBusConnection* bus = nullptr;
    guint filter = 0;

    static GDBusMessage* filter_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const char* iface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        const char* path = g_dbus_message_get_path(message);
        if (!iface || !member || !path || std::string_view(iface) != "org.kde.StatusNotifierItem" ||
            std::string_view(member) != "Activate")
            return message;
        auto& self = *static_cast<std::shared_ptr<PrimaryClicks>*>(data);
        IconHandler handler;
        {
            std::lock_guard lk(self->lock);
            auto it = self->by_path.find(path);
            if (it == self->by_path.end()) return message;
            handler = it->second;
        }
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        if (handler) {
            auto* held = new IconHandler(std::move(handler));
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    (*static_cast<IconHandler*>(p))(IconEvent{IconEventKind::click, MouseButton::left, ButtonState::up});
                    return G_SOURCE_REMOVE;
                },
                held, [](gpointer p) { delete static_cast<IconHandler*>(p); });
        }
        return nullptr;
    }

    static void add(const std::shared_ptr<PrimaryClicks>& self, std::string path, IconHandler handler) {
        std::lock_guard lk(self->lock);
        self->by_path[std::move(path)] = std::move(handler);
        if (self->filter) return;
        self->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // The filter runs on the bus's own thread and may still run while it is removed: it holds its
        // own share, let go once GLib knows it runs no more.
        if (self->bus)
            self->filter = g_dbus_connection_add_filter(
                self->bus, &PrimaryClicks::filter_message, new std::shared_ptr<PrimaryClicks>(self),
                [](gpointer p) { delete static_cast<std::shared_ptr<PrimaryClicks>*>(p); });
    }
    void stop() {
        std::lock_guard lk(lock);
        if (bus && filter) g_dbus_connection_remove_filter(bus, filter);
        if (bus) g_object_unref(bus);
        bus = nullptr;
        filter = 0;
        by_path.clear();
    }
};

struct IndicatorTray::Impl {
    std::filesystem::path folder;
    std::string title;
    std::string icon_name;
    std::filesystem::path icon_theme_folder;
    mutable std::mutex lock;
    std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons;
    std::shared_ptr<PrimaryClicks> clicks = std::make_shared<PrimaryClicks>();
    std::shared_ptr<HostWatch> host = std::make_shared<HostWatch>();
    ~Impl() {
        clicks->stop();
        host->stop();
    }
};

IndicatorTray::IndicatorTray(std::filesystem::path icon_folder, std::string title, std::string icon_name,
                             std::filesystem::path icon_theme_folder)
    : impl_(std::make_shared<Impl>()) {
    impl_->folder = std::move(icon_folder);
    impl_->title = std::move(title);
    impl_->icon_name = std::move(icon_name);
    impl_->icon_theme_folder = std::move(icon_theme_folder);
}

IndicatorTray::~IndicatorTray() = default;

bool IndicatorTray::host_answers() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool owned = false;
    if (r) {
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        owned = b;
        g_variant_unref(r);
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
    return owned;
}

Status IndicatorTray::build(std::string id, IconImage image, std::vector<MenuEntry> menu, MenuHandler on_menu,
                            IconHandler on_icon) {
    auto impl = impl_;
    return on_gtk([impl, id, image, menu, on_menu, on_icon]() -> Status {
        std::lock_guard lk(impl->lock);
        if (impl->icons.count(id)) return fail("a tray icon with the identifier " + id + " exists already");
        if (image.rgba.size() < std::size_t(image.width) * image.height * 4 || image.width == 0)
            return fail("the tray icon's picture is damaged");
        auto icon = std::make_unique<Icon>();
        icon->id = id;
        icon->on_menu = on_menu;
        icon->on_icon = on_icon;
        // The indicator library asks for the session bus and starts watching for the tray host at
        // the same moment, and links its item to the host with that bus as soon as its watch has
        // heard who owns the host's name: heard first (on a busy machine the bus's answer can come
        // that late), it links nothing ("GLib-GIO-CRITICAL: g_dbus_proxy_new: assertion
        // 'G_IS_DBUS_CONNECTION (connection)' failed") and the icon never reaches the host. So the
        // bus is up before the library starts, the library's first answers land in a context of
        // their own, run here until its item is on the bus, and the watch's question waits on the
        // bus until then.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        auto gate = std::make_shared<HostQuestionGate>();
        if (bus) HostQuestionGate::close_on(gate, bus);
        make_no_status_icons();
        icon->held = std::make_unique<HeldContext>();
        std::string made_without;  // why the picture could not be written
        icon->held->make([&] {
            if (!impl->icon_name.empty()) {
                // The logo in the icon theme: the host picks the size it draws.
                icon->indicator =
                    app_indicator_new(id.c_str(), impl->icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
                // The item's IconThemePath: a host whose data folders are not the program's (another
                // user's panel, a sandboxed one) finds the logo by its name there.
                if (!impl->icon_theme_folder.empty())
                    app_indicator_set_icon_theme_path(icon->indicator, impl->icon_theme_folder.c_str());
                return;
            }
            std::error_code ec;
            std::filesystem::create_directories(impl->folder, ec);
            std::string name = "mivo-tray-" + id;
            auto file = impl->folder / (name + ".png");
            GdkPixbuf* pix = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                      int(image.height), int(image.width * 4), nullptr, nullptr);
            GError* error = nullptr;
            bool saved = pix && gdk_pixbuf_save(pix, file.c_str(), "png", &error, nullptr);
            if (pix) g_object_unref(pix);
            if (!saved) {
                made_without = error ? error->message : "unknown";
                if (error) g_error_free(error);
                return;
            }
            icon->indicator = app_indicator_new_with_path(id.c_str(), name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl->folder.c_str());
        });
        if (!icon->indicator) {
            gate->let_through();
            if (bus) g_object_unref(bus);
            return fail("the tray icon's picture could not be written: " + made_without);
        }
        if (!impl->title.empty()) app_indicator_set_title(icon->indicator, impl->title.c_str());
        icon->menu = make_menu(icon.get(), menu);
        app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
        app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
        const std::string path = item_path(icon->indicator, id);
        // With its bus, the menu and the icon, the library puts its item on the bus.
        if (bus && !icon->held->run_until([&] { return item_exported(bus, path); }, HostQuestionGate::kLimit))
            log_warning("tray", "the tray icon was not on the session bus within 5 s; the desktop may not show it");
        gate->let_through();
        icon->held->hand_over();
        // Whether a host shows the icon is said once the bus has told it, and again if one comes later.
        impl->host->start(bus);
        if (bus) g_object_unref(bus);
        // A left click reaches on_icon; the host opens the menu on a right click (and, where it
        // calls no Activate, on a left one).
        PrimaryClicks::add(impl->clicks, path, on_icon);
        impl->icons.emplace(id, std::move(icon));
        return {};
    });
}

std::optional<bool> IndicatorTray::host_known() const { return impl_->host->known(); }

bool IndicatorTray::host_present() const {
    if (auto known = impl_->host->known()) return *known;
    return host_answers();
}

bool IndicatorTray::has(std::string_view id) const {
    std::lock_guard lk(impl_->lock);
    return impl_->icons.find(id) != impl_->icons.end();
}

Status IndicatorTray::set_menu(std::string_view id, std::vector<MenuEntry> menu) {
    auto impl = impl_;
    std::string key(id);
    return on_gtk([impl, key, menu]() -> Status {
        std::lock_guard lk(impl->lock);
        auto it = impl->icons.find(key);
        if (it == impl->icons.end()) return fail("no tray icon has the identifier " + key);
        Icon* icon = it->second.get();
        GtkWidget* fresh = make_menu(icon, menu);
        app_indicator_set_menu(icon->indicator, GTK_MENU(fresh));
        icon->menu = fresh;
        return {};
    });
}

Status IndicatorTray::set_enabled(std::string_view id, std::string_view item, bool enabled) {
    auto impl = impl_;
    std::string key(id), wanted(item);
    return on_gtk([impl, key, wanted, enabled]() -> Status {
        std::lock_guard lk(impl->lock);
        auto it = impl->icons.find(key);
        if (it == impl->icons.end()) return fail("no tray icon has the identifier " + key);
        GList* children = gtk_container_get_children(GTK_CONTAINER(it->second->menu));
        bool found = false;
        for (GList* c = children; c && !found; c = c->next) {
            const char* mine = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "mivo-id"));
            if (mine && wanted == mine) {
                gtk_widget_set_sensitive(GTK_WIDGET(c->data), enabled);
                found = true;
            }
        }
        g_list_free(children);
        if (!found) return fail("the tray menu has no item " + wanted);
        return {};
    });
}

std::optional<std::vector<MenuEntry>> IndicatorTray::shown_menu(std::string_view id) const {
    auto impl = impl_;
    std::string key(id);
    std::optional<std::vector<MenuEntry>> out;
    (void)on_gtk([impl, key, &out]() -> Status {
        std::lock_guard lk(impl->lock);
        auto it = impl->icons.find(key);
        if (it == impl->icons.end()) return {};
        std::vector<MenuEntry> entries;
        GList* children = gtk_container_get_children(GTK_CONTAINER(it->second->menu));
        for (GList* c = children; c; c = c->next) {
            GtkWidget* item = GTK_WIDGET(c->data);
            if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
                entries.push_back(MenuEntry::line());
            } else {
                const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mivo-id"));
                const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
                entries.push_back(MenuEntry::item(id ? id : "", label ? label : "", gtk_widget_get_sensitive(item)));
            }
        }
        g_list_free(children);
        out = std::move(entries);
        return {};
    });
    return out;
}

}  // namespace mivo::tray
