// The dictation microphone: one "dictate-mic" thread per press opens the chosen input device (or the
// default one), and the device's blocks are turned into mono 16 kHz 16-bit chunks of 1600 samples
// (100 ms) by linear interpolation. Every chunk goes to the press's speech feed, its kept audio, its
// tally and the pages ("dictate-level").
//
// Devices come from the audio layer (platform/audio): the sim backend in tests, PulseAudio on Linux.
// Every wait on a device has a limit: a device that never opens fails the press instead of holding it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dictation/engine/feed.hpp"
#include "dictation/engine/host.hpp"
#include "dictation/engine/keep_writer.hpp"
#include "platform/audio/audio.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::dictation {

inline constexpr std::size_t kChunkSamples = 1600;
// How long a press waits for its microphone to open.
inline constexpr Nanos kMicOpenLimit = std::chrono::seconds(5);
// The failure of a press when the system offers no microphone at all.
inline constexpr std::string_view kNoMicrophone = "no microphone";

// Where full chunks go. Held behind its own lock; shared with the chunker.
struct ChunkFanOut {
    KeepSender keep;
    DictationHost* host = nullptr;
    std::shared_ptr<ChunkTally> tally;
    FeedSender feed;
};

void fan_out_chunk(ChunkFanOut& fan, std::vector<std::uint8_t> bytes, float rms);

// The converter of one open stream.
class MicChunker {
public:
    MicChunker(std::shared_ptr<Guarded<ChunkFanOut>> fan, double device_rate);
    void feed_f32(std::span<const float> block, std::size_t channels);
    void feed_i16(std::span<const std::int16_t> block, std::size_t channels);
    // Hands the buffered samples on as one (possibly short) chunk.
    void push_chunk();
    // The closing flush: a partial chunk, if any.
    void flush() {
        if (!samples_.empty()) push_chunk();
    }

private:
    void take_frame(float x);
    std::vector<std::int16_t> samples_;
    std::shared_ptr<Guarded<ChunkFanOut>> fan_;
    double step_;
    double position_ = 0.0;
    float previous_ = 0.0f;
};

// One sample of output: clamped to -1..1, times 32767, truncated; NaN gives 0.
std::int16_t to_sample(float y);

// ---- devices ----

struct InputDevice {
    std::string shown;  // the name the pages show and hand back ("USB Audio (1 of 2)")
    audio::Endpoint endpoint;
};

// Every input device with its shown name, in the system's order; an empty list when the devices
// cannot be listed.
std::vector<InputDevice> list_input_device_names(audio::Backend& backend);

// {"default": the default device's own name or null, "devices": [shown names]}.
struct MicsAnswer {
    std::optional<std::string> default_name;
    std::vector<std::string> devices;
};
MicsAnswer list_input_devices(audio::Backend& backend);
std::string write_mics_answer(const MicsAnswer& answer);

// An open, running capture: the audio layer hands its packets to the chunker until stopped.
class MicStream {
public:
    virtual ~MicStream() = default;
    // Stops capture: no block is handled afterwards.
    virtual void close() = 0;
};

struct OpenedStream {
    std::unique_ptr<MicStream> stream;
    std::string name;
    std::uint32_t rate = 0;
    std::shared_ptr<Guarded<MicChunker>> chunker;  // the closing flush works on it
};

// Opens the device at its own format (refusing a rate or channel count of 0 and formats other than
// 32-bit float and 16-bit integer) and starts reading it.
Result<OpenedStream> open_input_stream(audio::Backend& backend, const InputDevice& device,
                                       std::shared_ptr<Guarded<ChunkFanOut>> fan,
                                       std::function<void(std::string)> on_error);

// ---- the microphone thread of one press ----

struct MicThread {
    Sender<bool> stop;
    std::thread thread;
    std::string device;
    std::uint32_t device_rate = 0;
    std::uint64_t mic_open_ms = 0;
    bool fell_back = false;

    MicThread() = default;
    MicThread(MicThread&&) noexcept = default;
    MicThread& operator=(MicThread&&) noexcept;
    ~MicThread();
};

// Where a running stream's failure goes: the feed while its stream reads it, else a "mic" failure.
struct MicFailureSink {
    std::function<void(std::string)> fail_dictation;  // stage "mic" for this press
    FeedSender feed;
};

Result<MicThread> open_mic_thread(std::shared_ptr<audio::Backend> backend, std::optional<std::string> wanted, ChunkFanOut fan,
                                  MicFailureSink failures);
// Sends the stop signal and waits for the thread, which closes the stream and flushes the last chunk.
void stop_mic_thread(MicThread& mic);

}  // namespace mivo::dictation
