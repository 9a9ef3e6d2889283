// The pump of an open half: waits for its stream's event, drains every packet, reduces it to mono,
// places it on the machine clock at 48 kHz and pushes it into the recording's mixer (whose push
// also mixes, encodes and writes). It ends the half when the capture stops, when the followed
// default output changes, when the device fails, or when the half stops delivering.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/half.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/audio/capture_failure.hpp"
#include "capture/audio/capture_halves.hpp"
#include "capture/audio/silent_playback.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

struct PumpFormat {
    std::string device_id;        // the microphone's id; empty for the meeting's sound
    std::uint64_t channels = 0;
    std::uint32_t rate = 0;
    mivo::audio::SampleType type = mivo::audio::SampleType::float32;
    std::uint16_t bits = 32;
    bool continuous = true;       // the stream delivers packets even in silence
    bool process_loopback = false;
};

// A packet's frames as mono, straight from its bytes in the format the stream reports (16-bit
// integers are scaled): each frame's channel sum for the microphone, their mean for the meeting's
// sound. Never reads past the bytes the packet holds: a frame they hold only in part keeps the
// samples they hold, frames past them are silence. Whether any frame is not zero.
bool packet_mono(Half half, std::span<const std::byte> data, std::uint32_t frames, const PumpFormat& f,
                 std::vector<float>& mono);

std::optional<HalfFailure> pump_half(mivo::audio::Backend& be, mivo::audio::AudioClient& client, Half half, const PumpFormat& format,
                                     const mix::SharedMixer& mixer, const std::atomic<bool>& stop,
                                     SilentPlayback* silent);

struct RebuildRequest {
    std::optional<std::string> source_id;
    std::optional<std::string> mic_uid;
    std::optional<std::string> output_uid;
    bool microphone = true;
    bool system = true;
};

struct RebuildResult {
    std::optional<double> device_event_age;
    Nanos closed_after{0};
    Nanos opened_in{0};
    std::optional<double> device_start_secs;                          // left absent here
    std::optional<std::pair<std::string, double>> slowest_step;       // left absent here
    std::expected<Capture, CaptureError> capture;
    HalfHealth old_health;
};

// Stops the old capture (when given), prepares the mixer for the halves the request opens and opens
// them. `slots`: those of a capture whose other half keeps running (see open_capture).
RebuildResult reopen_capture_with_deadline(const mix::SharedMixer& mixer, const RebuildRequest& request,
                                           std::optional<Capture> old, Nanos teardown,
                                           std::optional<double> device_event_age,
                                           std::shared_ptr<HalfSlots> slots = nullptr);

// The half bodies run by the half threads.
std::optional<HalfFailure> run_mic_half(const mix::SharedMixer& mixer, const std::optional<std::string>& mic_uid,
                                        const std::atomic<bool>& stop, HalfReporter& reporter);
std::optional<HalfFailure> run_system_half(const mix::SharedMixer& mixer, std::optional<std::uint32_t> process_id,
                                           const std::optional<std::string>& output_uid, const std::atomic<bool>& stop,
                                           HalfReporter& reporter);

// Opening the meeting's sound on a client: initialise (loopback, event), attach the event, take
// the capture service, start the silent playback on the device (when there is one) and start.
struct LoopbackStream {
    std::optional<SilentPlayback> silent;
    std::unique_ptr<mivo::audio::AudioClient> client;
    mivo::audio::MixFormat format;
};
std::expected<LoopbackStream, HalfFailure> start_loopback_stream(std::shared_ptr<mivo::audio::Backend> be,
                                                                 std::unique_ptr<mivo::audio::AudioClient> client,
                                                                 const std::optional<mivo::audio::Endpoint>& device,
                                                                 bool follow_default);

struct OutputDevice {
    std::unique_ptr<mivo::audio::AudioClient> client;
    mivo::audio::Endpoint device;
    HalfReport report;
};
std::expected<OutputDevice, HalfFailure> open_output_device(mivo::audio::Backend& be, const std::optional<std::string>& output_uid);

CaptureError classify_mic_failure(const std::string& text);
CaptureError microphone_open_failure(const mivo::audio::Error& e);

// Refuses formats no stream can be read in: a channel count or rate outside format_in_range (0
// included), or samples that are neither 32-bit float nor 16-bit integers.
std::optional<HalfFailure> unreadable_format(const mivo::audio::MixFormat& f, std::string_view what);

// Whether the half could be opened right now; keeps nothing open.
bool probe_open_half(bool microphone, const std::optional<std::string>& uid);

}  // namespace mivo::capture::audio
