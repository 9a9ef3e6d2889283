/*
 * Turns the service's answer about held stretches into figures for the next upload. read_held
 * parses the body and held_stream picks one stream's entry from it; the other functions work on
 * plain values and keep no state.
 */
#include "core/records/stretches.hpp"

#include <algorithm>

namespace mivo::records {

namespace {
constexpr std::uint64_t kLiveChunkMost = 1u << 20;
constexpr std::uint64_t kJoinChunkDefault = 8u << 20;
constexpr std::uint64_t kMp4HeadBytes = 262144;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

Result<Held> read_held(std::string_view body) {
    auto held = json::read_text<Held>(body);
    if (!held) return fail("upload failed: the answer about stretches was not readable: " + held.error());
    return held;
}

const HeldStream* held_stream(const Held& held, std::uint32_t stream) {
    // The result points into `held`, so it is valid only while that vector lives unchanged.
    for (const auto& s : held.held)
        if (s.stream == stream) return &s;
    return nullptr;
}

// A limit of 0 or 4 MiB gives 1 MiB; 300000 stays 300000.
std::uint64_t live_chunk_limit(std::uint64_t max) { return max == 0 ? kLiveChunkMost : std::min(max, kLiveChunkMost); }

std::uint64_t join_chunk_limit(std::uint64_t max) { return max == 0 ? kJoinChunkDefault : max; }

bool is_mp4_audio(const std::optional<std::string>& mime) {
    std::string_view m = mime ? std::string_view(*mime) : std::string_view("audio/mp4");
    m = m.substr(0, m.find(';'));
    while (!m.empty() && blank(m.front())) m.remove_prefix(1);
    while (!m.empty() && blank(m.back())) m.remove_suffix(1);
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // Only the left side is lowered, so the right side must be given in lower case.
                   return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
               });
    };
    return same(m, "audio/mp4") || same(m, "audio/x-m4a");
}

std::size_t leading_chunks_to_resend(const std::vector<std::uint64_t>& chunks) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Adds without wrapping, by comparing with the room left below the threshold. For sizes
        // 200000 and 100000 the room is 62144, so the sum stops at 262144 and the result is 2.
        sum = chunks[i] > kMp4HeadBytes - std::min(sum, kMp4HeadBytes) ? kMp4HeadBytes : sum + chunks[i];
        if (sum >= kMp4HeadBytes) return i + 1;
    }
    return chunks.size();
}

}  // namespace mivo::records
