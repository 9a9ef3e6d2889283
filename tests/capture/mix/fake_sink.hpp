// A frame sink for tests: keeps every frame the mixer hands over, and can be told to fail.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/encode/frame_sink.hpp"
#include "capture/mix/mixer.hpp"

namespace mivo::mix::testing {

struct SinkLog {
    std::vector<std::vector<float>> frames;  // 1 920 interleaved floats each
    std::vector<std::uint64_t> granules;
    std::optional<std::uint64_t> closed_at;
    std::vector<std::uint64_t> written_out_at;
    std::optional<std::string> fail_encode;
    std::optional<std::string> throw_encode;  // encode throws a std::runtime_error with this text
    std::optional<std::string> fail_write;
    std::optional<std::string> fail_close;
    capture::WriteState state;  // what write_state() answers
};

// Holds the log by reference, so the log must outlive the sink and the mixer that owns it. In
// return a test can set a failure in the middle of a recording and still read the frames after the
// mixer is gone.
class FakeSink final : public capture::FrameSink {
public:
    FakeSink(SinkLog& log, std::filesystem::path path) : log_(log), path_(std::move(path)) {}
    Result<std::span<const std::uint8_t>> encode(std::span<const float> frame) override {
        // A failure stays in force until the test clears it, and it is answered before the frame
        // is kept, so frames holds only what was encoded. With both set, fail_encode wins over
        // throw_encode.
        if (log_.fail_encode) return fail(*log_.fail_encode);
        if (log_.throw_encode) throw std::runtime_error(*log_.throw_encode);
        log_.frames.emplace_back(frame.begin(), frame.end());
        // Three bytes, each the count of frames kept so far modulo 256: the third frame gives 3,
        // 3, 3. The returned span points into packet_, so the next encode overwrites it.
        packet_.assign(3, static_cast<std::uint8_t>(log_.frames.size()));
        return std::span<const std::uint8_t>(packet_);
    }
    Status write_packet(std::span<const std::uint8_t>, std::uint64_t granule_total) override {
        if (log_.fail_write) return fail(*log_.fail_write);
        log_.granules.push_back(granule_total);
        return {};
    }
    Status close(std::uint64_t granule_total) override {
        if (log_.fail_close) return fail(*log_.fail_close);
        log_.closed_at = granule_total;
        return {};
    }
    Status write_out(std::uint64_t granule_total) override {
        // Shares fail_write with write_packet, so one switch fails both.
        if (log_.fail_write) return fail(*log_.fail_write);
        log_.written_out_at.push_back(granule_total);
        return {};
    }
    const std::filesystem::path& path() const override { return path_; }
    capture::WriteState write_state() const override { return log_.state; }

private:
    SinkLog& log_;
    std::filesystem::path path_;
    std::vector<std::uint8_t> packet_;
};

inline std::unique_ptr<Mixer> fake_mixer(SinkLog& log, std::filesystem::path path = "/nonexistent/rec.ogg") {
    return create_mixer(path, std::make_unique<FakeSink>(log, path));
}

}  // namespace mivo::mix::testing
