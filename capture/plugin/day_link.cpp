/*
 * Lets the all-day service drive the ordinary recorder. start opens a recording written in pieces
 * and returns its token with a feed over its mixer; later calls use the token to tell this
 * recording from a newer one and the feed to read the mixer. stop stores the closing figures by
 * token until news collects them. Where both locks are needed, the capture lock is released before
 * the mixer's is taken.
 */
#include "capture/plugin/day_link.hpp"

#include <algorithm>

#include "capture/mix/recording_open.hpp"
#include "capture/plugin/recorder.hpp"
#include "core/records/device_choice.hpp"

namespace mivo::capture::plugin {
namespace {

// An empty uid counts as no choice, the same as a missing one.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// The cast is unchecked: the feed must be a MixerFeed, such as the one start makes.
mix::MixerLock& mixer_of(allday::CaptureFeed& feed) { return *static_cast<MixerFeed&>(feed).mixer; }

// The gaps the recording has so far, [start, length] in seconds from its start: the stalls and each
// half's holes, by their start, the first kMaxGapsListed.
std::vector<std::array<double, 2>> gaps_so_far(const mix::Mixer& m) {
    // Stalls are already in seconds, while holes are counted in samples and divided by kRate: a
    // hole at 2 * kRate of length kRate / 2 becomes [2.0, 0.5].
    std::vector<std::array<double, 2>> out;
    for (const auto& [at, length] : m.gaps_at) out.push_back({at, length});
    for (const mix::Track& t : m.tracks)
        for (const auto& [at, length] : t.holes)
            out.push_back({static_cast<double>(at) / mix::kRate, static_cast<double>(length) / mix::kRate});
    // Arrays compare by start, then by length. Sorting before the cut keeps the earliest gaps;
    // cutting first would favour the stalls, which were added first.
    std::sort(out.begin(), out.end());
    if (out.size() > mix::kMaxGapsListed) out.resize(mix::kMaxGapsListed);
    return out;
}

// The down flags keep their defaults, as a finished recording has no running halves.
allday::HalvesLost ended_figures(const records::Summary& s) {
    allday::HalvesLost h;
    h.halves_died = s.halves_died;
    h.halves_back = s.halves_back;
    h.mic_lost = s.mic_lost;
    h.sys_lost = s.sys_lost;
    h.lost_sec = s.lost_sec;
    h.gaps_at = s.gaps_at;
    return h;
}

}  // namespace

Result<allday::StartedCapture> PluginDayCapture::start(const std::filesystem::path& pieces_dir, std::uint32_t first,
                                                       const records::StartDay& request) {
    records::StartRequest req;
    req.mic_uid = non_empty(request.mic_uid);
    req.output_uid = non_empty(request.output_uid);
    req.microphone = true;
    req.system = true;
    auto started = start_recording(*state_, req, PiecePlan{pieces_dir, first, piece_samples_, create_});
    if (!started) return fail(started.error());

    allday::StartedCapture out;
    mix::SharedMixer mixer;
    {
        auto g = state_->lock();
        // The capture lock is taken only after start_recording has returned, so another thread may
        // have ended the recording in between.
        if (!g->has_value()) return fail("the capture closed as it opened");
        out.id = (*g)->token;
        // Sharing the mixer lets its lock be taken after the capture lock is released, and lets
        // the feed outlive the open recording.
        mixer = (*g)->mixer;
    }
    {
        auto m = mixer->lock();
        // A poisoned mixer does not fail the start; the piece being written is just left
        // unreported.
        if (!m.poisoned())
            if (const capture::Pieces* p = mix::pieces_of(*m)) out.writing = p->current;
    }
    out.feed = std::make_shared<MixerFeed>(std::move(mixer), out.id);
    out.microphone = started->microphone;
    out.system = started->system;
    out.devices = json::write(started->devices);
    return out;
}

// A recording with a stop pending already counts as gone, as does one whose place was taken by
// another token.
bool PluginDayCapture::gone(std::uint64_t id) {
    auto g = state_->lock();
    return !g->has_value() || (*g)->token != id || (*g)->session.pending_stop;
}

Status PluginDayCapture::stop(std::uint64_t id) {
    {
        auto g = state_->lock();
        // Already ended or replaced: success, so that a late stop cannot end somebody else's
        // recording.
        if (!g->has_value() || (*g)->token != id) return {};
    }
    auto summary = stop_recording(*state_);
    if (!summary) return fail(summary.error());
    std::lock_guard g(ended_m_);
    // Kept for the next news call on this token; a failed stop leaves no figures.
    ended_[id] = ended_figures(*summary);
    return {};
}

// Gathers what happened since the last call, and takes it out as it goes: closing figures, closed
// pieces and problems are each delivered once.
allday::CaptureNews PluginDayCapture::news(allday::CaptureFeed& feed) {
    allday::CaptureNews out;
    const std::uint64_t id = static_cast<MixerFeed&>(feed).recording;
    {
        std::lock_guard g(ended_m_);
        if (auto it = ended_.find(id); it != ended_.end()) {
            out.halves = std::move(it->second);
            ended_.erase(it);
        }
    }
    // The halves as the recording's session holds them now (the capture lock before the mixer's).
    std::optional<allday::HalvesLost> live;
    // Closing figures take precedence; the session is asked only when there are none, and only if
    // the token still matches.
    if (!out.halves) {
        auto g = state_->lock();
        if (g->has_value() && (*g)->token == id) {
            const RecordingSession& s = (*g)->session;
            live.emplace();
            live->mic_down = s.mic_down;
            live->sys_down = s.sys_down;
            live->halves_died = s.halves_died;
            live->halves_back = s.halves_back;
        }
    }
    auto m = mixer_of(feed).lock();
    if (m.poisoned()) {
        out.poisoned = true;
        return out;
    }
    if (live) {
        live->mic_lost = mix::half_gap_report(m->tracks[0].gaps);
        live->sys_lost = mix::half_gap_report(m->tracks[1].gaps);
        // Takes the larger loss, not the sum: 3 s filled on one half and 5 s on the other give 5.
        live->lost_sec = static_cast<double>(std::max(m->tracks[0].filled, m->tracks[1].filled)) / mix::kRate;
        live->gaps_at = gaps_so_far(*m);
        out.halves = std::move(live);
    }
    capture::Pieces* p = mix::pieces_of(*m);
    if (!p) return out;
    out.has_writer = true;
    for (auto& c : p->closed) out.finished.push_back({std::move(c.path), c.duration_sec, c.ended_at, c.number});
    // The entries were moved from, so the list is emptied under the same lock, before a new piece
    // can be added.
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

// Returns the first peak as it was, then fades both. With no louder sound in between, a peak of
// 0.8 reads 0.8 now and 0.8 * kLiveDecay next time, so the fading depends on how often this is
// called.
std::optional<float> PluginDayCapture::take_level(allday::CaptureFeed& feed) {
    auto m = mixer_of(feed).lock();
    if (m.poisoned()) return std::nullopt;
    const float first = m->peaks[0];
    m->peaks[0] *= allday::kLiveDecay;
    m->peaks[1] *= allday::kLiveDecay;
    return first;
}

}  // namespace mivo::capture::plugin
