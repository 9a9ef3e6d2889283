// Plays short sounds given as whole PCM WAV images (44-byte header, 16-bit samples) from memory.
// play returns at once; a new sound cuts off the one still playing. The bytes must live as long as
// the process (the player reads them while it plays).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace mivo::sound {

class CuePlayer {
public:
    virtual ~CuePlayer() = default;
    virtual void play(std::span<const std::uint8_t> wav) = 0;
};

// The format fields of a 44-byte PCM WAV header; none when the image is not one.
struct WavFormat {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::span<const std::uint8_t> data;
};
bool read_wav_format(std::span<const std::uint8_t> wav, WavFormat& out);

// A whole PCM WAV image: the 44-byte header for 16-bit samples at `rate` with `channels`, then the
// samples as given (16-bit little-endian, interleaved). Data beyond what the header's 32-bit sizes
// can count is left out.
std::vector<std::uint8_t> pcm16_wav(std::uint16_t channels, std::uint32_t rate, std::span<const std::uint8_t> samples);

}  // namespace mivo::sound
