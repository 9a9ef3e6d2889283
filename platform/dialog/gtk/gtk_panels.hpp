// The panels as GtkFileChooserNative (the desktop's own portal panel where there is one), shown on
// the GTK thread.
#pragma once
#include <string>

#include "platform/dialog/dialog.hpp"

namespace mivo::dialog {

class GtkPanels final : public Panels {
public:
    // `title`: every panel's title (empty: the application's name, as GTK gives it).
    explicit GtkPanels(std::string title = {}) : title_(std::move(title)) {}
    void open_one(std::optional<FileFilter> filter, Chosen done) override;
    void save_one(std::string proposed_name, Chosen done) override;

private:
    std::string title_;
};

}  // namespace mivo::dialog
