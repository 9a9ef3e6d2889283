/*
 * Writes and reads one fixed WAV layout: a 16-byte format chunk followed directly by the data
 * chunk, with samples from byte 44 on. An image from pcm16_wav passes read_wav_format as long as
 * channels and rate are not zero. Numbers are split and joined byte by byte, so the machine's own
 * byte order does not matter.
 */
#include "platform/sound/cue_player.hpp"

#include <algorithm>
#include <cstring>

namespace mivo::sound {
namespace {

// The bytes 44 AC 00 00 (hexadecimal) give 44100. The top byte is widened first, since shifting
// 0x80 or more by 24 does not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

bool read_wav_format(std::span<const std::uint8_t> wav, WavFormat& out) {
    // This makes the fixed offsets below readable and keeps the later size() - 44 from wrapping.
    // On false, out may already be partly filled.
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

std::vector<std::uint8_t> pcm16_wav(std::uint16_t channels, std::uint32_t rate, std::span<const std::uint8_t> samples) {
    // The RIFF size counts the 36 header bytes after its own field plus the samples, so 1000
    // sample bytes give 1036. The cap keeps that sum within 32 bits.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(samples.size(), 0xFFFFFFFFu - 36));
    // Bytes per frame: two channels give 4, and at 48000 frames a second 192000 bytes a second.
    const std::uint32_t block = std::uint32_t{channels} * 2;
    std::vector<std::uint8_t> out;
    out.reserve(44 + std::size_t{size});
    put_tag(out, "RIFF");
    put32(out, 36 + size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * block);
    put16(out, static_cast<std::uint16_t>(block));
    put16(out, 16);
    put_tag(out, "data");
    put32(out, size);
    out.insert(out.end(), samples.begin(), samples.begin() + size);
    return out;
}

}  // namespace mivo::sound
