// The tray over Ayatana AppIndicator (StatusNotifierItem on the session bus). Without a tray host on
// the bus the icon and its menu are still kept (they appear if a host comes) and the program says so
// once. Runs on the GTK thread; calls from other threads are carried there and waited for.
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
    // picture given to build is then not used). `title` is the item's title that hosts show
    // (empty: the application's name).
    explicit IndicatorTray(std::filesystem::path icon_folder, std::string title = {}, std::string icon_name = {});
    ~IndicatorTray() override;
    Status build(std::string id, IconImage icon, std::vector<MenuEntry> menu, MenuHandler on_menu,
                 IconHandler on_icon) override;
    bool has(std::string_view id) const override;
    Status set_menu(std::string_view id, std::vector<MenuEntry> menu) override;
    Status set_enabled(std::string_view id, std::string_view item, bool enabled) override;

    // The menu as GTK holds it now (labels and whether each item can be chosen; separators as empty
    // entries with separator set), for tests.
    std::optional<std::vector<MenuEntry>> shown_menu(std::string_view id) const;
    // Whether a StatusNotifier host answers on the session bus.
    static bool host_answers();
    bool host_present() const override { return host_answers(); }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mivo::tray
