#include "capture/audio/process_loopback.hpp"

namespace mivo::capture::audio {

HalfFailure loopback_failure(const mivo::audio::LoopbackFailure& f) {
    using S = mivo::audio::LoopbackFailure::Stage;
    switch (f.stage) {
        case S::call_failed:
        case S::activation_failed: return half_failure(per_process_refused(f.error));
        case S::timed_out: return plain_failure("process loopback activation timed out");
        case S::no_interface: return half_failure(no_audio_client());
        case S::no_event:
        case S::result_call_failed:
        case S::no_audio_client: break;
    }
    return half_failure(windows_failure(f.error));
}

std::expected<std::unique_ptr<mivo::audio::AudioClient>, HalfFailure> activate_process_loopback(
    mivo::audio::Backend& be, std::uint32_t process_id, mivo::audio::LoopbackMode mode) {
    auto r = be.activate_process_loopback(process_id, mode, std::chrono::milliseconds(5000));
    if (!r) return std::unexpected(loopback_failure(r.error()));
    if (!*r) return std::unexpected(half_failure(no_audio_client()));
    return std::move(*r);
}

}  // namespace mivo::capture::audio
