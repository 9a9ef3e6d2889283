// One GTK window holding one WebKitGTK web view with a small page that posts one script message,
// with the settings the program's shell uses (GL kept out of the native process the same way, unless
// MIVO_FLOOR_GL is set); prints "[floor] window main: the page spoke" when it arrives.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fprintf(stderr, "[floor] window main: the page spoke\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool keep_gl_out = !std::getenv("MIVO_FLOOR_GL");
    if (keep_gl_out) {
        setenv("GDK_GL", "disable", 0);
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0);
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    if (keep_gl_out) {
        unsetenv("GDK_GL");
        unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "mivo");
    g_signal_connect(content, "script-message-received::mivo", G_CALLBACK(on_message), nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(
        view, "<!doctype html><title>floor</title><h1>floor</h1>"
              "<script>window.webkit.messageHandlers.mivo.postMessage('hello')</script>",
        "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
