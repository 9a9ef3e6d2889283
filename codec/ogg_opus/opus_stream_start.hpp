// How every Ogg/Opus stream we write begins (RFC 7845): page 0 holds the identification header
// alone (OpusHead, beginning of stream, granule 0), page 1 the comment header alone (OpusTags,
// granule 0); the audio pages follow. The encoder face (ogg_opus_encoder.hpp) opens every stream
// here, the recording's and kept dictation audio's each with its own head (see opus_headers.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/ogg_page_stream.hpp"
#include "codec/ogg_opus/page_outbox.hpp"
#include "core/runtime/result.hpp"

namespace mivo::codec {

struct OpusStreamStart {
    std::uint32_t serial = 0;
    int channels = 2;
    std::uint32_t input_rate = 48000;  // Hz, as the head says
    std::uint16_t pre_skip = 0;        // samples at 48 kHz
    std::size_t page_buffer = PageOutbox::kDefaultBatch;  // bytes gathered before a write
};

// The page stream on the sink with the two header pages queued in its outbox (they reach the sink
// with the first write the outbox makes). A failure is that of writing a page.
Result<std::unique_ptr<OggPageStream>> start_opus_stream(std::unique_ptr<ByteSink> sink, const OpusStreamStart& start);

}  // namespace mivo::codec
