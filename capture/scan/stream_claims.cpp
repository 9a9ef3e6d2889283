#include "capture/scan/stream_claims.hpp"

#include <cstring>

namespace mivo::capture {

namespace {

constexpr char kHeadMagic[] = "OpusHead";
constexpr char kTagsMagic[] = "OpusTags";
constexpr std::size_t kHeadSize = 19;  // magic, version, channels, pre-skip, rate, gain, mapping family

bool starts_with(std::span<const std::uint8_t> packet, const char* magic) {
    const std::size_t n = std::strlen(magic);
    return packet.size() >= n && std::memcmp(packet.data(), magic, n) == 0;
}

}  // namespace

std::string opus_head_fault(std::span<const std::uint8_t> packet) {
    if (!starts_with(packet, kHeadMagic)) return "not an Ogg/Opus file";
    if (packet.size() < kHeadSize)
        return "the OpusHead holds " + std::to_string(packet.size()) + " bytes, fewer than the " +
               std::to_string(kHeadSize) + " it must have";
    const unsigned version = packet[8];
    // The high four bits name the major version: a reader of version 1 reads 0 to 15, and no further.
    if (version >> 4 != 0) return "the OpusHead has the unknown version " + std::to_string(version);
    const unsigned channels = packet[9];
    const unsigned family = packet[18];
    if (channels == 0) return "the OpusHead gives 0 channels";
    // Family 0 is one Opus stream of one or two channels, as every piece is written; other families
    // lay several streams into one packet, which a stereo decoder would read as noise.
    if (family != 0)
        return "the OpusHead names channel mapping family " + std::to_string(family) +
               ", of which the scan reads only family 0";
    if (channels > 2)
        return "the OpusHead gives " + std::to_string(channels) +
               " channels for channel mapping family 0, which holds 1 or 2";
    return {};
}

bool is_opus_tags(std::span<const std::uint8_t> packet) { return starts_with(packet, kTagsMagic); }

std::string claim_seconds_text(std::uint64_t samples) {
    const std::uint64_t ms = (samples + 24) / 48;
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac;
}

namespace {
std::string page_text(std::uint64_t page_at) { return "the Ogg page at byte " + std::to_string(page_at); }
}  // namespace

std::string GranuleClaims::page_begun(std::uint64_t page_at, std::int64_t granule) const {
    if (granule < 0) return page_text(page_at) + " ends a packet but gives no position";
    const auto at = static_cast<std::uint64_t>(granule);
    if (at < before_)
        return page_text(page_at) + " goes back to " + claim_seconds_text(at) + " s, after " + claim_seconds_text(before_) +
               " s on the page before it";
    return {};
}

std::string GranuleClaims::page_ended(std::uint64_t page_at, std::int64_t granule, bool ends_stream,
                                      std::uint64_t frames) {
    if (auto fault = page_begun(page_at, granule); !fault.empty()) return fault;
    const auto at = static_cast<std::uint64_t>(granule);
    // The last page may end the stream inside its own audio (end trimming); any other page ends where
    // its packets do.
    const bool trimmed = ends_stream && at < frames;
    if (at != frames && !trimmed)
        return page_text(page_at) + " claims " + claim_seconds_text(at) + " s, but the packets up to it hold " +
               claim_seconds_text(frames) + " s";
    before_ = at;
    return {};
}

}  // namespace mivo::capture
