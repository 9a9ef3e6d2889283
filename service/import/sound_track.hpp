// Reading the sound track of an MP4 or QuickTime file (AAC, or another codec the decoder reads) without decoding it: the top-level scan
// that keeps only the index, the choice of the sound track, the plain rebuilt sample description,
// and the chunk list that the copy streams from. The boxes themselves are read by mp4_boxes.hpp.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/import/mp4_boxes.hpp"
#include "service/import/source_file.hpp"

namespace mivo::service {

// The index is read whole; its payload may not be larger than this.
inline constexpr std::uint64_t kMaxIndexBytes = 268'435'456;

struct SoundTrackFailure {
    enum class Kind { NoSound, Unreadable, Failed };
    Kind kind = Kind::Unreadable;
    std::string text;

    static SoundTrackFailure no_sound() { return {Kind::NoSound, {}}; }
    static SoundTrackFailure unreadable(std::string t) { return {Kind::Unreadable, std::move(t)}; }
    static SoundTrackFailure failed(std::string t) { return {Kind::Failed, std::move(t)}; }
};

template <class T>
using SoundResult = std::expected<T, SoundTrackFailure>;

struct SoundChunk {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint32_t packets = 0;  // the chunk map's count for it; the chunks before hold the packets before
    // The chunk begins at or past the file's end (a table that points one chunk nowhere): it holds no
    // bytes, and its packets are left out of the copy, as a player passes over them.
    bool lost = false;
    // Bytes lie between its end and the next chunk of any track in the file, which no table gives a
    // packet: where its last packet does not decode, a size table that makes it too short shows here.
    bool ends_apart = false;
};

// How deep containers may nest inside the index: a real file's deepest, the decoder setup inside a
// QuickTime sound description (trak, mdia, minf, stbl, stsd, mp4a, wave, esds), with room to spare.
inline constexpr int kMaxIndexNesting = 12;

struct SoundTrack {
    SourceFile source;
    std::uint64_t source_length = 0;
    Bytes index;            // payload of the source's last "moov"
    BoxSpan movie_header;   // within index
    BoxSpan track;          // within index
    Bytes description;      // the rebuilt "stsd" box
    Bytes sizes;            // an "stsz" box of the packets the chunks hold, as the source gives them
    Bytes times;            // an "stts" box of those packets where the source's does not fit them; empty: the source's
    std::vector<SoundChunk> chunks;
    double duration_sec = 0.0;
    // The track's length in the movie header's time scale (its own track header's, else its media
    // header's): what the copy's movie header says, since the copy holds this track alone. None when
    // neither can be read.
    std::optional<std::uint64_t> movie_duration;
    // The media header's duration for the copy, in the track's time scale, where `times` left
    // packets out; none: the source's media header as it is.
    std::optional<std::uint64_t> media_duration;
};

// The movie header box `mvhd` (whole, header included) with its duration replaced; the box as it is
// when its layout does not hold one.
Bytes movie_header_lasting(ByteView mvhd, std::uint64_t duration);
// An "mdhd" box of that payload lasting `duration` (in its own time scale).
Bytes media_header_lasting(ByteView mdhd_payload, std::uint64_t duration);

// Nothing when the entry is of no kind the copy carries; the rebuilt "stsd" box otherwise: an entry
// of the source's own type ("mp4a" for AAC and MP3, "Opus", "fLaC", "alac", "ac-3", "ec-3") with its
// version 0 fields and the decoder's setup box ("esds", "dOps", "dfLa", "alac", "dac3", "dec3"). An
// entry of another kind than AAC without its setup box is nothing too.
std::expected<std::optional<Bytes>, std::string> check_sound_description(ByteView stsd_payload);

// `stbl` is the payload the children were split from.
SoundResult<std::vector<SoundChunk>> build_chunk_list(ByteView stbl, const std::vector<BoxSpan>& children,
                                                      std::uint64_t source_length);

std::expected<double, std::string> read_media_duration(ByteView mdia, const std::vector<BoxSpan>& children);
// The media header's time scale, or none.
std::optional<std::uint32_t> media_timescale(ByteView mdia, const std::vector<BoxSpan>& children);

SoundResult<SoundTrack> find_sound_track(const std::string& source_path);
// The same read on a file that is already open (the reader takes it over).
SoundResult<SoundTrack> find_sound_track(SourceFile source);

}  // namespace mivo::service
