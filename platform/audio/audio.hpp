// The audio layer under the capture code: devices with friendly names and buses, audio clients
// with their mix format, shared-mode capture and render streams driven by an event, packets with
// their SILENT / TIMESTAMP_ERROR flags and positions, audio sessions with process ids, per-process
// loopback activation, mute, and a few values that describe the machine. Failures carry an
// HRESULT-like code and the system's message for it, so the capture code can show and search them.
//
// Two backends fill this interface: `sim` (scripted devices on any Clock) and `linux` (PulseAudio).
// The capture code reaches the chosen one through backend(); tests install their own.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "platform/audio/os_version.hpp"

namespace mivo::audio {

// A failure of the layer: an HRESULT-like code and the system's message for it (may be empty).
struct Error {
    std::uint32_t code = 0;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using AResult = std::expected<T, Error>;
using AStatus = std::expected<void, Error>;

inline std::unexpected<Error> fail_code(std::uint32_t code, std::string message = {}) {
    return std::unexpected<Error>(Error{code, std::move(message)});
}

// The codes the capture code tells apart, and a few more the backends give.
namespace codes {
inline constexpr std::uint32_t kFail = 0x80004005;             // unspecified failure
inline constexpr std::uint32_t kPointer = 0x80004003;          // a call gave no object
inline constexpr std::uint32_t kNoInterface = 0x80004002;
inline constexpr std::uint32_t kAccessDenied = 0x80070005;
inline constexpr std::uint32_t kNotFound = 0x80070490;         // element not found
inline constexpr std::uint32_t kNotSupported = 0x80070032;
inline constexpr std::uint32_t kTimeout = 0x800705B4;          // the operation timed out
inline constexpr std::uint32_t kOutOfMemory = 0x8007000E;
inline constexpr std::uint32_t kInvalidArg = 0x80070057;
inline constexpr std::uint32_t kDeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t kNotInitialized = 0x88890001;
inline constexpr std::uint32_t kAlreadyInitialized = 0x88890002;
inline constexpr std::uint32_t kUnsupportedFormat = 0x88890008;
inline constexpr std::uint32_t kServiceNotRunning = 0x88890010;
inline constexpr std::uint32_t kWrongEndpointType = 0x88890003;
inline constexpr std::uint32_t kBufferTooLarge = 0x88890006;
}  // namespace codes

// The system's message for a code, as the backends give it ("" when there is none).
std::string message_for_code(std::uint32_t code);

// A failure as text: its message, a blank and the code in parentheses ("… (0x80070490)"), or the
// code alone ("0x80070490") when there is no message.
std::string error_text(const Error& e);
// "0x" and eight upper-case hexadecimal digits.
std::string code_text(std::uint32_t code);

enum class Flow : std::uint8_t { render = 0, capture = 1 };
enum class Role : std::uint8_t { console = 0, communications = 1 };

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

// Stream flags of initialize().
inline constexpr std::uint32_t kStreamLoopback = 0x20000;
inline constexpr std::uint32_t kStreamEventCallback = 0x40000;

// Packet flags.
inline constexpr std::uint32_t kFlagDiscontinuity = 1;
inline constexpr std::uint32_t kFlagSilent = 2;
inline constexpr std::uint32_t kFlagTimestampError = 4;

// One captured packet. `data` stays valid until release_packet (or the client's end); it holds at
// most frames × block align bytes and may be empty (no data).
struct Packet {
    std::span<const std::byte> data;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t device_position = 0;  // frames since the stream started, at the device's rate
    std::uint64_t boot_time_100ns = 0;     // boot-clock time of the first frame in 100 ns units; 0 unknown
};

// The 16-byte audio-session GUID that initialize() may place a stream in.
struct SessionGuid {
    std::array<std::uint8_t, 16> bytes{};
};

// A shared-mode audio client on one endpoint (or on a per-process loopback). A client is used by
// one thread at a time; it may be released on another.
class AudioClient {
public:
    virtual ~AudioClient() = default;

    virtual AResult<MixFormat> mix_format() = 0;
    // Shared mode. buffer: the buffer duration. A loopback stream on a render endpoint hears what
    // the endpoint plays; a stream on a capture endpoint hears the microphone; without the loopback
    // flag a render endpoint's client is a render stream.
    virtual AStatus initialize(std::uint32_t stream_flags, Nanos buffer, const MixFormat& format,
                               const std::optional<SessionGuid>& session) = 0;
    // Creates the client's event and attaches it (event-driven streams).
    virtual AStatus attach_event() = 0;
    // Makes the client a capture stream (take_packet, release_packet) or a render stream
    // (buffer_frames, queued_frames, render_silence).
    virtual AStatus capture_service() = 0;
    virtual AStatus render_service() = 0;
    virtual AStatus start() = 0;
    virtual AStatus stop() = 0;

    // Waits at most `limit` for the event: true when it was signalled, false on a time-out;
    // a failure is a failed wait.
    virtual AResult<bool> wait(Nanos limit) = 0;
    // Capture: the next packet (frames 0 when none is ready), then release_packet with its frames.
    virtual AResult<Packet> take_packet() = 0;
    virtual AStatus release_packet(std::uint32_t frames) = 0;
    virtual AResult<std::uint32_t> next_packet_size() = 0;

    // Render: buffer size and queued frames, and handing the device frames marked silent.
    virtual AResult<std::uint32_t> buffer_frames() = 0;
    virtual AResult<std::uint32_t> queued_frames() = 0;
    virtual AStatus render_silence(std::uint32_t frames) = 0;
};

// One audio session on an endpoint: the process that owns it and whether it is active now.
struct AudioSession {
    std::uint32_t process_id = 0;
    bool active = false;
};

// Per-process loopback modes.
enum class LoopbackMode : std::uint32_t { include_tree = 0, exclude_tree = 1 };

// How a per-process loopback activation failed.
struct LoopbackFailure {
    enum class Stage : std::uint8_t {
        no_event,          // the completion event could not be made
        call_failed,       // the activation call failed or gave no operation
        timed_out,         // no completion within the limit
        result_call_failed,// asking the operation for its result failed
        activation_failed, // the activation's own result is a failure
        no_interface,      // no interface came back
        no_audio_client,   // the interface is no audio client
    };
    Stage stage = Stage::call_failed;
    Error error;
};

// The microphone consent switches, in precedence order.
enum class ConsentSwitch : std::uint8_t { device = 0, user = 1, desktop_apps = 2, this_app = 3 };

class Backend {
public:
    virtual ~Backend() = default;

    // The clock every wait of this backend goes through.
    virtual Clock& clock() = 0;

    // The device enumerator: fails when the audio system cannot be reached.
    virtual AStatus enumerator() = 0;
    // Active endpoints of a flow, in the system's order.
    virtual AResult<std::vector<Endpoint>> endpoints(Flow flow) = 0;
    virtual AResult<Endpoint> default_endpoint(Flow flow, Role role) = 0;
    // The endpoint with that id and flow, active or not; none when there is no such endpoint.
    virtual std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) = 0;
    // An audio client on an endpoint.
    virtual AResult<std::unique_ptr<AudioClient>> activate(const Endpoint& endpoint) = 0;
    // Per-process loopback of a process tree: waits at most `limit` for the activation.
    virtual std::expected<std::unique_ptr<AudioClient>, LoopbackFailure> activate_process_loopback(
        std::uint32_t process_id, LoopbackMode mode, Nanos limit) = 0;
    // The endpoint's mute state.
    virtual AResult<bool> muted(const Endpoint& endpoint) = 0;
    // The sessions on an endpoint.
    virtual AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) = 0;
    // The image file name of a process ("zoom.exe"); none when it cannot be had.
    virtual std::optional<std::string> process_image_name(std::uint32_t process_id) = 0;
    virtual std::uint32_t own_process_id() = 0;

    // The operating system's version key of this backend's machine.
    virtual OsVersion& os_version() = 0;
    // The "Value" text of a microphone consent switch; none when absent or unreadable.
    virtual std::optional<std::string> consent_value(ConsentSwitch which) = 0;
    // Whether an output's loopback delivers audio only while some stream plays on the output, so
    // that the meeting's half keeps a silent one playing there.
    virtual bool loopback_needs_playback() { return true; }
};

// The process-wide backend. Until one is installed every call fails with "no audio layer was
// chosen" (and the clock is the system clock).
Backend& backend();
// Installs the backend for the whole process (tests install a fresh one per case).
void install_backend(std::shared_ptr<Backend> b);
std::shared_ptr<Backend> installed_backend();

}  // namespace mivo::audio
