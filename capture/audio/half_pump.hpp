// The pump of an open half: its sink takes each packet the audio layer pushes, reduces it to mono
// and hands it to the half's mixing thread through a bounded queue (packet_queue.hpp); that thread
// places it on the machine clock at 48 kHz and pushes it into the recording's mixer (whose push
// also mixes, encodes and writes), so that the layer's thread never waits for the mixer lock, the
// encoder or the disk. Its watch, on the half's own thread, ends the half when the capture stops,
// when the followed default output changes, when the stream ends by itself, or when the half
// stops delivering.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/half.hpp"
#include "capture/mix/half_clock.hpp"
#include "capture/mix/shared_mixer.hpp"
#include "capture/audio/capture_failure.hpp"
#include "capture/audio/packet_queue.hpp"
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

// What a half's run has seen of its packets, and the silence rule it is judged by: a half that is
// expected to deliver and has delivered nothing for 4 s is silent; a microphone whose packets held
// only exact zeroes so far gets the all-zero test instead. No clock of its own: the instants come in.
struct DeliveryWatch {
    Nanos since{0};                // from when silence is measured
    bool delivered = false;        // at least one packet arrived
    bool heard = false;            // at least one packet held a sample other than exactly zero
    bool expect = true;            // silence in delivery counts against the half
    bool process_loopback = false; // a per-process capture that has not delivered a silent packet yet
    bool zero_test = false;        // the all-zero test is armed (microphone only)

    enum class Verdict : std::uint8_t { runs, silent, zero_test };

    static DeliveryWatch start(Half half, const PumpFormat& format, bool zero_test, Nanos now);
    // A packet at `now`; `all_zero`: every sample of it was exactly zero.
    void packet(bool all_zero, Nanos now);
    Verdict check(Nanos now) const;
};

// Where an open half's packets go. The layer calls it on its own thread, which only makes each
// packet mono, notes it in the watch and queues it; the sink's mixing thread ("mivo-mix-mic",
// "mivo-mix-sound") places what waits, in order, each packet as it would have been placed when it
// came. The half's thread reads what it has seen (watch, failure). A packet after the stop flag is
// dropped; one that finds the queue full is dropped and its frames stay a hole at their place
// (counted as lost); a failure inside the program while handling one (an exception) ends the half
// as a failure of its own. Should no mixing thread start, the layer's thread places the packets.
class HalfSink final : public mivo::audio::CaptureSink {
public:
    // Takes the mixer lock to note the microphone's rate and whether its all-zero test is armed.
    HalfSink(Half half, PumpFormat format, mix::SharedMixer mixer, Clock& clock, const std::atomic<bool>& stop);
    // Places what still waits, then ends the mixing thread. The stream must be stopped first.
    ~HalfSink() override;
    HalfSink(const HalfSink&) = delete;
    HalfSink& operator=(const HalfSink&) = delete;

    void packet(const mivo::audio::Packet& p) override;
    void ended(const mivo::audio::Error& why) override;

    const PumpFormat& format() const { return format_; }
    const mix::SharedMixer& mixer() const { return mixer_; }
    // The layer told that the machine's devices changed: the half's thread looks at once.
    void device_news();
    // Whether device news came since the last call.
    bool take_device_news();
    // Waits at most `limit` on the clock for the half's stream to end (or for a packet after the
    // stop, or for device news); how it ended, if it did.
    std::optional<HalfFailure> wait_for_end(Nanos limit);
    DeliveryWatch watch();
    // Waits until every packet handed on so far is in the mixer.
    void settle();
    // The frames that wait for the mixing thread, and those dropped because the queue was full.
    std::uint64_t waiting_frames();
    std::uint64_t dropped_frames();

private:
    void hand_on(const mivo::audio::Packet& p);
    void mix_loop();
    // Places one queued packet, a failure inside the program ending the half.
    void place_guarded(QueuedPacket& q);
    void place(QueuedPacket& q);
    void end(HalfFailure failure);

    Half half_;
    PumpFormat format_;
    mix::SharedMixer mixer_;
    Clock& clock_;
    const std::atomic<bool>& stop_;
    // The mixing thread's own.
    mix::HalfClock hclock_;
    std::vector<float> placed_buffer_;  // the placed samples' storage, kept from packet to packet
    std::vector<float> silence_;        // a dropped stretch, placed but not stored
    bool proved_ = false;               // a microphone's sound was heard (and noted in the mixer)
    bool dropping_ = false;             // the last packet placed was a drop (noted once a run)
    // Shared by the layer's thread and the mixing thread.
    std::mutex qm_;
    std::condition_variable queued_;    // wakes the mixing thread
    std::condition_variable settled_;   // the mixing thread is done with what it took
    PacketQueue queue_;
    bool quit_ = false;
    bool mixing_ = false;               // the mixing thread holds packets it took
    std::thread mixing_thread_;         // none: the layer's thread places the packets
    // Shared with the half's thread.
    std::mutex m_;
    std::condition_variable cv_;
    DeliveryWatch watch_;
    std::optional<HalfFailure> failure_;
    bool news_ = false;
};

// The watch of a half whose stream runs into `sink`, on the half's thread: ends the run when the
// stop flag is raised (nothing), when the followed default output changes (looked at once the
// layer tells of device news, and once a second), when the stream ends by itself, or when the
// silence rule ends it. The stream is stopped before it returns.
std::optional<HalfFailure> pump_half(mivo::audio::Backend& be, mivo::audio::CaptureStream& stream, HalfSink& sink,
                                     const std::atomic<bool>& stop, SilentPlayback* silent);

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
RebuildResult reopen_capture_with_deadline(const std::shared_ptr<mivo::audio::Backend>& be, const mix::SharedMixer& mixer, const RebuildRequest& request,
                                           std::optional<Capture> old, Nanos teardown,
                                           std::optional<double> device_event_age,
                                           std::shared_ptr<HalfSlots> slots = nullptr);

// The half bodies run by the half threads.
std::optional<HalfFailure> run_mic_half(const std::shared_ptr<mivo::audio::Backend>& be, const mix::SharedMixer& mixer, const std::optional<std::string>& mic_uid,
                                        const std::atomic<bool>& stop, HalfReporter& reporter);
std::optional<HalfFailure> run_system_half(const std::shared_ptr<mivo::audio::Backend>& be, const mix::SharedMixer& mixer, std::optional<std::uint32_t> process_id,
                                           const std::optional<std::string>& output_uid, const std::atomic<bool>& stop,
                                           HalfReporter& reporter);

// A started capture of the meeting's sound: the silent playback on its output device (when it
// has one), the sink it fills and its stream (stopped first when this goes).
struct LoopbackStream {
    std::optional<SilentPlayback> silent;
    std::unique_ptr<HalfSink> sink;
    std::unique_ptr<mivo::audio::CaptureStream> stream;
};
// Starts the silent playback on the device (when there is one; none for a per-process capture)
// and then the stream into a sink of its own.
std::expected<LoopbackStream, HalfFailure> start_loopback_stream(std::shared_ptr<mivo::audio::Backend> be,
                                                                 std::unique_ptr<mivo::audio::CaptureStream> stream,
                                                                 const std::optional<mivo::audio::Endpoint>& device,
                                                                 bool follow_default, const mix::SharedMixer& mixer,
                                                                 const std::atomic<bool>& stop);

struct OutputDevice {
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
bool probe_open_half(const std::shared_ptr<mivo::audio::Backend>& be, bool microphone, const std::optional<std::string>& uid);

}  // namespace mivo::capture::audio
