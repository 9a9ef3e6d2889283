#include "platform/dialog/gtk/gtk_panels.hpp"

#include <gtk/gtk.h>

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

gboolean show(gpointer data) {
    auto* req = static_cast<Request*>(data);
    watch_panel_focus();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        req->title.empty() ? nullptr : req->title.c_str(), nullptr, req->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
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

void GtkPanels::open_one(std::string title, std::optional<FileFilter> filter, Chosen done) {
    post(new Request{std::move(title), false, std::move(filter), {}, std::move(done)});
}

void GtkPanels::save_one(std::string title, std::string proposed_name, Chosen done) {
    post(new Request{std::move(title), true, std::nullopt, std::move(proposed_name), std::move(done)});
}

}  // namespace mivo::dialog
