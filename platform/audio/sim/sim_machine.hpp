// The simulated machine: its input and output devices with their formats and signals, the
// defaults, the scripted device events, the audio sessions and processes, the operating system
// values and the faults. Read from MIVO_SIM (a JSON file) or built by tests in code.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"
#include "core/runtime/result.hpp"

namespace mivo::audio::sim {

struct Signal {
    enum class Kind : std::uint8_t { tone, wav, silence };
    Kind kind = Kind::silence;
    double hz = 440.0;
    double dbfs = -20.0;
    std::vector<float> wav;        // interleaved samples of the file
    std::uint32_t wav_rate = 0;
    std::uint16_t wav_channels = 0;

    static Signal tone(double hz, double dbfs = -20.0) {
        Signal s;
        s.kind = Kind::tone;
        s.hz = hz;
        s.dbfs = dbfs;
        return s;
    }
    static Signal silence() { return {}; }
};

// What a device delivers right now.
enum class Mode : std::uint8_t {
    signal,   // its signal
    silent,   // packets of silence, without data
    zeros,    // packets of exact zeros
    stalled,  // no packets at all
};

// Whether a device's packets say when they were heard.
enum class Stamps : std::uint8_t { good, none };

struct Device {
    std::string id;
    std::string name;
    std::uint32_t rate = 48'000;
    std::uint16_t channels = 2;
    SampleType type = SampleType::float32;
    std::uint16_t bits = 32;
    Signal signal;
    std::string connection = "usb";  // "bthenum" for a Bluetooth device, "" when unknown
    bool muted = false;
    bool present = true;
    Mode mode = Mode::signal;
    Stamps stamps = Stamps::good;
    double drift_ppm = 0.0;           // the device's crystal runs this much fast (+) or slow (−)
    Nanos jitter{0};                  // each packet arrives up to this late
};

struct Event {
    double at = 0.0;  // seconds after the machine started
    std::string device;
    std::string event;  // "remove", "return", "silent", "zeros", "stall", "sound"
};

struct Session {
    std::string device;  // endpoint id
    std::uint32_t process_id = 0;
    bool active = false;
};

// A scripted failure of one operation ("reachable", "endpoints", "default", "capture_format",
// "open_capture", "start", "hold_output", "muted", "sessions"; "packet": a running capture ends
// with it when its next packet is due), optionally only on one device, for `times` calls (0: every
// call).
struct Fault {
    std::string op;
    std::string device;
    Error error;
    std::uint32_t times = 0;
};

// Per-process loopback on the simulated machine.
struct ProcessLoopback {
    // Default: refused as unsupported; none lets it through.
    std::optional<Error> failure = Error{Error::Kind::unsupported, "this machine offers no per-process loopback"};
    bool hangs = false;                      // it is never set up (the caller's limit runs out)
    Signal signal = Signal::silence();       // what the captured processes play (silence: no packets)
};

struct Machine {
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    std::optional<std::string> phone_output;
    std::vector<Event> events;
    std::vector<Session> sessions;
    std::map<std::uint32_t, std::string> processes;  // process id → image name
    std::uint32_t own_process_id = 4242;
    std::map<std::string, std::string> version_values;      // "CurrentBuild", "DisplayVersion", …
    std::map<std::string, std::uint32_t> version_numbers;   // "UBR"
    std::array<std::optional<std::string>, 4> consent;      // by ConsentSwitch
    std::vector<Fault> faults;
    std::map<std::string, Nanos> delays;                     // op → time the op takes
    ProcessLoopback process_loopback;
    // What the machine's file asked for and did not get, one line each (said on stderr at start).
    std::vector<std::string> notes;
};

// Reads the machine from MIVO_SIM's JSON text: {"inputs":[{"id","name","rate","channels","signal",
// "sampleFormat":"float32"|"int16","bus":"bluetooth"|…,"muted"}], "outputs":[…], "defaultInput",
// "defaultOutput", "events":[{"at","device","event"}]} with signal {"tone":Hz,"dbfs":-20},
// {"wav":"path"} or {"silence":true}. Relative WAV paths are taken from `base`. "sampleFormat" also
// takes the short forms "f32" and "s16"; another value leaves the device at 32-bit float, with a note.
Result<Machine> parse_machine(std::string_view text, const std::filesystem::path& base = {});
Result<Machine> load_machine_file(const std::filesystem::path& file);

// A WAV file (PCM 16-bit or 32-bit float) as a signal.
Result<Signal> read_wav_signal(const std::filesystem::path& file);

}  // namespace mivo::audio::sim
