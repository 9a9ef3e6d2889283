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
#include "platform/shell/page_origin.hpp"
#include "platform/shell/gtk/display_scale.hpp"
#include "platform/shell/gtk/gtk_backend_impl.hpp"
#include "platform/shell/gtk/page_bridge.hpp"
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
using gtk_parts::to_phys;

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

namespace {

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// The window's own colour, shown before its web view has drawn anything: GTK paints it, and the
// X server fills the window with it when it appears, before GTK's first drawing.
void paint_window_background(GtkWidget* win, Rgba c) {
    auto* colour = new GdkRGBA(to_gdk(c));
    g_signal_connect_data(
        win, "realize",
        G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_window_set_background_rgba(gtk_widget_get_window(widget), static_cast<GdkRGBA*>(data));
            G_GNUC_END_IGNORE_DEPRECATIONS
        }),
        colour, [](gpointer data, GClosure*) { delete static_cast<GdkRGBA*>(data); }, G_CONNECT_AFTER);
    GtkCssProvider* css = gtk_css_provider_new();
    // Written without the locale's decimal mark, which CSS would not read.
    const long milli = std::lround(c.a * 1000.0 / 255);
    const std::string fraction = std::to_string(1000 + milli % 1000).substr(1);
    const std::string rule = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) +
                             "," + std::to_string(c.b) + "," + std::to_string(milli / 1000) + "." + fraction + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->host->window_event(w->label, WindowEvent::close_requested());
    return TRUE;  // the host decides: it destroys the window unless a handler keeps it
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->note_place(*w);
    // A window that is not on the screen was not moved by anyone: the window manager that lets go of
    // a hidden window hands it back to the root window, at its corner.
    if (!gtk_widget_get_mapped(widget)) return FALSE;
    double s = GtkBackend::Impl::scale_of(widget);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    if (w->pending_place && w->pending_place->width == width && w->pending_place->height == height) {
        // The new size is in place: now the place that goes with it, which nothing moves any more.
        auto place = *w->pending_place;
        w->pending_place.reset();
        if (place.x != x || place.y != y) {
            gtk_window_move(GTK_WINDOW(widget), place.x, place.y);
            return FALSE;  // the move's own configure notice reports the place
        }
    }
    PhysicalPosition p{to_phys(x, s), to_phys(y, s)};
    PhysicalSize z{std::uint32_t(std::max(0, to_phys(width, s))), std::uint32_t(std::max(0, to_phys(height, s)))};
    if (!(p == w->last_pos)) {
        w->last_pos = p;
        w->impl->host->window_event(w->label, WindowEvent::moved(p));
    }
    if (!(z == w->last_size)) {
        w->last_size = z;
        w->impl->host->window_event(w->label, WindowEvent::resized(z));
    }
    return FALSE;
}

// Realize, unrealize, map, unmap, a new allocation or window scale: the window's place is read again.
void on_place_changed(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->note_place(*w);
}
void on_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->note_place(*w);
}
void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->note_place(*w);
}

// Only a window destroyed from outside gets here (the program's own destroy lets go of its handlers
// first): another program closed its X window, and GTK destroys the widget with it.
void on_destroyed_from_outside(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->forget_destroyed(w->label);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->host->window_event(w->label, WindowEvent::focus(true));
    return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->impl->host->window_event(w->label, WindowEvent::focus(false));
    return FALSE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    if (auto message = gtk_bridge::posted_text(result)) w->impl->page_message(w, *message);
}

// The microphone is granted without a prompt only to a window that was allowed it, and only for a
// page whose parsed origin is exactly the program's own; everything else gets the default handling.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    if (!w->allow_mic || !WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (!webkit_user_media_permission_is_for_audio_device(media) || webkit_user_media_permission_is_for_video_device(media))
        return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !page_from_origin(uri, kGtkOrigin)) return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

// Pages open in their own window only: links that would leave the program's pages are not followed.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && page_from_origin(uri, kGtkOrigin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

Status GtkBackend::Impl::build(const WindowConfig& c) {
    if (find(c.label)) return fail("a window labelled " + c.label + " exists already");
    auto w = std::make_unique<GtkWin>();
    w->label = c.label;
    w->config = c;
    w->impl = this;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top);
    gtk_window_set_accept_focus(GTK_WINDOW(win), c.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focused);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), c.skip_taskbar);
    if (!c.focusable) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
    if (c.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(win));
    if (c.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(win);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    // The configuration is in logical pixels; GDK places and sizes in its own units.
    const double k = DisplayScale{1, resolution()}.gdk_per_logical();
    int width = int(std::lround((c.inner_size ? c.inner_size->width : 800) * k));
    int height = int(std::lround((c.inner_size ? c.inner_size->height : 600) * k));
    if (c.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(win), std::max(1, width), std::max(1, height));
    } else {
        gtk_widget_set_size_request(win, std::max(1, width), std::max(1, height));
    }
    gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
    if (c.min_inner_size) {
        // Told to the window manager (WM_NORMAL_HINTS), which keeps the user's resizing above it.
        w->hints.min_width = std::max(1, int(std::lround(c.min_inner_size->width * k)));
        w->hints.min_height = std::max(1, int(std::lround(c.min_inner_size->height * k)));
        w->hint_mask = GDK_HINT_MIN_SIZE;
    }
    // A place given here is settled already (the user's saved place, or one worked out inside the
    // work area), and the window manager is told so: openbox, for one, pushes a window that only
    // placed itself below a top panel, even where that sends its bottom below the screen.
    if (c.position) w->hint_mask = GdkWindowHints(w->hint_mask | GDK_HINT_USER_POS);
    if (w->hint_mask) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &w->hints, w->hint_mask);
    if (c.background && !c.transparent) paint_window_background(win, *c.background);
    if (c.position)
        gtk_window_move(GTK_WINDOW(win), int(std::lround(c.position->x * k)), int(std::lround(c.position->y * k)));
    // Asked for before the window is shown, the states go with its first appearance, and the window
    // manager keeps the size and place above as the ones to go back to.
    if (c.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (c.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));

    w->content = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
    };
    add_script(gtk_bridge::bridge_script(c.label));
    for (const auto& s : plugin_scripts) add_script(s);
    for (const auto& s : c.init_scripts) add_script(s);
    webkit_user_content_manager_register_script_message_handler(w->content, "mivo");
    g_signal_connect(w->content, "script-message-received::mivo", G_CALLBACK(on_script_message), w.get());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Small, mostly still pages: drawn without GL compositing, which saves each page's web process
    // some 70 MB of graphics memory when the GL is a software one.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("MIVO_DEVTOOLS") != nullptr);
    // The pages present the Windows surface, which is the one this program defines.
    webkit_settings_set_user_agent(
        settings, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Mivo Safari/605.1.15");
    if (c.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    } else if (c.background) {
        // The view's own colour, under pages that paint no background of their own.
        GdkRGBA colour = to_gdk(*c.background);
        webkit_web_view_set_background_color(w->view, &colour);
    }
    g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    for (const char* signal : {"realize", "unrealize", "map", "unmap"})
        g_signal_connect_after(win, signal, G_CALLBACK(on_place_changed), w.get());
    g_signal_connect_after(win, "size-allocate", G_CALLBACK(on_allocated), w.get());
    g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale_changed), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroyed_from_outside), w.get());
    w->window = win;
    gtk_widget_show(GTK_WIDGET(w->view));
    std::string uri = std::string(kGtkOrigin) + gtk_bridge::page_path(c.page) + "?window=" + c.label;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (c.visible) gtk_widget_show(win);
    note_place(*w);
    order.push_back(c.label);
    windows.emplace(c.label, std::move(w));
    publish_labels();
    return {};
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
