// Writing the sound track found by find_sound_track into a new M4A file: a fresh "ftyp", an index
// that keeps the movie header and the one track, and the track's packets copied byte for byte.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "service/import/sound_track.hpp"

namespace mivo::service {

struct SoundTrackCopy {
    std::uint64_t bytes = 0;
    double duration_sec = 0.0;
    // Where in the copy the chunks end that ended apart from the next chunk in the source (their
    // packets lie back to back in the copy, so the copy alone no longer shows it), in rising order;
    // at most kMostEndsApart, `more_ends_apart` set when there were more.
    std::vector<std::uint64_t> ends_apart;
    bool more_ends_apart = false;
};
inline constexpr std::size_t kMostEndsApart = 1 << 16;

// What a child rule answers: keep the child's bytes, put these bytes in its place (empty drops it),
// written (the rule has appended its own bytes to the output it was handed), or fail.
struct KeepChild {};
struct Written {};
using ChildAnswer = std::variant<KeepChild, Bytes, Written, std::string>;
using ChildRule = std::function<ChildAnswer(const BoxSpan& child, ByteView payload, Bytes& out)>;

std::expected<Bytes, std::string> walk_child_boxes(ByteView payload, std::string_view type, const ChildRule& rule);

// The "moov" box of the copy, its chunks back to back in the copy from `first_offset` on.
std::expected<Bytes, std::string> build_movie_box(const SoundTrack& track, std::uint64_t first_offset, bool wide);

// Writes ftyp, moov and the mdat header, then every chunk from the source; errno of the first
// failure (0 when the source ended early).
std::expected<void, int> write_sound_copy(const std::string& temp_path, ByteView ftyp, ByteView moov,
                                          ByteView mdat_header, const std::vector<SoundChunk>& chunks,
                                          const SourceFile& source);

// How the copy's offsets and "mdat" header are written for `total` bytes of sound.
struct CopyLayout {
    bool wide_offsets = false;       // "co64" in place of "stco"
    std::size_t mdat_header = 8;     // 16 when the size needs 64 bits
};
CopyLayout copy_layout(std::uint64_t total);

SoundResult<SoundTrackCopy> copy_sound_track(const std::string& source_path, const std::string& dest_path);

std::string sound_track_error_text(const SoundTrackFailure& failure);

}  // namespace mivo::service
