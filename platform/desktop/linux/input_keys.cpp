/*
 * Sends a paste's key events and answers whether a modifier is held, both through the shared input
 * layer, with no key state of its own. Each Key becomes a virtual key code, and the strokes go
 * down in one call, in the order given.
 */
#include "platform/desktop/linux/input_keys.hpp"

#include <array>

namespace mivo::desktop {
namespace {

// Left and right Win, Alt and Shift, as virtual keys.
constexpr std::array<std::uint32_t, 6> kHeldModifiers{0x5B, 0x5C, 0xA4, 0xA5, 0xA0, 0xA1};

std::uint32_t virtual_key(Key key) {
    switch (key) {
        case Key::control: return 0xA2;
        case Key::v: return 0x56;
        case Key::shift: return 0xA0;
        case Key::insert: return 0x2D;
    }
    return 0;
}

class InputKeySender final : public KeySender {
public:
    explicit InputKeySender(std::shared_ptr<input::InputLayer> layer) : layer_(std::move(layer)) {}

    // Both sides of each modifier are asked for at once. Control is not among them, so a held
    // Control does not count.
    bool modifier_held() override { return layer_->keys_down(kHeldModifiers) != 0; }

    std::size_t send(const std::vector<KeyEvent>& events) override {
        std::vector<input::KeyStroke> strokes;
        strokes.reserve(events.size());
        for (const auto& e : events) strokes.push_back({virtual_key(e.key), e.down});
        return layer_->send_keys(strokes);
    }

private:
    std::shared_ptr<input::InputLayer> layer_;
};

}  // namespace

std::shared_ptr<KeySender> make_input_key_sender(std::shared_ptr<input::InputLayer> layer) {
    return std::make_shared<InputKeySender>(std::move(layer));
}

}  // namespace mivo::desktop
