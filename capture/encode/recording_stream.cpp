#include "capture/encode/recording_stream.hpp"

namespace mivo::capture {

codec::OggOpusSettings recording_stream(std::uint32_t serial) {
    // The defaults are the recording's: its encoder, no pre-skip, pages that end when full.
    codec::OggOpusSettings settings;
    settings.serial = serial;
    return settings;
}

Result<codec::OggOpusEncoder> open_recording_stream(std::unique_ptr<codec::ByteSink> sink, std::uint32_t serial) {
    return codec::OggOpusEncoder::open(std::move(sink), recording_stream(serial));
}

Result<codec::OggOpusEncoder> create_recording_file(const std::filesystem::path& path, std::uint32_t serial,
                                                    codec::HeadersMayWait may_wait) {
    return codec::OggOpusEncoder::create_file(path, recording_stream(serial), may_wait);
}

}  // namespace mivo::capture
