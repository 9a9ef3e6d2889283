// The GTK backend's windows built: the toplevel with its settings and first place, the web view
// with the page's scripts and the bridge's message handler, and the window's signals.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/gtk/display_scale.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/gtk_backend_impl.hpp"
#include "platform/shell/gtk/page_bridge.hpp"
#include "platform/shell/gtk/webkit_calls.hpp"
#include "platform/shell/page_origin.hpp"

namespace mivo::shell {

using gtk_parts::to_phys;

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

// The toplevel window of `c`, its settings and its first place and size, in GDK's units (k of them
// to a logical pixel).
GtkWidget* new_toplevel(const WindowConfig& c, double k, GtkWin& w) {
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
        w.hints.min_width = std::max(1, int(std::lround(c.min_inner_size->width * k)));
        w.hints.min_height = std::max(1, int(std::lround(c.min_inner_size->height * k)));
        w.hint_mask = GDK_HINT_MIN_SIZE;
    }
    // A place given here is settled already (the user's saved place, or one worked out inside the
    // work area), and the window manager is told so: openbox, for one, pushes a window that only
    // placed itself below a top panel, even where that sends its bottom below the screen.
    if (c.position) w.hint_mask = GdkWindowHints(w.hint_mask | GDK_HINT_USER_POS);
    if (w.hint_mask) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &w.hints, w.hint_mask);
    if (c.background && !c.transparent) paint_window_background(win, *c.background);
    if (c.position)
        gtk_window_move(GTK_WINDOW(win), int(std::lround(c.position->x * k)), int(std::lround(c.position->y * k)));
    // Asked for before the window is shown, the states go with its first appearance, and the window
    // manager keeps the size and place above as the ones to go back to.
    if (c.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (c.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    return win;
}

// The page's scripts, the bridge's first, and the handler of the messages the page posts.
void fill_content(GtkWin& w, const WindowConfig& c, const std::vector<std::string>& plugin_scripts) {
    w.content = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w.content, s);
        webkit_user_script_unref(s);
    };
    add_script(gtk_bridge::bridge_script(c.label));
    for (const auto& s : plugin_scripts) add_script(s);
    for (const auto& s : c.init_scripts) add_script(s);
    webkit_user_content_manager_register_script_message_handler(w.content, "mivo");
    g_signal_connect(w.content, "script-message-received::mivo", G_CALLBACK(on_script_message), &w);
}

// The web view over the window's content, its settings, colour and the requests it asks about.
void new_web_view(GtkWin& w, const WindowConfig& c, WebKitWebContext* context) {
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          w.content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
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
        webkit_web_view_set_background_color(w.view, &clear);
    } else if (c.background) {
        // The view's own colour, under pages that paint no background of their own.
        GdkRGBA colour = to_gdk(*c.background);
        webkit_web_view_set_background_color(w.view, &colour);
    }
    g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
}

// What the window tells: a close asked for, its place, size and focus, and its end from outside.
void connect_window(GtkWidget* win, GtkWin& w) {
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), &w);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), &w);
    for (const char* signal : {"realize", "unrealize", "map", "unmap"})
        g_signal_connect_after(win, signal, G_CALLBACK(on_place_changed), &w);
    g_signal_connect_after(win, "size-allocate", G_CALLBACK(on_allocated), &w);
    g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale_changed), &w);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroyed_from_outside), &w);
}

}  // namespace

Status GtkBackend::Impl::build(const WindowConfig& c) {
    if (find(c.label)) return fail("a window labelled " + c.label + " exists already");
    auto w = std::make_unique<GtkWin>();
    w->label = c.label;
    w->config = c;
    w->impl = this;
    // The configuration is in logical pixels; GDK places and sizes in its own units.
    GtkWidget* win = new_toplevel(c, DisplayScale{1, resolution()}.gdk_per_logical(), *w);
    fill_content(*w, c, plugin_scripts);
    new_web_view(*w, c, context);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    connect_window(win, *w);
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

}  // namespace mivo::shell
