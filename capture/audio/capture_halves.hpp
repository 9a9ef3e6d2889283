// The two capture halves of a recording, each on a thread of its own: the microphone ("mivo-mic",
// half 0) and the meeting's sound ("mivo-system", half 1). open_capture starts them, waits at most
// 2.5 s for both to say whether they opened, and hands back the Capture with the per-half failure
// slots that the halves fill when they fail. Each half stops on its own flag, so that one half can
// be opened again while the other keeps running.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/half.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/session/half_health.hpp"
#include "capture/audio/capture_failure.hpp"
#include "core/runtime/one_reply.hpp"
#include "core/records/device_choice.hpp"
#include "core/records/start_request.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::capture::audio {

struct HalfReport {
    std::string name;
    std::string uid;
    bool fell_back = false;
    friend bool operator==(const HalfReport&, const HalfReport&) = default;
};

struct HalfOff {};
struct HalfOpened {
    HalfReport report;
};
struct HalfPending {};
struct HalfFailed {
    HalfFailure failure;
};
using HalfOutcome = std::variant<HalfOff, HalfOpened, HalfPending, HalfFailed>;

using HalfSlots = Guarded<std::array<HalfSlot, 2>>;
using HalfAnswer = std::variant<HalfReport, HalfFailure>;

struct HalfThread {
    Half half = Half::mic;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> came_up;
    std::shared_ptr<std::atomic<bool>> stop;
};

struct OpenReport {
    bool mic_live = false;
    bool system_live = false;
    records::DeviceChoice devices;
};

struct Capture {
    std::vector<HalfThread> halves;  // the meeting's sound first, then the microphone
    std::shared_ptr<HalfSlots> slots;
    bool mic_live = false;
    bool system_live = false;
    records::DeviceChoice devices;
};

// Owned by a half's thread: how it answers open_capture and where it notes its failure.
struct HalfReporter {
    std::optional<OneReply<HalfAnswer>::Sender> sender;
    std::shared_ptr<std::atomic<bool>> came_up;
    std::shared_ptr<HalfSlots> slots;
    Half half = Half::mic;
};

// The process id a sourceId names (the start request's reading of it).
using records::source_process_id;

// `slots`: where the halves note their failures (a Capture whose other half keeps running hands in
// its own, see adopt_halves); new ones when none are given.
std::expected<Capture, CaptureError> open_capture(const std::shared_ptr<mivo::audio::Backend>& be, mix::SharedMixer mixer, const std::optional<std::string>& source_id,
                                                  bool microphone, bool system,
                                                  const std::optional<std::string>& mic_uid,
                                                  const std::optional<std::string>& output_uid,
                                                  std::shared_ptr<HalfSlots> slots = nullptr);

// Now on the machine clock the halves place their audio on (seconds of its boot clock).
double capture_clock_secs(mivo::audio::Backend& be);

HalfHealth capture_health(const Capture& capture);
void stop_capture_halves(Capture& capture);
// Stops one half (waits for its thread, as stop_capture_halves does) and empties its failure slot;
// the other half runs on. Gives the health as it was before the slot was emptied.
HalfHealth stop_capture_half(Capture& capture, Half half);
// Whether the capture has a thread of that half that came up and has noted no failure.
bool half_running(const Capture& capture, Half half);
// Takes the halves of `fresh` (opened with `into`'s slots) into `into`: their threads, and for the
// halves named (the ones opened again) whether they are live and their devices.
void adopt_halves(Capture& into, Capture&& fresh, bool microphone, bool system);
inline void capture_close(Capture& capture) { stop_capture_halves(capture); }
void release_capture(std::optional<Capture>& capture);
inline void release_capture_2(std::optional<Capture>& capture) { release_capture(capture); }

// The process-wide capture-busy flag ("closing" to the quit guards).
bool capture_busy();
bool take_capture_busy();
// Raises the flag; true when this call raised it. Only the capture claim (under the capture lock,
// with no recording open) may call it.
bool raise_capture_busy();

void report_half_opened(HalfReporter& r, HalfReport report);
void report_half_failed(HalfReporter& r, HalfFailure failure);

// One half's answer within the deadline (a half that was not started gives HalfOff).
HalfOutcome wait_for_half(Clock& clock, const std::shared_ptr<OneReply<HalfAnswer>>& channel, Nanos deadline,
                          std::string_view wait_name);
std::expected<OpenReport, CaptureError> combine_half_outcomes(const HalfOutcome& mic, const HalfOutcome& system);

}  // namespace mivo::capture::audio
