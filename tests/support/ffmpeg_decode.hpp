// A recording decoded by ffmpeg, the independent reader: its samples as 32-bit floats, two
// channels interleaved at 48 kHz, by way of a raw file beside it. Empty when ffmpeg fails.
#pragma once
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mivo::test_support {

inline std::vector<float> ffmpeg_stereo(const std::filesystem::path& ogg, const std::filesystem::path& raw) {
    const std::string cmd = "ffmpeg -loglevel error -y -i " + ogg.string() + " -f f32le -ac 2 -ar 48000 " + raw.string();
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace mivo::test_support
