/*
 * Decodes one whole Brotli stream held in memory, collecting the output in pieces of up to 16 KiB
 * until the decoder reports the end.
 */
#include "platform/shell/bridge/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace mivo::shell {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* in = stream.data();
    std::size_t in_left = stream.size();
    std::uint8_t chunk[16384];
    for (;;) {
        // The output space starts afresh each round, while the decoder itself moves in and in_left
        // forward. What this round produced is the chunk size less out_left: with 384 bytes left
        // over, 16000 are appended.
        std::uint8_t* next_out = chunk;
        std::size_t out_left = sizeof chunk;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - out_left);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            if (in_left != 0) return std::nullopt;  // stray bytes after the stream
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // error, or input ended inside the stream
    }
}

}  // namespace mivo::shell
