#include "capture/plugin/day_link.hpp"

#include "capture/mix/recording_open.hpp"
#include "capture/plugin/recorder.hpp"
#include "core/records/device_choice.hpp"

namespace mivo::capture::plugin {
namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

mix::MixerLock& mixer_of(allday::CaptureFeed& feed) { return *static_cast<MixerFeed&>(feed).mixer; }

}  // namespace

Result<allday::StartedCapture> PluginDayCapture::start(const std::filesystem::path& pieces_dir, std::uint32_t first,
                                                       const records::StartDay& request) {
    records::StartRequest req;
    req.mic_uid = non_empty(request.mic_uid);
    req.output_uid = non_empty(request.output_uid);
    req.microphone = true;
    req.system = true;
    auto started = start_recording(*state_, req, PiecePlan{pieces_dir, first, piece_samples_});
    if (!started) return fail(started.error());

    allday::StartedCapture out;
    mix::SharedMixer mixer;
    {
        auto g = state_->lock();
        if (!g->has_value()) return fail("the capture closed as it opened");
        out.id = (*g)->token;
        mixer = (*g)->mixer;
    }
    {
        auto m = mixer->lock();
        if (!m.poisoned())
            if (const capture::Pieces* p = mix::pieces_of(*m)) out.writing = p->current;
    }
    out.feed = std::make_shared<MixerFeed>(std::move(mixer));
    out.microphone = started->microphone;
    out.system = started->system;
    out.devices = json::write(started->devices);
    return out;
}

bool PluginDayCapture::gone(std::uint64_t id) {
    auto g = state_->lock();
    return !g->has_value() || (*g)->token != id || (*g)->session.pending_stop;
}

Status PluginDayCapture::stop(std::uint64_t id) {
    {
        auto g = state_->lock();
        if (!g->has_value() || (*g)->token != id) return {};
    }
    auto summary = stop_recording(*state_);
    if (!summary) return fail(summary.error());
    return {};
}

allday::CaptureNews PluginDayCapture::news(allday::CaptureFeed& feed) {
    allday::CaptureNews out;
    auto m = mixer_of(feed).lock();
    if (m.poisoned()) {
        out.poisoned = true;
        return out;
    }
    capture::Pieces* p = mix::pieces_of(*m);
    if (!p) return out;
    out.has_writer = true;
    for (auto& c : p->closed) out.finished.push_back({std::move(c.path), c.duration_sec, c.ended_at, c.number});
    p->closed.clear();
    out.problems = std::move(p->notes);
    p->notes.clear();
    out.current = p->current;
    return out;
}

double PluginDayCapture::written_sec(allday::CaptureFeed& feed) {
    auto m = mixer_of(feed).lock();
    if (m.poisoned()) return 0.0;
    return mix::all_day_live_seconds(*m);
}

std::optional<float> PluginDayCapture::take_level(allday::CaptureFeed& feed) {
    auto m = mixer_of(feed).lock();
    if (m.poisoned()) return std::nullopt;
    const float first = m->peaks[0];
    m->peaks[0] *= allday::kLiveDecay;
    m->peaks[1] *= allday::kLiveDecay;
    return first;
}

}  // namespace mivo::capture::plugin
