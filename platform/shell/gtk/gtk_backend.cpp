#include "platform/shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/shell/bridge/bridge_message.hpp"
#include "platform/shell/bridge/bridge_route.hpp"
#include "platform/shell/gtk/gtk_backend_impl.hpp"
#include "platform/shell/gtk/webkit_calls.hpp"
#include "platform/shell/gtk/x11_motion_wake.hpp"
#include "platform/shell/gtk/x11_probe.hpp"
#include "platform/shell/relaunch.hpp"
#include "platform/shell/web_storage.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::shell {

using gtk_parts::gone;

bool gtk_display_answers() {
    static const bool answers = [] {
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        if ((!x || !*x) && (!w || !*w)) return false;
        if (w && *w) return true;
        return x11::display_answers();
    }();
    return answers;
}

namespace {

// The variables keep_gl_out_of_this_process set (and so must take back), written once while the
// process has one thread and read afterwards.
struct GlSettings {
    bool gdk_gl = false;
    bool egl_vendors = false;
};
GlSettings& gl_settings() {
    static GlSettings set;
    return set;
}

}  // namespace

void keep_gl_out_of_this_process() {
    auto& set = gl_settings();
    // On X11 only: that is where it was measured and tried; a Wayland session is left as it is.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    if (wayland && *wayland && !(backend && std::string_view(backend) == "x11")) return;
    // GDK: no GLX visual probing when the display opens (the windows use plain X visuals; the
    // transparent ones the screen's 32-bit visual).
    if (!std::getenv("GDK_GL")) set.gdk_gl = setenv("GDK_GL", "disable", 0) == 0;
    // WebKit's native side: libglvnd finds no EGL driver, so none is loaded. It reads the list once
    // per process, at WebKit's first EGL call; the web view processes start later with the
    // environment as it was and load their own.
    if (!std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"))
        set.egl_vendors = setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0) == 0;
}

void take_gl_settings_back() {
    // unsetenv moves the entries in place and frees nothing, so a reader on another thread is safe.
    auto& set = gl_settings();
    if (set.gdk_gl) unsetenv("GDK_GL");
    if (set.egl_vendors) unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    set = {};
}

Status GtkBackend::Impl::destroy(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("the window " + std::string(label) + " no longer exists");
    GtkWidget* widget = let_go(*it->second);
    gtk_widget_destroy(widget);
    forget(it);
    return {};
}

GtkWidget* GtkBackend::Impl::let_go(GtkWin& w) {
    g_signal_handlers_disconnect_by_data(w.window, &w);
    g_signal_handlers_disconnect_by_data(w.content, &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    webkit_user_content_manager_unregister_script_message_handler(w.content, "mivo");
    return w.window;
}

void GtkBackend::Impl::forget(decltype(windows)::iterator it) {
    const std::string label = it->first;
    g_object_unref(it->second->content);
    std::erase(order, label);
    windows.erase(it);
    publish_labels();
    std::lock_guard lk(places_lock);
    if (auto p = places.find(label); p != places.end()) places.erase(p);
}

void GtkBackend::Impl::forget_destroyed(std::string label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    (void)let_go(*it->second);  // GTK destroys the widget itself, once this returns
    forget(it);
    log_info("shell", "the window " + label + " was destroyed from outside the program");
    host->window_event(label, WindowEvent::destroyed());
    // GDK freed the window's picture after the server had (the server refuses that), and GTK's
    // taking down of the widget may ask more of the gone window: the refusals are read now and once
    // GTK is done, while the program's own X error handler is in place, never inside one of GDK's
    // error traps, whose handler would end the program for them.
    GdkDisplay* display = gdk_display_get_default();
    if (display) gdk_display_sync(display);
    std::weak_ptr<Impl> weak = shared_from_this();
    post([weak] {
        if (auto self = weak.lock(); self && !self->loop_done.load())
            if (GdkDisplay* d = gdk_display_get_default()) gdk_display_sync(d);
    });
}

namespace {

// The web engine with its storage and caches in folders of the person's alone, made so before the
// first web process starts. Without a home the engine keeps its own default.
WebKitWebContext* new_web_context(const std::string& storage_name) {
    auto folders = web_storage_folders(storage_name);
    if (!folders) return webkit_web_context_new();
    for (const std::string& why : make_web_storage_private(*folders)) log_warning("shell", why);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;
}

}  // namespace

GtkBackend::GtkBackend(GtkOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

GtkBackend::~GtkBackend() = default;

Status GtkBackend::start(BackendHost& host, std::vector<std::string> plugin_scripts) {
    impl_->host = &host;
    impl_->plugin_scripts = std::move(plugin_scripts);
    impl_->gtk_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
        take_gl_settings_back();
        return fail("GTK could not open the display");
    }
    // A window that another program destroys leaves GDK requests the server refuses: they are logged,
    // and the program goes on.
    x11::keep_going_after_x_errors(gdk_display_get_default());
    // Set once per process: GLib warns when it is set again.
    if (const std::string& name = impl_->options.application_name;
        !name.empty() && name != (g_get_application_name() ? g_get_application_name() : ""))
        g_set_application_name(name.c_str());
    if (!impl_->options.icon_name.empty()) gtk_window_set_default_icon_name(impl_->options.icon_name.c_str());
    if (std::string why = load_webkit(); !why.empty()) {
        take_gl_settings_back();
        return fail(why);
    }
    impl_->context = new_web_context(impl_->options.storage_name);
    // The pointer watch asks twenty times a second where the pointer is: on X11 a connection of our
    // own answers it on the asking thread, so the GTK thread is not woken for it.
    // It sleeps while the pointer and the windows rest; raw motion events say when to sample again.
    if (GdkDisplay* display = gdk_display_get_default(); x11::is_x11(display)) {
        impl_->pointer_reader = std::make_unique<x11::PointerReader>(gdk_display_get_name(display));
        impl_->motion_wake = std::make_unique<x11::MotionWake>(gdk_display_get_name(display));
    }
    // The font resolution sets every window's scale factor.
    if (GdkScreen* screen = gdk_screen_get_default()) {
        impl_->resolution_screen = screen;
        impl_->resolution_handler = g_signal_connect(
            screen, "notify::resolution",
            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->note_all_places(); }),
            impl_.get());
    }
    // GTK and WebKit have read the GL settings: the web view processes, which start with the first
    // page, get the environment as it was.
    take_gl_settings_back();
    // Pages come from the program itself: no page or resource caches beyond what a page in use needs.
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        impl_->context, std::string(kGtkScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, impl_.get(),
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kGtkScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kGtkScheme).c_str());
    return {};
}

void GtkBackend::stop() {
    auto impl = impl_;
    (void)impl->call_status([impl]() -> Status {
        std::vector<std::string> labels = impl->order;
        for (const auto& l : labels) (void)impl->destroy(l);
        impl->forget_resolution();
        return {};
    });
    impl->loop_done = true;
    if (impl->pointer_reader) impl->pointer_reader->close();
    if (impl->motion_wake) impl->motion_wake->close();
}

Status GtkBackend::build_window(const WindowConfig& config) {
    auto impl = impl_;
    return impl->call_status([impl, config] { return impl->build(config); });
}

bool GtkBackend::has_window(std::string_view label) const {
    std::lock_guard lk(impl_->labels_lock);
    return std::find(impl_->labels.begin(), impl_->labels.end(), label) != impl_->labels.end();
}

std::vector<std::string> GtkBackend::window_labels() const {
    std::lock_guard lk(impl_->labels_lock);
    return impl_->labels;
}

Status GtkBackend::destroy_window(std::string_view label) {
    auto impl = impl_;
    std::string l(label);
    return impl->call_status([impl, l] { return impl->destroy(l); });
}

Status GtkBackend::eval(std::string_view label, std::string_view script) {
    auto impl = impl_;
    std::string l(label), s(script);
    return impl->call_status([impl, l, s]() -> Status {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        webkit_web_view_evaluate_javascript(w->view, s.c_str(), gssize(s.size()), nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        return {};
    });
}

void GtkBackend::deliver_event(std::span<const std::string> labels, std::string_view event,
                               std::string_view payload_json) {
    std::weak_ptr<Impl> weak = impl_;
    std::vector<std::string> targets(labels.begin(), labels.end());
    std::string name(event);
    std::string text = bridge::encode_event(event, payload_json);
    auto deliver = [weak, targets, name, text] {
        auto impl = weak.lock();
        if (!impl) return;
        for (const auto& l : targets)
            if (GtkWin* w = impl->find(l); w && w->listening.count(name)) impl->send_to_page(w, text);
    };
    if (impl_->on_gtk_thread())
        deliver();
    else if (!impl_->loop_done.load())
        impl_->post(std::move(deliver));
}

Status GtkBackend::allow_microphone(std::string_view label) {
    auto impl = impl_;
    std::string l(label);
    return impl->call_status([impl, l]() -> Status {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        w->allow_mic = true;
        return {};
    });
}

void GtkBackend::run_loop(const std::function<void()>& drain) {
    impl_->drain = drain;
    impl_->loop_running = true;
    if (!impl_->stop_asked.load()) {
        drain();
        gtk_main();
    }
    impl_->loop_running = false;
    impl_->loop_done = true;
    // The window loop has ended: work still queued for it runs here, so nobody waits on it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void GtkBackend::wake_loop() {
    if (impl_->drain_pending.exchange(true)) return;
    std::weak_ptr<Impl> weak = impl_;
    impl_->post([weak] {
        auto impl = weak.lock();
        if (!impl) return;
        impl->drain_pending = false;
        if (impl->drain && impl->loop_running.load()) impl->drain();
    });
}

void GtkBackend::stop_loop() {
    impl_->stop_asked = true;
    std::weak_ptr<Impl> weak = impl_;
    impl_->post([weak] {
        auto impl = weak.lock();
        if (impl && impl->loop_running.load() && gtk_main_level() > 0) gtk_main_quit();
    });
}

Status GtkBackend::relaunch(const std::vector<std::string>& args) { return exec_self(args); }

Result<std::string> GtkBackend::page_uri(std::string_view label) const {
    auto impl = impl_;
    std::string l(label);
    return impl->call<std::string>([impl, l]() -> Result<std::string> {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        const char* u = webkit_web_view_get_uri(w->view);
        return std::string(u ? u : "");
    });
}

Result<std::string> GtkBackend::page_title(std::string_view label) const {
    auto impl = impl_;
    std::string l(label);
    return impl->call<std::string>([impl, l]() -> Result<std::string> {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        const char* t = webkit_web_view_get_title(w->view);
        return std::string(t ? t : "");
    });
}

Result<std::pair<PhysicalPosition, PhysicalSize>> GtkBackend::server_geometry(std::string_view label) const {
    auto impl = impl_;
    std::string l(label);
    return impl->call<std::pair<PhysicalPosition, PhysicalSize>>(
        [impl, l]() -> Result<std::pair<PhysicalPosition, PhysicalSize>> {
            GtkWin* w = impl->find(l);
            if (!w) return fail(gone(l));
            x11::Geometry g;
            if (!x11::server_geometry(gtk_widget_get_window(w->window), g))
                return fail("the X server does not know the window");
            return std::make_pair(PhysicalPosition{g.x, g.y}, PhysicalSize{g.width, g.height});
        });
}

Result<std::uint32_t> GtkBackend::server_window(std::string_view label) const {
    auto impl = impl_;
    std::string l(label);
    return impl->call<std::uint32_t>([impl, l]() -> Result<std::uint32_t> {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        std::uint32_t id = x11::window_id(gtk_widget_get_window(w->window));
        if (!id) return fail("the window has no X id");
        return id;
    });
}

Result<std::uint32_t> GtkBackend::server_depth(std::string_view label) const {
    auto impl = impl_;
    std::string l(label);
    return impl->call<std::uint32_t>([impl, l]() -> Result<std::uint32_t> {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        x11::Geometry g;
        if (!x11::server_geometry(gtk_widget_get_window(w->window), g))
            return fail("the X server does not know the window");
        return g.depth;
    });
}

GtkWindow* GtkBackend::toplevel(std::string_view label) const {
    if (!impl_->on_gtk_thread()) return nullptr;
    GtkWin* w = impl_->find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

Status GtkBackend::user_close(std::string_view label) {
    auto impl = impl_;
    std::string l(label);
    return impl->call_status([impl, l]() -> Status {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        gtk_window_close(GTK_WINDOW(w->window));
        return {};
    });
}

}  // namespace mivo::shell
