#include "platform/dialog/gtk/gtk_panels.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "platform/dialog/gtk/extension_pattern.hpp"

namespace mivo::dialog {
namespace {

struct Request {
    std::string title;
    bool save = false;
    std::optional<FileFilter> filter;
    std::string proposed_name;
    Chosen done;
    GtkPanels::WindowOf window_of;
    std::string window;  // the window the panel belongs to
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Request> req(static_cast<Request*>(data));
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = std::string(p);
            g_free(p);
        }
    }
    g_object_unref(dialog);
    req->done(std::move(path));
}

// GTK's own panel moves the keyboard focus to its location entry while that entry is not realized
// yet: typing "/" or "~" in the file list opens the entry and focuses it, and the key's release,
// when it comes before the next frame (a quick keystroke), is handed to the unrealized entry, which
// GTK refuses with a Gtk-CRITICAL on standard error. The panels realize a widget as it takes the
// focus, so every key after that reaches a realized one.
gboolean realize_new_focus(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    if (n < 2) return TRUE;
    auto* window = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    auto* focus = static_cast<GtkWidget*>(g_value_get_object(&values[1]));
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && focus && gtk_widget_get_realized(window) &&
        gtk_widget_get_visible(focus) && !gtk_widget_get_realized(focus))
        gtk_widget_realize(focus);
    return TRUE;  // stays for every later panel
}

void watch_panel_focus() {
    static bool watching = false;  // the GTK thread's only
    if (watching) return;
    watching = true;
    gpointer window_class = g_type_class_ref(GTK_TYPE_WINDOW);  // its signals exist once its class does
    g_signal_add_emission_hook(g_signal_lookup("set-focus", GTK_TYPE_WINDOW), 0, realize_new_focus, nullptr,
                               nullptr);
    g_type_class_unref(window_class);
}

// The toplevel window a new panel brought that was not among `before`: GTK's own panel, which a
// GtkFileChooserNative makes as it is made (and shows where no portal shows one).
GtkWindow* new_panel_window(GList* before) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && !g_list_find(before, l->data)) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
}

// What the window manager draws around `window` (GDK units), once it shows it; none before.
GtkBorder frame_of(GtkWindow* window) {
    GtkBorder b{};
    GdkWindow* w = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!w || !gtk_widget_get_mapped(GTK_WIDGET(window))) return b;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(w, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(w, &x, &y);
    const int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
    b.left = gint16(std::max(0, x - frame.x));
    b.top = gint16(std::max(0, y - frame.y));
    b.right = gint16(std::max(0, frame.x + frame.width - x - width));
    b.bottom = gint16(std::max(0, frame.y + frame.height - y - height));
    return b;
}

// The work area (GDK units) of the screen the panel is for: the parent's, else the pointer's.
GdkRectangle work_area_for(GtkWindow* parent) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* w = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr)
        monitor = gdk_display_get_monitor_at_window(display, w);
    if (!monitor) {
        int x = 0, y = 0;
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The list of places at the panel's side, found among the panel's widgets.
void find_places(GtkWidget* widget, gpointer found) {
    if (*static_cast<GtkWidget**>(found)) return;
    if (GTK_IS_PLACES_SIDEBAR(widget)) {
        *static_cast<GtkWidget**>(found) = widget;
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), find_places, found);
    }
}

// GTK's own panel never grows beyond the work area with the frame the parent has (the window
// manager draws the same around both): GTK sizes it from the font, at twice the size at a scale of 2.
// Nor is it ever taller than the work area for its list of places, which GTK asks to be at least
// 280 units tall: below a panel at a scale of 2 on a 1280 x 800 screen, that makes the save panel 6
// units taller than the work area leaves. The list scrolls instead (it always could).
void keep_inside_work_area(GtkWindow* panel, GtkWindow* parent) {
    const GdkRectangle area = work_area_for(parent);
    if (area.width <= 0 || area.height <= 0) return;
    const GtkBorder frame = frame_of(parent);
    GdkGeometry hints{};
    hints.max_width = std::max(1, area.width - frame.left - frame.right);
    hints.max_height = std::max(1, area.height - frame.top - frame.bottom);
    int least = 0;
    gtk_widget_get_preferred_height(GTK_WIDGET(panel), &least, nullptr);
    GtkWidget* places = nullptr;
    if (least > hints.max_height) find_places(GTK_WIDGET(panel), &places);
    if (places) {
        int width = -1;
        gtk_widget_get_size_request(places, &width, nullptr);
        gtk_widget_set_size_request(places, width, -1);
    }
    gtk_window_set_geometry_hints(panel, nullptr, &hints, GDK_HINT_MAX_SIZE);
}

gboolean show(gpointer data) {
    auto* req = static_cast<Request*>(data);
    watch_panel_focus();
    GtkWindow* parent = req->window_of && !req->window.empty() ? req->window_of(req->window) : nullptr;
    GList* before = gtk_window_list_toplevels();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        req->title.empty() ? nullptr : req->title.c_str(), parent, req->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkWindow* own = new_panel_window(before);
    g_list_free(before);
    if (own) keep_inside_work_area(own, parent);
    // Kept above too, as the program's windows that float over others (the dictation pill at the
    // work area's foot) are: the panel lies over them, never under. Where it fills the work area (at
    // a scale of 2 on a small screen), the pill would otherwise lie over its Cancel and Open.
    if (own) gtk_window_set_keep_above(own, TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (req->save) {
        gtk_file_chooser_set_current_name(chooser, req->proposed_name.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    if (req->filter) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, req->filter->name.c_str());
        for (const auto& ext : req->filter->extensions) gtk_file_filter_add_pattern(f, extension_glob(ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

void post(Request* req) { g_main_context_invoke(nullptr, show, req); }

}  // namespace

GtkPanels::GtkPanels(WindowOf window_of, std::string window) : window_of_(std::move(window_of)), window_(std::move(window)) {}

void GtkPanels::open_one(std::string title, std::optional<FileFilter> filter, Chosen done) {
    post(new Request{std::move(title), false, std::move(filter), {}, std::move(done), window_of_, window_});
}

void GtkPanels::save_one(std::string title, std::string proposed_name, Chosen done) {
    post(new Request{std::move(title), true, std::nullopt, std::move(proposed_name), std::move(done), window_of_, window_});
}

std::unique_ptr<Panels> GtkPanels::of_window(std::string window) {
    if (!window_of_) return nullptr;
    return std::make_unique<GtkPanels>(window_of_, std::move(window));
}

}  // namespace mivo::dialog
