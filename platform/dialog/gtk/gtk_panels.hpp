// The panels as GtkFileChooserNative (the desktop's own portal panel where there is one), shown on
// the GTK thread.
#pragma once
#include "platform/dialog/dialog.hpp"

namespace mivo::dialog {

class GtkPanels final : public Panels {
public:
    void open_one(std::optional<FileFilter> filter, Chosen done) override;
    void save_one(std::string proposed_name, Chosen done) override;
};

}  // namespace mivo::dialog
