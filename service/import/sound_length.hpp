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
// What the headers say, whatever the file is named:
// - a length, or none when the file holds sound whose headers do not say how long it plays (a WebM
//   written live, without a Duration; a FLAC stream whose encoder did not know its sample count;
//   an Ogg file whose end holds no whole page) or tell a length of zero;
// - NoSound when the file holds no sound Mivo can read: none of these formats (an empty file, a text,
//   random bytes), or one of them without any sound in it (an MP4 without a sound track, an Ogg
//   stream of another codec or of headers only, a WAV without data, a file of ID3 tags only);
// - Unreadable with the reason when a format's own headers are damaged (an MP4 whose sample table
//   is wrong, a WAV without a format chunk or at 0 bytes a second, a FLAC file without STREAMINFO);
// - Failed with the reason when the file could not be read, or is no regular file (a FIFO is never
//   waited on).
#pragma once
#include <filesystem>
#include <optional>

#include "service/import/sound_track.hpp"

namespace mivo::service {

using SoundLength = SoundResult<std::optional<double>>;

SoundLength sound_length_sec(const std::filesystem::path& file);

}  // namespace mivo::service
