// Whether an import's sound decodes, judged from what a real decoder made of it (platform/decoder):
// what Mivo uploads a decoder reads, and what a player plays Mivo takes.
// - No sound: nothing the decoder reads as a container, no sound stream in it, or one that gives
//   no packet or no sample.
// - Unreadable: the container stopped before its end, or its reader complained of the file around
//   the sound (tables that disagree, a packet past the file's end, in an MP4 a packet the file ends
//   before); or the decoder failed on more than one packet in kMostFailedShare (a WAV's or an ADTS
//   file's last packet cut by the file's end counted among them); or, in an MP4 or QuickTime file, on
//   a packet whose bytes do not begin and end as an AAC frame, or that leaves bytes out before the
//   next packet or runs into it, or the track's last packet, or a packet of another codec than AAC
//   (whose frames are not looked into): the tables placed it on the wrong bytes.
// - Taken: every other file, also one whose decoder failed on a few well-placed AAC frames (damage
//   inside a frame, which a player passes over as the decoder does), or on a few packets of a stream
//   that frames its own packets (ADTS, MP3, ...); its length is what decoded.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/file_stamp.hpp"
#include "platform/decoder/decoder.hpp"
#include "service/import/sound_copy.hpp"
#include "service/import/sound_track.hpp"

namespace mivo::service {

// At most one packet in this many may fail to decode.
inline constexpr std::uint64_t kMostFailedShare = 20;

// The sound's length in seconds (none when the decoder told no rate), or why it is refused.
SoundResult<std::optional<double>> judge_decoding(const decoder::DecodeReport& report);

// What the log says of a refusal: the reason and the library's own first words.
std::string decoding_details(const decoder::DecodeReport& report);

// How many times a file that changes while it is decoded is decoded before it is refused.
inline constexpr int kMostJudgements = 3;

// Decodes the file and judges it; a refusal is logged with the decoder's words. A file whose size
// or time changed while it was decoded is decoded again, and after kMostJudgements such rounds
// fails with "it kept changing while Mivo read it". `judged_at`, when given, gets the stamp of the
// file that was judged when it is taken: what an upload of it must still find.
SoundResult<std::optional<double>> judge_sound_file(const std::filesystem::path& file,
                                                    const decoder::DecodeSound& decode, FileStamp* judged_at = nullptr);

// The sound track of a video copied into `dest` (copy_sound_track) and the copy judged as it will
// be uploaded; a copy that is refused is deleted. A packet the decoder fails on that ends where a
// chunk of the video ended apart from the next one (SoundTrackCopy::ends_apart) left bytes out in
// the video: table damage that the copy, whose packets lie back to back, would no longer show.
using CopySoundTrack = std::function<SoundResult<SoundTrackCopy>(const std::string& source, const std::string& dest)>;
SoundResult<SoundTrackCopy> copy_judged_sound_track(const std::string& source, const std::string& dest,
                                                    const CopySoundTrack& copy, const decoder::DecodeSound& decode);

}  // namespace mivo::service
