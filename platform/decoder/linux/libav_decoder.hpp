// The decoder of FFmpeg's libraries (libavformat, libavcodec): the file is read through a descriptor
// of its own (never through a protocol or a URL), only by the containers of the sound files and
// videos Mivo imports, and only its first sound stream is decoded, on the calling thread.
#pragma once
#include <filesystem>

#include "platform/decoder/decoder.hpp"

namespace mivo::decoder {

// The container formats read, by the library's names: MP4 and QuickTime (M4A, MP4, M4V, MOV), ADTS
// AAC, MP3, WAV, FLAC, Ogg (Opus, Vorbis, FLAC, Speex) and Matroska (WebM).
inline constexpr const char* kContainers = "mov,aac,mp3,wav,flac,ogg,matroska";

DecodeReport decode_with_libav(const std::filesystem::path& file);

}  // namespace mivo::decoder
