// The panels as GtkFileChooserNative (the desktop's own portal panel where there is one), shown on
// the GTK thread.
#pragma once
#include <optional>
#include <string>

#include "platform/dialog/dialog.hpp"

namespace mivo::dialog {

// A panel asked for with an empty title is titled as GTK titles it (the application's name).
class GtkPanels final : public Panels {
public:
    void open_one(std::string title, std::optional<FileFilter> filter, Chosen done) override;
    void save_one(std::string title, std::string proposed_name, Chosen done) override;
};

}  // namespace mivo::dialog
