#include "capture/mix/recording_open.hpp"

#include <cerrno>

#include "codec/ogg_opus/file_handle.hpp"

namespace mivo::mix {

std::string file_not_made_line(const std::string& text) {
    // The system's text ends the failure of each step (the folder, the file, its header pages).
    for (int no_room : {ENOSPC, EDQUOT})
        if (text.ends_with(codec::io_error_text(no_room)))
            return std::string(kFileNotMadeFullLine) + " (" + text + ")";
    return std::string(kFileNotMadeLine) + text;
}


Result<std::unique_ptr<Mixer>> create_mixer(std::filesystem::path path, codec::OggOpusEncoder stream,
                                            std::optional<capture::Pieces> pieces) {
    auto sink = std::make_unique<capture::OggFrameSink>(std::move(stream), path, std::move(pieces));
    return create_mixer(std::move(path), std::move(sink));
}

Result<std::unique_ptr<Mixer>> open_recording_writer(const std::filesystem::path& path) {
    auto writer = capture::create_recording_file(path, capture::kMeetingSerial);
    if (!writer) return fail(file_not_made_line(writer.error()));
    // The disk is off the capture path: the halves only queue pages, a writer thread of the file's own
    // writes them. Should no thread start, the writes stay on the halves' thread, as whole.
    (void)writer->start_disk_writer(system_clock());
    return create_mixer(path, std::move(*writer), std::nullopt);
}

Result<std::unique_ptr<Mixer>> open_recording(const std::filesystem::path& pieces_folder, std::uint32_t first_number,
                                              Clock& clock, std::uint64_t piece_samples,
                                              capture::PieceCreate create) {
    auto opened = capture::open_piece(pieces_folder, first_number, clock, piece_samples);
    if (!opened) return fail(file_not_made_line(opened.error()));
    (void)opened->writer.start_disk_writer(system_clock());
    opened->pieces.disk_clock = &system_clock();
    opened->pieces.create = std::move(create);
    return create_mixer(opened->path, std::move(opened->writer), std::move(opened->pieces));
}

capture::Pieces* pieces_of(Mixer& m) {
    auto* sink = dynamic_cast<capture::OggFrameSink*>(m.sink.get());
    return sink ? sink->pieces() : nullptr;
}

}  // namespace mivo::mix
