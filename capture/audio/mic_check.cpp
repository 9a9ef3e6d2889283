/*
 * Answers the microphone check through a probe of two callables, one that reads the consent
 * switches and one that listens. system_mic_probe binds both to the backend; mic_check picks one
 * by the recording state, so no listening test runs during a recording.
 */
#include "capture/audio/mic_check.hpp"

#include <chrono>

#include "capture/audio/devices.hpp"
#include "capture/audio/mic_privacy.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace mivo::capture::audio {
namespace {

// The number is carried over as it is, so MicPrivacy and the byte values that records knows must
// agree.
std::optional<records::MicSwitch> switch_of(std::optional<MicPrivacy> p) {
    if (!p) return std::nullopt;
    return records::mic_switch_from_byte(static_cast<std::uint8_t>(*p));
}

}  // namespace

MicProbe system_mic_probe(std::shared_ptr<mivo::audio::Backend> be) {
    MicProbe p;
    p.privacy = [be] { return switch_of(microphone_privacy_state(*be)); };
    p.listen = [be](const std::optional<std::string>& uid) -> std::optional<ListenOutcome> {
        // The job holds its own copies of the backend pointer and the id.
        auto done = run_blocking<ListenOutcome>([be, uid]() -> Result<ListenOutcome> {
            auto r = try_listen_mic(*be, std::chrono::milliseconds(1000), uid);
            return ListenOutcome{switch_of(r.privacy), r.found, r.muted, r.started, r.heard};
        });
        if (!done) return std::nullopt;
        return *done;
    };
    return p;
}

std::optional<records::MicCheck> mic_check(const MicProbe& probe, bool recording, std::optional<std::string> uid) {
    if (recording) return records::mic_check_while_recording(probe.privacy ? probe.privacy() : std::nullopt);
    // An empty id counts as no choice.
    if (uid && uid->empty()) uid.reset();
    auto heard = probe.listen ? probe.listen(uid) : std::nullopt;
    if (!heard) return std::nullopt;
    records::MicCheck c;
    c.switch_ = heard->switch_;
    // With a denying switch nothing was listened to, so the device flags are not copied as if they
    // were findings.
    c.listened = !heard->switch_;
    if (c.listened) {
        c.device = heard->device;
        c.muted = heard->muted;
        c.opened = heard->opened;
        c.sound = heard->sound;
    }
    return c;
}

std::optional<std::string> settings_page(std::string_view key) {
    if (key == "mic") return "ms-settings:privacy-microphone";
    if (key == "sound") return "ms-settings:sound";
    return std::nullopt;
}

}  // namespace mivo::capture::audio
