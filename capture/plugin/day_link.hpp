// All-day capture over the capture plugin's recorder: the day's recording is an ordinary recording
// that writes numbered pieces; its shared state is the recording's mixer.
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "capture/allday/day_worker.hpp"
#include "capture/encode/piece_files.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/plugin/capture_state.hpp"

namespace mivo::capture::plugin {

struct MixerFeed final : allday::CaptureFeed {
    MixerFeed(mix::SharedMixer m, std::uint64_t id) : mixer(std::move(m)), recording(id) {}
    mix::SharedMixer mixer;
    std::uint64_t recording;  // the day's recording's token
};

class PluginDayCapture final : public allday::DayCapture {
public:
    // The pieces are `piece_samples` long (300 s; shorter only in tests); `create` makes each
    // later piece's file (create_piece_file when empty).
    explicit PluginDayCapture(std::shared_ptr<CaptureState> state, std::uint64_t piece_samples = kPieceSamples,
                              PieceCreate create = {})
        : state_(std::move(state)), piece_samples_(piece_samples), create_(std::move(create)) {}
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
    PieceCreate create_;
    // The figures of the halves of a recording this stopped, from its run summary, until the next
    // news of its feed takes them.
    std::mutex ended_m_;
    std::map<std::uint64_t, allday::HalvesLost> ended_;
};

}  // namespace mivo::capture::plugin
