// The speech model's bytes, placed in the program's read-only data at build time.
#include <cstdint>
#include <span>

#include "capture/scan/speech_model.hpp"

#ifndef MIVO_SPEECH_MODEL_FILE
#error "MIVO_SPEECH_MODEL_FILE names the model file to embed"
#endif

// The assembler copies the whole model file into read-only data between two labels, 16-byte
// aligned, and embedded_speech_model() gives the bytes between them as a span.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global mivo_speech_model_begin\n"
        "mivo_speech_model_begin:\n"
        ".incbin \"" MIVO_SPEECH_MODEL_FILE "\"\n"
        ".global mivo_speech_model_end\n"
        "mivo_speech_model_end:\n"
        ".previous\n");

// Declared as arrays, not pointers: a label's address is itself the data's address.
extern "C" const std::uint8_t mivo_speech_model_begin[];
extern "C" const std::uint8_t mivo_speech_model_end[];

namespace mivo::capture {

std::span<const std::uint8_t> embedded_speech_model() {
    // The end label stands just past the last byte, so the difference is the size.
    return {mivo_speech_model_begin, static_cast<std::size_t>(mivo_speech_model_end - mivo_speech_model_begin)};
}

}  // namespace mivo::capture
