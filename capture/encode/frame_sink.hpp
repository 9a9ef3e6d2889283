// Where the mixer's stereo frames go: an encoder plus the Ogg/Opus stream of the current file
// (or of the current all-day piece). The mixer holds one sink for the whole recording.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <utility>
#include <vector>

#include "codec/ogg_opus/page_outbox.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

// How the recording's writes stand: what waits in memory for a disk that refuses writes, what was given
// up because too much waited, and what the file holds.
struct WriteState {
    std::uint64_t waiting_samples = 0;  // in memory because the disk refuses it
    std::uint64_t given_up_samples = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> given_up;  // (where, how long) in encoded samples
    // The audio in the recording's file (a meeting's one stream); none for a sink without a file.
    std::optional<std::uint64_t> samples_in_file;
    // Where the file's audio ends in encoded samples: what it holds plus what was given up before that.
    std::optional<std::uint64_t> file_end_at;
    // How slow the disk has been, and whether it is slow now.
    codec::DiskSlowness slowness;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Encodes one frame of 960 interleaved stereo samples (1 920 floats, left = microphone).
    // The bytes stay valid until the next call on the sink.
    virtual Result<std::span<const std::uint8_t>> encode(std::span<const float> frame) = 0;
    // Writes one encoded packet; granule_total counts every sample encoded since the recording
    // began (over all its files). Piece rotation, where there is any, happens here after a
    // successful write.
    virtual Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_total) = 0;
    // Ends the stream (or the last piece) at granule_total and writes out what is buffered.
    virtual Status close(std::uint64_t granule_total) = 0;
    // Writes out everything encoded so far (the last packet ending at granule_total) without ending
    // the stream: the program is about to end while the recording is open. A sink that holds nothing
    // back has nothing to do.
    virtual Status write_out(std::uint64_t) { return {}; }
    // The recording's file; for all-day pieces, the first piece's file.
    virtual const std::filesystem::path& path() const = 0;
    // Nothing waits and nothing was given up, unless the sink says otherwise.
    virtual WriteState write_state() const { return {}; }
};

}  // namespace mivo::capture
