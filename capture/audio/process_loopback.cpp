/*
 * Opens the backend's per-process capture stream within the time limit and turns any error into
 * the half's failure, so that callers meet a single failure type.
 */
#include "capture/audio/process_loopback.hpp"

namespace mivo::capture::audio {

HalfFailure loopback_failure(const mivo::audio::Error& e) {
    switch (e.kind) {
        case mivo::audio::Error::Kind::unsupported: return half_failure(per_process_refused(e));
        case mivo::audio::Error::Kind::timed_out: return plain_failure("process loopback activation timed out");
        // Every other kind leaves the switch for the layer's own words, so a kind without a case
        // still gives a failure.
        default: break;
    }
    return half_failure(layer_failure(e));
}

std::expected<std::unique_ptr<mivo::audio::CaptureStream>, HalfFailure> activate_process_loopback(
    mivo::audio::Backend& be, std::uint32_t process_id, mivo::audio::LoopbackMode mode) {
    auto r = be.open_process_loopback(process_id, mode, kProcessLoopbackLimit);
    if (!r) return std::unexpected(loopback_failure(r.error()));
    return std::move(*r);
}

}  // namespace mivo::capture::audio
