// A recording written by our encoder and writer plays in independent decoders: opus-tools' opusinfo
// and opusdec, and ffmpeg. Skipped when a tool is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "capture/encode/recording_stream.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::capture {


namespace {

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a fixed command line (only our own temporary paths in it) and gives its output and exit code.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, out};
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class DecodeTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() / ("mivo-tools-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "recording.ogg";
        auto writer = create_recording_file(path_, kMeetingSerial);
        ASSERT_TRUE(writer);
        // 7 s: 350 frames, so the file has two full audio pages and a last one.
        std::uint64_t granule = 0;
        for (std::size_t f = 0; f < 350; ++f) {
            const auto pcm = testing::test_signal(960, f * 960);
            granule += 960;
            ASSERT_TRUE(writer->write(pcm, granule));
        }
        ASSERT_TRUE(writer->close(granule));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    static inline std::filesystem::path dir_;
    static inline std::filesystem::path path_;
};

TEST_F(DecodeTools, OpusinfoFindsAValidStream) {
    if (!have_tool("opusinfo")) GTEST_SKIP() << "opusinfo is not installed";
    auto [code, out] = run("opusinfo '" + path_.string() + "'");
    // The format carries a pre-skip of 0 and 255 packets (5.1 s) per page; opusinfo warns about both
    // (and then exits with 1). Any other warning or error is a fault of the file.
    EXPECT_TRUE(code == 0 || code == 1) << out;
    EXPECT_NE(out.find("Encoded with mivo"), std::string::npos) << out;
    EXPECT_NE(out.find("Channels: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("Pre-skip: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Playback length: 0m:07.000s"), std::string::npos) << out;
    std::size_t warnings = 0;
    for (std::size_t at = out.find("WARNING"); at != std::string::npos; at = out.find("WARNING", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 2u) << out;
    EXPECT_NE(out.find("WARNING: Implausibly low preskip"), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING: stream 1 has high muxing delay"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

TEST_F(DecodeTools, OpusdecDecodesEverySample) {
    if (!have_tool("opusdec")) GTEST_SKIP() << "opusdec is not installed";
    const auto raw = dir_ / "opusdec.raw";
    auto [code, out] = run("opusdec --quiet --rate 48000 --float '" + path_.string() + "' '" + raw.string() + "'");
    ASSERT_EQ(code, 0) << out;
    // 7 s of stereo 32-bit float samples.
    EXPECT_EQ(std::filesystem::file_size(raw), 350u * 960u * 2u * 4u);
}

TEST_F(DecodeTools, FfmpegDecodesWithoutErrors) {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto raw = dir_ / "ffmpeg.raw";
    auto [code, out] = run("ffmpeg -nostdin -v error -xerror -i '" + path_.string() + "' -f f32le -ar 48000 -ac 2 -y '" +
                           raw.string() + "'");
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(std::filesystem::file_size(raw), 350u * 960u * 2u * 4u);
}

}  // namespace
}  // namespace mivo::capture
