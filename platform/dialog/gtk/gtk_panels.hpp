// The panels as GtkFileChooserNative (the desktop's own portal panel where there is one), shown on
// the GTK thread: each transient for the window it belongs to, and GTK's own panel (where no portal
// shows one) kept inside the work area of that window's screen, frame and all.
#pragma once
#include <optional>
#include <string>

#include "platform/dialog/dialog.hpp"

typedef struct _GtkWindow GtkWindow;  // as GTK declares it

namespace mivo::dialog {

// A panel asked for with an empty title is titled as GTK titles it (the application's name).
class GtkPanels final : public Panels {
public:
    // The GtkWindow of a window's label, asked on the GTK thread; null when there is none.
    using WindowOf = std::function<GtkWindow*(const std::string& label)>;
    // `window_of` finds the windows that panels belong to (of_window); without it they belong to none.
    explicit GtkPanels(WindowOf window_of = {}, std::string window = {});
    void open_one(std::string title, std::optional<FileFilter> filter, Chosen done) override;
    void save_one(std::string title, std::string proposed_name, Chosen done) override;
    std::unique_ptr<Panels> of_window(std::string window) override;

private:
    WindowOf window_of_;
    std::string window_;
};

}  // namespace mivo::dialog
