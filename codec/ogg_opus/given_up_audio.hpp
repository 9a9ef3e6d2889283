// The audio a stream gave up because too much waited for the disk: in all, the stretches in the
// caller's positions (the audio the caller encoded; the first 64 kept), and where they lie in the
// stream's own positions, so that the file's end can be told in the caller's positions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace mivo::codec {

// A stretch of audio given up: where it began in the caller's positions and how long it was.
struct GivenUp {
    std::uint64_t at = 0;
    std::uint64_t samples = 0;
};
inline constexpr std::size_t kMaxGivenUpKept = 64;

class GivenUpAudio {
public:
    // `samples` given up at `at` (the caller's positions); they are missing from the stream right
    // after its position `stream_at` (its newest packet's end).
    void add(std::uint64_t stream_at, std::uint64_t at, std::uint64_t samples);

    std::uint64_t samples() const { return samples_; }
    const std::vector<GivenUp>& stretches() const { return stretches_; }
    // Where the file's audio ends in the caller's positions once the file holds the stream up to
    // `on_disk`: that plus the audio given up before it (later stretches lie after it).
    std::uint64_t file_end_at(std::uint64_t on_disk) const;

private:
    std::uint64_t samples_ = 0;
    std::vector<GivenUp> stretches_;
    // The stretches the file's end has not passed yet, at their place in the stream's positions, and
    // the audio given up before the file's end. At most one stretch per packet kept in memory, so
    // bounded as what waits is.
    struct Ahead {
        std::uint64_t stream_at;
        std::uint64_t samples;
    };
    mutable std::deque<Ahead> ahead_;
    mutable std::uint64_t behind_ = 0;
};

}  // namespace mivo::codec
