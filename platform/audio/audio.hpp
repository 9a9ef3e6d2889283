// The audio layer under the capture and dictation code, written from what they do with it: list the
// devices and the default ones, ask what format a device delivers, open a capture of it (an
// input's sound, or what an output plays: its loopback, or one process tree's sound) and have the
// layer push the packets with the time they were heard into a sink the caller hands in, keep an
// output's loopback flowing while nothing plays, and read the mute state, the audio sessions and a
// few values that describe the machine.
//
// Failures are this program's own: a kind that the callers tell apart and a sentence for a person
// (the callers put their own words before it, "could not open the microphone: …").
//
// Two backends fill this interface: `sim` (scripted devices on any Clock) and `linux` (PulseAudio).
// The program's start chooses one (app/audio_choice.hpp) and hands it to the capture and the
// dictation engine, which pass it on to whatever opens a device; tests hand in their own.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "platform/audio/os_version.hpp"

namespace mivo::audio {

// A failure of the layer.
struct Error {
    enum class Kind : std::uint8_t {
        unreachable,  // the sound system does not answer (or no audio layer was chosen)
        no_device,    // there is no such device, or no default one
        device_gone,  // the device went away (unplugged, reconfigured) while it was in use
        denied,       // the system refused access
        unsupported,  // the device or the layer cannot do it (a format, per-process loopback)
        timed_out,    // the system did not answer in time
        failed,       // anything else
    };
    Kind kind = Kind::failed;
    std::string text;  // one sentence for a person, starting lower case
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using AResult = std::expected<T, Error>;
using AStatus = std::expected<void, Error>;

inline std::unexpected<Error> fail_with(Error::Kind kind, std::string text) {
    return std::unexpected<Error>(Error{kind, std::move(text)});
}

enum class Flow : std::uint8_t { render = 0, capture = 1 };
// Which default device: the one every stream goes to, or the one for calls (streams of the role
// "phone", as PulseAudio names it).
enum class Role : std::uint8_t { general = 0, phone = 1 };

enum class SampleType : std::uint8_t { float32, int16, other };

// A stream format: frames per second, channels per frame and the sample type.
struct MixFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleType type = SampleType::float32;
    std::uint16_t bits_per_sample = 32;

    std::uint32_t bytes_per_sample() const { return bits_per_sample / 8u; }
    std::uint32_t block_align() const { return bytes_per_sample() * channels; }
    bool is_float32() const { return type == SampleType::float32 && bits_per_sample == 32; }
    friend bool operator==(const MixFormat&, const MixFormat&) = default;
};

// The fixed format of per-process loopback: 48 000 Hz, 2 channels, 32-bit float.
inline constexpr MixFormat kLoopbackFormat{48'000, 2, SampleType::float32, 32};

// One audio endpoint.
struct Endpoint {
    std::string id;    // stable id text; the pages store it and send it back
    std::string name;  // friendly name; may be empty when the system has none
    Flow flow = Flow::capture;
    bool active = true;
    // What the endpoint is connected through, as the system's enumerator word (lower or upper
    // case): "bthenum" for Bluetooth, "usb", "pci", "root" for software devices; "" when unknown.
    std::string connection;
};

// A run of captured frames. `data` holds at most frames × block align bytes in the stream's format
// and stays valid for the call that hands it over; empty data means the frames are silence.
struct Packet {
    std::span<const std::byte> data;
    std::uint32_t frames = 0;
    std::uint64_t position = 0;      // frames since the stream started, at the device's rate
    std::optional<Nanos> heard_at;   // boot-clock time at which the first frame was heard; none when unknown
};

// Where a running capture's audio goes. The layer calls it on a thread of its own, one call at a
// time and in the stream's order, from start() until stop() has returned or the stream ended; it
// must not call back into the layer, and it should be quick (the layer's other streams wait).
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    virtual void packet(const Packet& p) = 0;
    // The stream ended by itself (its device went, the sound system went): nothing follows.
    virtual void ended(const Error& why) = 0;
};

// A capture set up on a device (or on a per-process loopback) in one format; it delivers once
// started. Destroying it stops it.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual const MixFormat& format() const = 0;
    // Starts delivering into `sink`, which must outlive the stream's stop. A stream starts once.
    virtual AStatus start(CaptureSink& sink) = 0;
    // Stops delivering: once it returns the sink is not called again. A second stop does nothing.
    virtual void stop() = 0;
};

// What keeps an output's loopback delivering while nothing else plays there; it lets go when
// destroyed.
class OutputHold {
public:
    virtual ~OutputHold() = default;
};

// What keeps the news of the machine's devices coming (Backend::watch_devices); once it is
// destroyed (its destructor has returned) the news stops and no call of it is running.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
};

// One audio session on an endpoint: the process that owns it and whether it is active now.
struct AudioSession {
    std::uint32_t process_id = 0;
    bool active = false;
};

// Per-process loopback: one process tree's sound, or everything but one tree.
enum class LoopbackMode : std::uint32_t { include_tree = 0, exclude_tree = 1 };

// The microphone access switches a machine may keep, in precedence order.
enum class ConsentSwitch : std::uint8_t { device = 0, user = 1, desktop_apps = 2, this_app = 3 };

class Backend {
public:
    virtual ~Backend() = default;

    // The clock every wait of this backend goes through.
    virtual Clock& clock() = 0;

    // Whether the sound system answers.
    virtual AStatus reachable() = 0;
    // Active endpoints of a flow, in the system's order.
    virtual AResult<std::vector<Endpoint>> endpoints(Flow flow) = 0;
    // The default endpoint of a flow for a role; no_device when there is none.
    virtual AResult<Endpoint> default_endpoint(Flow flow, Role role) = 0;
    // The endpoint with that id and flow, active or not; none when there is no such endpoint.
    virtual std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) = 0;

    // The format a capture of the endpoint delivers: a capture endpoint's input, a render
    // endpoint's loopback (what it plays).
    virtual AResult<MixFormat> capture_format(const Endpoint& endpoint) = 0;
    // A capture of the endpoint in that format (the one capture_format gives), not yet started.
    // `buffer`: how much audio the stream may hold; packets come about a tenth of it at a time
    // (at least 10 ms).
    virtual AResult<std::unique_ptr<CaptureStream>> open_capture(const Endpoint& endpoint, const MixFormat& format,
                                                                 Nanos buffer) = 0;
    // A capture of a process tree's sound (or of everything but it) in kLoopbackFormat, not yet
    // started; waits at most `limit` for the system to set it up.
    virtual AResult<std::unique_ptr<CaptureStream>> open_process_loopback(std::uint32_t process_id, LoopbackMode mode,
                                                                          Nanos limit) = 0;
    // Keeps an output's loopback delivering (silence too) while nothing plays on it, for as long as
    // the hold lives. No hold (null) where the loopback delivers all the time anyway.
    virtual AResult<std::unique_ptr<OutputHold>> hold_output(const Endpoint& output) = 0;

    // Calls `changed` whenever a device comes or goes or a default device changes, on a thread of
    // the layer, one call at a time, while the watch lives; it must be quick and must not call
    // back into the layer. Null where the layer tells of no such news (the callers look again
    // from time to time instead).
    virtual std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }

    // The endpoint's mute state.
    virtual AResult<bool> muted(const Endpoint& endpoint) = 0;
    // The sessions on an endpoint.
    virtual AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) = 0;
    // The program a process runs, by the name the meeting-application list (core/records/
    // sound_sources) knows it, that list's fixed texts ("zoom.exe" for Zoom); another program by its
    // own name; none when it cannot be had.
    virtual std::optional<std::string> process_program_name(std::uint32_t process_id) = 0;
    virtual std::uint32_t own_process_id() = 0;

    // The operating system's version key of this backend's machine.
    virtual OsVersion& os_version() = 0;
    // The setting of a microphone access switch ("allow", "deny", as the machine writes it); none
    // where the machine has no such switch (a Linux machine has none) or it cannot be read.
    virtual std::optional<std::string> mic_switch_setting(ConsentSwitch which) = 0;

    // Calls `changed` (on a thread of the layer's, which it must not block nor call back into the
    // layer from) each time the devices, the defaults or the streams that play and record on them may
    // have changed: what endpoints(), default_endpoint() and sessions() answer. Answers false where
    // the layer cannot tell, and then calls nothing. One watcher; a later one replaces it.
    virtual bool watch_changes(std::function<void()> changed) {
        (void)changed;
        return false;
    }
};

// A backend with no machine behind it: every device call fails with "no audio layer was chosen",
// the machine describes nothing and the clock is the system clock. What a part built without an
// audio layer answers (the program's start always hands one in).
std::shared_ptr<Backend> no_backend();

}  // namespace mivo::audio
