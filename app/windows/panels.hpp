// The open and save panels of the pages: pick_file (one existing file) and save_text (a text written
// where the user says). A save writes a temporary file beside the chosen one and renames it into
// place, so an interrupted write never leaves half a file under the chosen name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/dialog/dialog.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app::windows {

struct ChosenFile {
    std::filesystem::path path;
    std::string name;
    std::uint64_t bytes = 0;
};

// Shows the open panel and waits on the blocking pool; none when nothing was chosen.
Result<std::optional<ChosenFile>> wait_open_panel(dialog::Panels& panels, std::optional<dialog::FileFilter> filter);
// The last component of a proposed file name ("../x/a.md" and "x\\a.md" give "a.md").
std::string proposed_base_name(std::string_view name);
// Shows the save panel with the proposed name's last component; none when nothing was chosen.
Result<std::optional<std::filesystem::path>> wait_save_panel(dialog::Panels& panels, std::string proposed_name);

// The chosen file's facts, or the failure texts of a vanished file or a folder.
Result<ChosenFile> chosen_file(const std::filesystem::path& path);
// Writes `bytes` at `target` through a temporary file beside it.
Status write_beside_and_rename(const std::filesystem::path& target, std::string_view bytes);

// The answer texts of pick_file ({"path","name","bytes"} or null) and save_text (true or false).
Result<std::string> pick_file(dialog::Panels& panels);
Result<bool> save_text(dialog::Panels& panels, const std::string& name, const std::string& text);

}  // namespace mivo::app::windows
