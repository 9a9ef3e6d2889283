// All-day capture over the capture plugin's recorder: the day's recording is an ordinary recording
// that writes numbered pieces; its shared state is the recording's mixer.
#pragma once
#include <memory>

#include "capture/allday/day_worker.hpp"
#include "capture/encode/piece_files.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/plugin/capture_state.hpp"

namespace mivo::capture::plugin {

struct MixerFeed final : allday::CaptureFeed {
    explicit MixerFeed(mix::SharedMixer m) : mixer(std::move(m)) {}
    mix::SharedMixer mixer;
};

class PluginDayCapture final : public allday::DayCapture {
public:
    // The pieces are `piece_samples` long (300 s; shorter only in tests).
    explicit PluginDayCapture(std::shared_ptr<CaptureState> state, std::uint64_t piece_samples = kPieceSamples)
        : state_(std::move(state)), piece_samples_(piece_samples) {}
    Result<allday::StartedCapture> start(const std::filesystem::path& pieces_dir, std::uint32_t first,
                                         const records::StartDay& request) override;
    bool gone(std::uint64_t id) override;
    Status stop(std::uint64_t id) override;
    allday::CaptureNews news(allday::CaptureFeed& feed) override;
    double written_sec(allday::CaptureFeed& feed) override;
    std::optional<float> take_level(allday::CaptureFeed& feed) override;

private:
    std::shared_ptr<CaptureState> state_;
    std::uint64_t piece_samples_;
};

}  // namespace mivo::capture::plugin
