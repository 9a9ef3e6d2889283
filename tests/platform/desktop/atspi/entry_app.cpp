// A small GTK 3 window for the desktop tests: a label, a text entry with the given text and the caret
// at the given character, a password entry and a spin button. The entry has the focus. Prints the
// window's X id on its first line once the window is shown; from then on prints the entry's text
// on a line of its own ("text: ...") whenever it changes; runs until it is killed.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_changed(GtkEditable* editable, gpointer) {
    std::printf("text: %s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

gboolean announce(gpointer window) {
    std::printf("%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)))));
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* text = argc > 1 ? argv[1] : "";
    const int caret = argc > 2 ? std::atoi(argv[2]) : -1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Mivo entry test");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Notes for Zadar"), FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    GtkWidget* secret = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
    gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_spin_button_new_with_range(0, 10, 1), FALSE, FALSE, 0);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_editable_set_position(GTK_EDITABLE(entry), caret);
    g_timeout_add(200, announce, window);
    gtk_main();
    return 0;
}
