/*
 * Keeps tray icons in a map keyed by identifier: build adds an entry, set_menu and set_enabled
 * change it, and choose and icon_event play the user by calling the stored handlers. One mutex
 * guards the map, the planned failures and the host flag. Failures set by fail_next are used up by
 * build and set_menu, one per call.
 */
#include "platform/tray/sim/sim_tray.hpp"

namespace mivo::tray {

// The caller must hold lock_, as this changes failing_ without taking it. After fail_next(2, text)
// two calls fail and the third succeeds.
Status SimTray::take_failure() {
    if (failing_ <= 0) return {};
    --failing_;
    return fail(failure_);
}

Status SimTray::build(std::string id, IconImage icon, std::vector<MenuEntry> menu, MenuHandler on_menu,
                      IconHandler on_icon) {
    std::lock_guard lk(lock_);
    // Checked before the identifier, so a planned failure is used up even when the icon exists
    // already, and the map stays as it was.
    if (auto st = take_failure(); !st) return st;
    if (icons_.contains(id)) return fail("a tray icon with the identifier " + id + " exists already");
    icons_[id] = Entry{std::move(icon), std::move(menu), std::move(on_menu), std::move(on_icon)};
    return {};
}

bool SimTray::has(std::string_view id) const {
    std::lock_guard lk(lock_);
    return icons_.find(id) != icons_.end();
}

Status SimTray::set_menu(std::string_view id, std::vector<MenuEntry> menu) {
    std::lock_guard lk(lock_);
    if (auto st = take_failure(); !st) return st;
    auto it = icons_.find(id);
    if (it == icons_.end()) return fail("no tray icon has the identifier " + std::string(id));
    it->second.menu = std::move(menu);
    return {};
}

Status SimTray::set_enabled(std::string_view id, std::string_view item, bool enabled) {
    std::lock_guard lk(lock_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return fail("no tray icon has the identifier " + std::string(id));
    for (auto& e : it->second.menu)
        if (!e.separator && e.id == item) {
            e.enabled = enabled;
            return {};
        }
    return fail("the tray menu has no item " + std::string(item));
}

std::optional<std::vector<MenuEntry>> SimTray::menu(std::string_view id) const {
    std::lock_guard lk(lock_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second.menu;
}

std::optional<IconImage> SimTray::icon(std::string_view id) const {
    std::lock_guard lk(lock_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second.icon;
}

void SimTray::choose(std::string_view id, std::string_view item) const {
    MenuHandler h;
    {
        std::lock_guard lk(lock_);
        auto it = icons_.find(id);
        if (it == icons_.end()) return;
        for (const auto& e : it->second.menu)
            if (!e.separator && e.id == item && !e.enabled) return;
        // The handler is copied and called after the lock is released: the mutex is not recursive,
        // so a handler that calls set_menu would otherwise lock it twice on one thread.
        h = it->second.on_menu;
    }
    if (h) h(item);
}

void SimTray::icon_event(std::string_view id, const IconEvent& event) const {
    IconHandler h;
    {
        std::lock_guard lk(lock_);
        auto it = icons_.find(id);
        if (it == icons_.end()) return;
        h = it->second.on_icon;
    }
    // Calling an empty std::function throws, so an icon without a handler ignores the event.
    if (h) h(event);
}

void SimTray::fail_next(int n, std::string text) {
    std::lock_guard lk(lock_);
    failing_ = n;
    failure_ = std::move(text);
}

void SimTray::set_host_present(bool present) {
    std::lock_guard lk(lock_);
    host_ = present;
}

bool SimTray::host_present() const {
    std::lock_guard lk(lock_);
    return host_;
}

}  // namespace mivo::tray
