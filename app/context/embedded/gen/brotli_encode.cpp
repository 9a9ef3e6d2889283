/*
 * Compresses a buffer into a single stream at the highest quality, offering all the input at once
 * and draining the output through a 64 KiB buffer until the encoder is finished.
 */
#include "app/context/embedded/gen/brotli_encode.hpp"

#include <brotli/encode.h>

#include <array>
#include <memory>

namespace mivo::ui {
namespace {

struct EncoderDeleter {
    void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};

}  // namespace

Result<std::vector<std::uint8_t>> brotli_encode(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<BrotliEncoderState, EncoderDeleter> enc(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    if (!enc) return fail("Could not create a Brotli encoder.");
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
    // The hint is a 32-bit parameter, so larger input goes without one rather than with a cut-off
    // size.
    if (bytes.size() <= UINT32_MAX) {
        BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(bytes.size()));
    }

    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 65536> buf;
    std::size_t avail_in = bytes.size();
    const std::uint8_t* next_in = bytes.data();
    // A new encoder is not finished yet, so even empty input passes through here and yields a
    // valid stream.
    while (!BrotliEncoderIsFinished(enc.get())) {
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        // The encoder advances next_in and lowers avail_in itself, so each round repeats the same
        // operation with what is left.
        if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                         &next_out, nullptr)) {
            return fail("Brotli compression failed.");
        }
        out.insert(out.end(), buf.data(), next_out);
    }
    return out;
}

}  // namespace mivo::ui
