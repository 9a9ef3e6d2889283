// The open panel as GtkPanels shows it, on an X server of our own: a person who types a path into
// it starts with "/" (or "~"), which opens the panel's location entry; GTK must not complain on
// standard error while the keys go there. Skipped where Xvfb is missing.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog/gtk/gtk_panels.hpp"
#include "tests/support/x_session.hpp"

namespace mivo::dialog {
namespace {

using namespace std::chrono_literals;

// GTK's critical messages, as they would reach standard error.
void keep_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    static_cast<std::vector<std::string>*>(data)->push_back(message ? message : "");
}

template <typename Done>
bool run_until(Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

GtkWidget* shown_panel() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// A key pressed and let go before the panel draws its next frame, as a quick keystroke arrives.
void keystroke(GtkWidget* window, guint keyval, const char* text) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.string = g_strdup(text);
    e->key.length = static_cast<gint>(std::strlen(text));
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        if (keys[0].level > 0) e->key.state = GDK_SHIFT_MASK;
    }
    g_free(keys);
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    e->key.type = GDK_KEY_RELEASE;
    gtk_main_do_event(e);
    gdk_event_free(e);
}

class GtkPanelsOnADisplay : public ::testing::Test {
protected:
    void SetUp() override {
        x_.emplace();
        if (x_->display.empty()) GTEST_SKIP() << "no X server could be started (Xvfb is missing)";
        setenv("DISPLAY", x_->display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        // The panel lists the recent files of the data folder: an empty one of our own.
        data_ = std::filesystem::temp_directory_path() / ("mivo-panels-" + std::to_string(getpid()));
        std::filesystem::create_directories(data_);
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
        // The panel's settings (its size, its columns) stay in memory, not in the person's own, and
        // files are read directly: no session bus is needed.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GIO_USE_VFS", "local", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override {
        std::error_code ec;
        if (!data_.empty()) std::filesystem::remove_all(data_, ec);
        x_.reset();
    }

private:
    std::optional<test_support::XServer> x_;
    std::filesystem::path data_;
};

TEST_F(GtkPanelsOnADisplay, TypingAPathIntoTheOpenPanelKeepsGtkQuiet) {
    std::vector<std::string> criticals;
    g_log_set_handler("Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      keep_message, &criticals);
    GtkPanels panels;
    const struct {
        guint keyval;
        const char* text;
    } starts[] = {{GDK_KEY_slash, "/"}, {GDK_KEY_asciitilde, "~"}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.text);
        bool answered = false;
        std::optional<std::string> chosen;
        panels.open_one("Import a sound file", FileFilter{"Audio, video", {"m4a", "mp4"}}, [&](std::optional<std::string> path) {
            chosen = std::move(path);
            answered = true;
        });
        GtkWidget* panel = nullptr;
        ASSERT_TRUE(run_until([&] { return (panel = shown_panel()) != nullptr; })) << "no open panel was shown";

        keystroke(panel, start.keyval, start.text);
        // The keystroke opened the location entry and went into it.
        GtkWidget* focus = nullptr;
        EXPECT_TRUE(run_until([&] {
            focus = gtk_window_get_focus(GTK_WINDOW(panel));
            return GTK_IS_ENTRY(focus) && std::string(gtk_entry_get_text(GTK_ENTRY(focus))) == start.text;
        })) << "the location entry does not hold " << start.text;

        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(run_until([&] { return answered; })) << "the open panel did not close";
        EXPECT_FALSE(chosen.has_value());
    }
    std::string said;
    for (const auto& m : criticals) said += "Gtk-CRITICAL: " + m + "\n";
    EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace mivo::dialog
