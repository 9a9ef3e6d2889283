#include "platform/sound/cue_player.hpp"

#include <cstring>

namespace mivo::sound {
namespace {

std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

bool read_wav_format(std::span<const std::uint8_t> wav, WavFormat& out) {
    if (wav.size() < 44) return false;
    const std::uint8_t* p = wav.data();
    if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0 || std::memcmp(p + 12, "fmt ", 4) != 0 ||
        std::memcmp(p + 36, "data", 4) != 0)
        return false;
    if (le32(p + 16) != 16 || le16(p + 20) != 1) return false;
    out.channels = le16(p + 22);
    out.rate = le32(p + 24);
    out.bits = le16(p + 34);
    std::uint32_t size = le32(p + 40);
    if (out.channels == 0 || out.rate == 0 || out.bits != 16 || size > wav.size() - 44) return false;
    out.data = wav.subspan(44, size);
    return true;
}

}  // namespace mivo::sound
