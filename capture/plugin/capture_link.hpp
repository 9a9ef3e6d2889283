// The quit path's view of the capture: whether a recording is open and the capture gate, over the
// plugin's CaptureState.
#pragma once
#include <memory>

#include "capture/plugin/capture_state.hpp"
#include "capture/plugin/recorder.hpp"
#include "capture/audio/capture_halves.hpp"
#include "core/runtime/capture_link.hpp"

namespace mivo::capture::plugin {

class PluginCaptureLink final : public CaptureLink {
public:
    explicit PluginCaptureLink(std::shared_ptr<CaptureState> state) : state_(std::move(state)) {}
    bool capture_is_active() override { return plugin::capture_is_active(*state_); }
    bool set_capture_flag_once() override { return plugin::set_capture_flag_once(*state_); }
    bool capture_busy() override { return audio::capture_busy(); }
    void take_capture_busy() override { (void)audio::take_capture_busy(); }

private:
    std::shared_ptr<CaptureState> state_;
};

}  // namespace mivo::capture::plugin
