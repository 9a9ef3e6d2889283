// Reading the AAC sound track of an MP4 or QuickTime file without decoding it: the top-level scan
// that keeps only the index, the choice of the sound track, the plain rebuilt sample description,
// and the chunk list that the copy streams from.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mivo::service {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using BoxType = std::array<std::uint8_t, 4>;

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

// One box of a byte range; positions count from the start of that range.
struct BoxSpan {
    std::uint64_t box_start = 0;
    std::uint64_t box_size = 0;
    std::uint64_t payload_start = 0;
    std::uint64_t payload_size = 0;
    BoxType type{};
    // The box claimed more than its parent holds and was taken as ending where the parent ends.
    bool cut = false;

    bool is(std::string_view t) const;
    ByteView payload(ByteView range) const;
    ByteView whole(ByteView range) const;
};

struct SoundChunk {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint32_t packets = 0;  // the chunk map's count for it; the chunks before hold the packets before
};

// How deep containers may nest inside the index: a real file's deepest, the decoder setup inside a
// QuickTime sound description (trak, mdia, minf, stbl, stsd, mp4a, wave, esds), with room to spare.
inline constexpr int kMaxIndexNesting = 12;
// Every packet of a track of up to this many packets (six hours at 44.1 kHz) and bytes is checked to
// begin and end as an AAC frame; of a longer track, the first and last packets of kCheckedChunks
// chunks spread evenly over it, the first and the last chunk among them.
inline constexpr std::uint64_t kAllPacketsChecked = 1u << 20;
inline constexpr std::uint64_t kAllPacketBytesChecked = 256u << 20;
inline constexpr std::size_t kCheckedChunks = 4096;

// A source file opened for reading; closed when it goes out of scope.
class SourceFile {
public:
    SourceFile() = default;
    explicit SourceFile(int fd) : fd_(fd) {}
    SourceFile(SourceFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SourceFile& operator=(SourceFile&& o) noexcept;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile();

    int fd() const { return fd_; }
    // Fills `out` from `offset`; the failure is the errno, 0 when the file ends first.
    std::expected<void, int> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    int fd_ = -1;
};

struct SoundTrack {
    SourceFile source;
    std::uint64_t source_length = 0;
    Bytes index;            // payload of the source's last "moov"
    BoxSpan movie_header;   // within index
    BoxSpan track;          // within index
    Bytes description;      // the rebuilt "stsd" box
    Bytes sizes;            // an "stsz" box of the packets the chunks hold, as the source gives them
    std::vector<SoundChunk> chunks;
    double duration_sec = 0.0;
    // The track's length in the movie header's time scale (its own track header's, else its media
    // header's): what the copy's movie header says, since the copy holds this track alone. None when
    // neither can be read.
    std::optional<std::uint64_t> movie_duration;
};

// The movie header box `mvhd` (whole, header included) with its duration replaced; the box as it is
// when its layout does not hold one.
Bytes movie_header_lasting(ByteView mvhd, std::uint64_t duration);

// Short lower-case phrase for the class of an operating-system failure (errno value).
// 0 stands for a file that ended early.
std::string failure_class_phrase(int err);
// The failure's own description ("failed to fill whole buffer" for a file that ended early).
std::string read_failure_text(int err);

// The bytes of one box with an 8-byte header.
Bytes make_box(std::string_view type, ByteView payload);

// The boxes of a range that must be whole (a sample description and what it holds): a box that
// claims more than the range holds is a fault.
std::expected<std::vector<BoxSpan>, std::string> split_boxes(ByteView range);
// The boxes of a container as a reader that plays the file takes them: a box that claims more than
// the range holds ends where the range ends (marked `cut`), a size of 0 means the rest of the range,
// and a box smaller than its own header, or a header cut by the range's end, ends the list there.
std::vector<BoxSpan> split_boxes_leniently(ByteView range);

// How a failure text names a box: "the `moov` box" when its type is letters, digits and spaces, as
// every box type a reader acts on is; else "a box whose type is not printable" (a NUL, a control
// character, a byte of another code, a stray sign): never a raw or escaped byte of the file in a text.
std::string box_named(const BoxType& type);

// Nothing when the entry is not AAC; the rebuilt "stsd" box otherwise.
std::expected<std::optional<Bytes>, std::string> check_sound_description(ByteView stsd_payload);

// `stbl` is the payload the children were split from.
SoundResult<std::vector<SoundChunk>> build_chunk_list(ByteView stbl, const std::vector<BoxSpan>& children,
                                                      std::uint64_t source_length);

std::expected<double, std::string> read_media_duration(ByteView mdia, const std::vector<BoxSpan>& children);

SoundResult<SoundTrack> find_sound_track(const std::string& source_path);
// The same read on a file that is already open (the reader takes it over).
SoundResult<SoundTrack> find_sound_track(SourceFile source);

}  // namespace mivo::service
