/*
 * Unpacks a microphone check's packed result into a MicCheck, or builds one from the switch alone
 * while a recording runs.
 */
#include "core/records/permission_answers.hpp"

namespace mivo::records {

std::optional<MicSwitch> mic_switch_from_byte(std::uint8_t byte) {
    switch (byte) {
        case 0: return MicSwitch::Device;
        case 1: return MicSwitch::User;
        case 2: return MicSwitch::DesktopApps;
        case 3: return MicSwitch::ThisApp;
        default: return std::nullopt;
    }
}

// For example, word 0xFF010100 has top byte 255, so no switch is set and listened, opened and
// sound are true; 0x02000000 gives DesktopApps with listened false.
MicCheck mic_check_from(std::uint32_t word, std::uint8_t flags) {
    const auto top = static_cast<std::uint8_t>(word >> 24);
    MicCheck check;
    check.switch_ = mic_switch_from_byte(top);
    check.listened = top == 255;
    check.device = (flags & 1u) != 0;
    check.muted = (word & 1u) != 0;
    check.opened = (word & (1u << 8)) != 0;
    check.sound = (word & (1u << 16)) != 0;
    return check;
}

MicCheck mic_check_while_recording(std::optional<MicSwitch> switch_) {
    MicCheck check;
    check.switch_ = switch_;
    return check;
}

}  // namespace mivo::records
