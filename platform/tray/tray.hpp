// The tray: icons in the desktop's notification area, each found by its identifier, with a menu of
// items and separators. A chosen item reaches the menu handler with the item's identifier; clicks on
// the icon reach the icon handler. Handlers run on the shell's event-loop thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.hpp"

namespace mivo::tray {

struct MenuEntry {
    std::string id;    // empty for a separator
    std::string text;
    bool separator = false;
    bool enabled = true;  // a disabled item is shown greyed and cannot be chosen

    static MenuEntry item(std::string id, std::string text, bool enabled = true) {
        return {std::move(id), std::move(text), false, enabled};
    }
    static MenuEntry line() { return {{}, {}, true, true}; }
    bool operator==(const MenuEntry&) const = default;
};

struct IconImage {
    std::vector<std::uint8_t> rgba;  // rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class IconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct IconEvent {
    IconEventKind kind = IconEventKind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
};

using MenuHandler = std::function<void(std::string_view id)>;
using IconHandler = std::function<void(const IconEvent&)>;

class Tray {
public:
    virtual ~Tray() = default;
    virtual Status build(std::string id, IconImage icon, std::vector<MenuEntry> menu, MenuHandler on_menu,
                         IconHandler on_icon) = 0;
    virtual bool has(std::string_view id) const = 0;
    // Replaces the icon's whole menu.
    virtual Status set_menu(std::string_view id, std::vector<MenuEntry> menu) = 0;
    // Enables or disables one item of the icon's menu, in place.
    virtual Status set_enabled(std::string_view id, std::string_view item, bool enabled) = 0;
    // Whether something on the desktop shows the icons now (a tray host); without one, nothing of
    // the tray can be seen or clicked.
    virtual bool host_present() const { return true; }
};

}  // namespace mivo::tray
