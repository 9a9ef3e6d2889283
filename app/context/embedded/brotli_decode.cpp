/*
 * Feeds a compressed buffer to the streaming Brotli decoder piece by piece and appends what comes
 * out to a vector. The loop succeeds only when the decoder reports its end on the last input byte.
 * An error, missing input or surplus input gives nothing, and the unique_ptr frees the decoder on
 * each return.
 */
#include "app/context/embedded/brotli_decode.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace mivo::ui {
namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::array<std::uint8_t, kChunk> in_buf;
    std::array<std::uint8_t, kChunk> out_buf;

    std::size_t consumed = 0;  // bytes of `stream` handed to the decoder so far
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = in_buf.data();

    for (;;) {
        // Refills only once the decoder has used up in_buf, because next_in still points into it
        // until then. A stream of 5000 bytes is handed over as 4096 and then 904.
        if (avail_in == 0 && consumed < stream.size()) {
            const std::size_t n = std::min(kChunk, stream.size() - consumed);
            std::copy_n(stream.data() + consumed, n, in_buf.data());
            consumed += n;
            avail_in = n;
            next_in = in_buf.data();
        }
        std::size_t avail_out = out_buf.size();
        std::uint8_t* next_out = out_buf.data();
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder has moved next_out past what it wrote, so this appends just those bytes,
        // possibly none.
        out.insert(out.end(), out_buf.data(), next_out);

        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // A complete stream must end exactly where the entry ends.
                if (avail_in != 0 || consumed != stream.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The next round offers the whole of out_buf again, while unread input stays where
                // next_in points.
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (consumed == stream.size()) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

}  // namespace mivo::ui
