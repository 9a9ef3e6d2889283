// The Ogg/Opus streams of our recordings and all-day pieces, as the program's recording file format
// fixes them: 48 kHz stereo (0 = microphone, 1 = meeting's sound), VoIP at 48 000 bit/s, pre-skip 0,
// pages that end only when full, one serial per stream.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/ogg_opus_encoder.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

// The serial of a meeting recording's stream ("mivo" in ASCII); piece n uses n ^ kMeetingSerial.
inline constexpr std::uint32_t kMeetingSerial = 0x6D69766F;

// The settings of a recording's stream with this serial.
codec::OggOpusSettings recording_stream(std::uint32_t serial);

// A recording's stream on the sink, its two header pages queued.
Result<codec::OggOpusEncoder> open_recording_stream(std::unique_ptr<codec::ByteSink> sink, std::uint32_t serial);

// A recording's stream in a new file at path, its header pages written (see OggOpusEncoder::create_file).
Result<codec::OggOpusEncoder> create_recording_file(const std::filesystem::path& path, std::uint32_t serial,
                                                    codec::HeadersMayWait may_wait = codec::HeadersMayWait::kNo);

}  // namespace mivo::capture
