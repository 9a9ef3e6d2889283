// The simulated tray: icons and menus in memory; a test chooses items and plays icon events.
#pragma once
#include <map>
#include <mutex>
#include <optional>

#include "platform/tray/tray.hpp"

namespace mivo::tray {

class SimTray final : public Tray {
public:
    Status build(std::string id, IconImage icon, std::vector<MenuEntry> menu, MenuHandler on_menu,
                 IconHandler on_icon) override;
    bool has(std::string_view id) const override;
    Status set_menu(std::string_view id, std::vector<MenuEntry> menu) override;
    Status set_enabled(std::string_view id, std::string_view item, bool enabled) override;

    // ---- the test's side ----
    std::optional<std::vector<MenuEntry>> menu(std::string_view id) const;
    std::optional<IconImage> icon(std::string_view id) const;
    // The user picks a menu item or acts on the icon (the handler runs on the calling thread); a
    // disabled item cannot be picked.
    void choose(std::string_view id, std::string_view item) const;
    void icon_event(std::string_view id, const IconEvent& event) const;
    // The next n builds or menu changes fail with `text`.
    void fail_next(int n, std::string text);
    // Whether a tray host shows the icons (at first one does).
    void set_host_present(bool present);
    bool host_present() const override;

private:
    struct Entry {
        IconImage icon;
        std::vector<MenuEntry> menu;
        MenuHandler on_menu;
        IconHandler on_icon;
    };
    Status take_failure();
    mutable std::mutex lock_;
    std::map<std::string, Entry, std::less<>> icons_;
    int failing_ = 0;
    bool host_ = true;
    std::string failure_;
};

}  // namespace mivo::tray
