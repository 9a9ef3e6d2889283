// Opening a recording's mixer over a real file: one Ogg/Opus stream for a meeting recording, or
// numbered 300 s pieces for an all-day recording, written by the encode room's sink
// (capture/encode/ogg_frame_sink.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/encode/ogg_frame_sink.hpp"
#include "capture/encode/piece_files.hpp"
#include "capture/encode/recording_stream.hpp"
#include "capture/mix/mixer.hpp"

namespace mivo::mix {


// The line of a recording whose file (or its folder) could not be made, from the system's text: "the
// disk is full: the recording's file could not be made (<text>)" when the disk (or a quota) had no
// room, else "the recording's file could not be made: <text>". The pages tell the two apart by how the
// line begins.
inline constexpr std::string_view kFileNotMadeFullLine = "the disk is full: the recording's file could not be made";
inline constexpr std::string_view kFileNotMadeLine = "the recording's file could not be made: ";
std::string file_not_made_line(const std::string& text);

// Creates the meeting file as a new file (an existing file is never emptied), opens its stream
// (with its encoder) with the meeting serial, and the mixer over it. A file that cannot be made fails with its
// file_not_made_line.
Result<std::unique_ptr<Mixer>> open_recording_writer(const std::filesystem::path& path);

// Opens the first free piece from first_number on in the pieces folder and the mixer over it; the
// pieces are `piece_samples` long and stamped by `clock`, the later ones made by `create`
// (create_piece_file when empty). A piece that cannot be made fails with its file_not_made_line.
Result<std::unique_ptr<Mixer>> open_recording(const std::filesystem::path& pieces_folder, std::uint32_t first_number,
                                              Clock& clock, std::uint64_t piece_samples = capture::kPieceSamples,
                                              capture::PieceCreate create = {});

// The mixer over a stream that is already open (used by both openers).
Result<std::unique_ptr<Mixer>> create_mixer(std::filesystem::path path, codec::OggOpusEncoder stream,
                                            std::optional<capture::Pieces> pieces);

// The all-day pieces of the mixer's recording; null for a meeting recording.
capture::Pieces* pieces_of(Mixer& m);

}  // namespace mivo::mix
