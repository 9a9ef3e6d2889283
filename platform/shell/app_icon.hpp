// The program's logo in the desktop's icon theme: one scalable picture,
// $XDG_DATA_HOME/icons/hicolor/scalable/apps/<name>.svg (default ~/.local/share/...), written at every
// start when it differs, so that the tray, the windows and the desktop entry find it by its name at
// every size.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo::shell {

// The name the logo has in the icon theme (the desktop entry's Icon= and the windows' icon name).
inline constexpr std::string_view kAppIconName = "app.mivo.desktop";

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; none without a home.
std::optional<std::filesystem::path> user_data_home();
// Where the logo goes under a data home.
std::filesystem::path app_icon_file(const std::filesystem::path& data_home, std::string_view name);
// Writes the logo (whole and atomically) when the file does not hold it already.
Status install_app_icon(const std::filesystem::path& data_home, std::string_view name, std::string_view svg);

}  // namespace mivo::shell
