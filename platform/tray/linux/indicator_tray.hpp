// The tray over Ayatana AppIndicator (StatusNotifierItem on the session bus). Without a tray host on
// the bus the icon and its menu are still kept (they appear if a host comes) and the program says so
// once the bus has told it, and says too when a host comes later. Runs on the GTK thread; calls from
// other threads are carried there and waited for.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/tray/tray.hpp"

namespace mivo::tray {

class IndicatorTray final : public Tray {
public:
    // `icon_folder` is where the icon's picture is written for the tray host to read; with an
    // `icon_name`, the icon is instead the picture of that name in the desktop's icon theme (the
    // picture given to build is then not used), and `icon_theme_folder` (an icon theme's base
    // folder, such as ~/.local/share/icons) is where a host that does not share the program's data
    // folders finds it. `title` is the item's title that hosts show (empty: the application's name).
    explicit IndicatorTray(std::filesystem::path icon_folder, std::string title = {}, std::string icon_name = {},
                           std::filesystem::path icon_theme_folder = {});
    ~IndicatorTray() override;
    Status build(std::string id, IconImage icon, std::vector<MenuEntry> menu, MenuHandler on_menu,
                 IconHandler on_icon) override;
    bool has(std::string_view id) const override;
    Status set_menu(std::string_view id, std::vector<MenuEntry> menu) override;
    Status set_enabled(std::string_view id, std::string_view item, bool enabled) override;

    // The menu as GTK holds it now (labels and whether each item can be chosen; separators as empty
    // entries with separator set), for tests.
    std::optional<std::vector<MenuEntry>> shown_menu(std::string_view id) const;
    // Whether a StatusNotifier host answers on the session bus (asked now, waiting up to 2 s).
    static bool host_answers();
    // What the tray has heard of the host since its first icon was built: none until the session bus
    // answered, then whether a host owns its name now (changes are followed as the bus announces them).
    std::optional<bool> host_known() const;
    // What the tray has heard; before the bus has answered, asked now.
    bool host_present() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mivo::tray
