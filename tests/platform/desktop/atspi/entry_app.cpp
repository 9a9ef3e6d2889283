// A small GTK 3 window for the desktop tests: a label, a text entry with the given text and the caret
// at the given character, a password entry and a spin button. The entry has the focus. Prints the
// window's X id on its first line once the window is shown; from then on prints the entry's text
// on a line of its own ("text: ...") whenever it changes. Lines on its input edit the entry as a
// user would: "set <text>" replaces the text (the caret goes to its end), "caret <n>" moves the caret
// and answers "caret: <n>". A third argument puts that many more labels ("Label 1", ...) in the box
// after the spin button. Runs until it is killed or its input ends.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void on_changed(GtkEditable* editable, gpointer) {
    std::printf("text: %s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

GtkWidget* the_entry = nullptr;

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & G_IO_IN) {
        gchar* line = nullptr;
        gsize length = 0;
        if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) == G_IO_STATUS_NORMAL && line) {
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text.rfind("set ", 0) == 0) {
                gtk_entry_set_text(GTK_ENTRY(the_entry), text.c_str() + 4);
                gtk_editable_set_position(GTK_EDITABLE(the_entry), -1);
            } else if (text.rfind("caret ", 0) == 0) {
                gtk_editable_set_position(GTK_EDITABLE(the_entry), std::atoi(text.c_str() + 6));
                std::printf("caret: %d\n", gtk_editable_get_position(GTK_EDITABLE(the_entry)));
                std::fflush(stdout);
            }
            return TRUE;
        }
    }
    gtk_main_quit();
    return FALSE;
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
    const int labels = argc > 3 ? std::atoi(argv[3]) : 0;
    for (int i = 1; i <= labels; ++i)
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(("Label " + std::to_string(i)).c_str()), FALSE, FALSE, 0);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_editable_set_position(GTK_EDITABLE(entry), caret);
    the_entry = entry;
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    g_timeout_add(200, announce, window);
    gtk_main();
    return 0;
}
