/*
 * Opens an Ogg/Opus stream by appending the identification header, then the comment header, and
 * returns it ready for audio.
 */
#include "codec/ogg_opus/opus_stream_start.hpp"

#include "codec/ogg_opus/opus_headers.hpp"

namespace mivo::codec {

Result<std::unique_ptr<OggPageStream>> start_opus_stream(std::unique_ptr<ByteSink> sink, const OpusStreamStart& start) {
    auto pages = std::make_unique<OggPageStream>(std::move(sink), start.serial, start.page_buffer);
    const auto head = opus_head_packet(start.channels, start.input_rate, start.pre_skip);
    // kPage closes the page after each header, so that no audio packet shares it.
    if (auto s = pages->append_packet(head, 0, OggPageStream::End::kPage); !s) return fail(s.error());
    if (auto s = pages->append_packet(opus_tags_packet(), 0, OggPageStream::End::kPage); !s) return fail(s.error());
    return pages;
}

}  // namespace mivo::codec
