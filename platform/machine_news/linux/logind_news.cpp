// Machine news from the login manager (systemd-logind) on the system bus: sleep and wake-up,
// shutdown announced and called off, and the end of this process's own login session.
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "platform/machine_news/machine_news.hpp"

namespace mivo::news {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

struct SignalContext {
    const std::function<void(NewsItem)>* deliver = nullptr;
    std::string own_session;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* params,
               gpointer user) {
    auto* ctx = static_cast<SignalContext*>(user);
    std::optional<bool> flag;
    std::string removed;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
        gboolean b = FALSE;
        g_variant_get(params, "(b)", &b);
        flag = b != FALSE;
    } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(so)"))) {
        const gchar* id = nullptr;
        const gchar* path = nullptr;
        g_variant_get(params, "(&s&o)", &id, &path);
        if (id) removed = id;
    }
    if (auto item = login_manager_news(member ? member : "", flag, removed, ctx->own_session))
        (*ctx->deliver)(std::move(*item));
}

class LogindListener final : public NewsListener {
public:
    void run(const std::function<void(NewsItem)>& deliver) override {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            // No system bus: this process hears no machine news.
            if (error) g_error_free(error);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            return;
        }
        // The shared bus connection would end the whole process when the bus goes away; losing the
        // bus only means hearing no more news.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        SignalContext ctx;
        ctx.deliver = &deliver;
        if (const char* id = std::getenv("XDG_SESSION_ID")) ctx.own_session = id;
        guint sub = g_dbus_connection_signal_subscribe(bus, kLogin1, kManagerInterface, nullptr, kManagerPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &ctx, nullptr);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);  // nothing quits it: the listener lives as long as the process
        g_main_loop_unref(loop);
        g_dbus_connection_signal_unsubscribe(bus, sub);
        g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

}  // namespace

std::shared_ptr<NewsListener> system_news_listener() { return std::make_shared<LogindListener>(); }

}  // namespace mivo::news
