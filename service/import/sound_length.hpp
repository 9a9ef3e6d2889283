// How long a picked sound file plays, read from its own headers without decoding a sample. The
// format is told by the file's first bytes, never by its name:
// - MP4 ("ftyp" at byte 4): the AAC sound track's media duration, as the sound-track reader finds it;
// - Ogg: the last page's granule position, less Opus's pre-skip, over the rate of the first
//   page's codec header (Opus, Vorbis, FLAC or Speex);
// - WAV: the "data" chunk's bytes over the "fmt " chunk's byte rate;
// - FLAC: STREAMINFO's sample count over its rate;
// - MP3 (after any ID3v2 tags): the Xing, Info or VBRI frame count, else the first frame's bit rate
//   over the bytes up to an ID3v1 tag;
// - ADTS AAC (after any ID3v2 tags): its frames counted, 1024 samples a block;
// - Matroska and WebM: the segment information's Duration times its TimecodeScale.
// None when the length cannot be told that way: another format, a damaged or cut header, a stream
// that does not say (a WebM written live, without a Duration), a length of zero, or a file that is
// not a regular file (a FIFO is never waited on).
#pragma once
#include <filesystem>
#include <optional>

namespace mivo::service {

std::optional<double> sound_length_sec(const std::filesystem::path& file);

}  // namespace mivo::service
