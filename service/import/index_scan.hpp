// The top-level scan of an MP4 or QuickTime file: each box's header read and its payload skipped,
// as a player reads the file, keeping the payload of the last index ("moov").
#pragma once
#include <cstdint>

#include "service/import/sound_track.hpp"

namespace mivo::service {

// The payload of the file's last index; a failure for a file without one, a fragmented file, an
// index larger than kMaxIndexBytes, or a read that failed. `length` is the file's.
SoundResult<Bytes> read_last_index(const SourceFile& source, std::uint64_t length);

}  // namespace mivo::service
