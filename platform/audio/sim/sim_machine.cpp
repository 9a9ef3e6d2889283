/*
 * Turns the JSON description of a simulated machine into a Machine value. Control runs from the
 * file's text through the top-level object to each device, its signal and, where one is named, a
 * WAV file decoded into float samples held in memory. Problems come in two grades: a malformed
 * value ends the whole reading with an error that is passed up unchanged or with the device's id
 * in front, while an unknown key or an unusable default only adds a line to the machine's notes.
 * Defaults are settled after both device lists are filled, since they are checked against those
 * lists. The functions keep no state between calls.
 */
#include "platform/audio/sim/sim_machine.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"
#include "platform/sim_file/sim_file.hpp"

namespace mivo::audio::sim {

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters: 80 BB 00 00 gives 0xBB80 = 48000. Each byte is widened before its shift, because a top
// byte of 0x80 or more would not fit a signed int after the shift by 24. The caller must have 4
// bytes at `p`.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The keys of `v` that are not among `known`, as one text ("\"inputz\", \"defaultinput\""), or nothing.
std::optional<std::string> unknown_keys(const json::Value& v, std::initializer_list<std::string_view> known) {
    std::string out;
    for (const auto& [key, value] : v.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        if (!out.empty()) out += ", ";
        // Written as a JSON text, so the key arrives quoted and a quote inside it is escaped.
        out += json::write_value(json::Value(key));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Where the file names a default device that is not among its devices: the first device is the
// default instead, and a note says so.
void check_default(std::optional<std::string>& chosen, const std::vector<Device>& devices, std::string_view key,
                   std::string_view kind, std::vector<std::string>& notes) {
    // A default the file leaves out gets no note; parse_machine then picks the first device
    // silently.
    if (!chosen) return;
    if (std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == *chosen; })) return;
    std::string note = std::string("\"") + std::string(key) + "\" names no " + std::string(kind) + " of the machine (" +
                       json::write_value(json::Value(*chosen)) + ")";
    if (devices.empty()) {
        // Cleared, so that the machine does not keep an id that belongs to no device.
        chosen.reset();
        note += "; it has no default " + std::string(kind);
    } else {
        chosen = devices.front().id;
        note += "; the default " + std::string(kind) + " is " + devices.front().id;
    }
    notes.push_back(std::move(note));
}

Result<Signal> read_signal(const json::Value& v, const std::filesystem::path& base) {
    if (!v.is_object()) return fail("a signal is an object with \"tone\", \"wav\" or \"silence\"");
    // The keys are tried in the order tone, wav, silence, and the first one present decides; the
    // others are then not looked at.
    if (v.contains("tone")) {
        if (!v["tone"].is_number()) return fail("\"tone\" is a number of hertz");
        double dbfs = -20.0;
        if (v.contains("dbfs")) {
            if (!v["dbfs"].is_number()) return fail("\"dbfs\" is a number");
            dbfs = v["dbfs"].get<double>();
        }
        return Signal::tone(v["tone"].get<double>(), dbfs);
    }
    if (v.contains("wav")) {
        if (!v["wav"].is_string()) return fail("\"wav\" is a path");
        std::filesystem::path p = v["wav"].get<std::string>();
        // With base "/sim", "a.wav" becomes "/sim/a.wav". An absolute path stays as it is, and
        // with an empty base a relative one is left to the process's working directory.
        if (p.is_relative() && !base.empty()) p = base / p;
        return read_wav_signal(p);
    }
    if (v.contains("silence")) return Signal::silence();
    return fail("a signal is an object with \"tone\", \"wav\" or \"silence\"");
}

Result<Device> read_device(const json::Value& v, Flow flow, const std::filesystem::path& base,
                           std::vector<std::string>& notes) {
    if (!v.is_object()) return fail("a device is an object");
    Device d;
    if (!v.contains("id") || !v["id"].is_string()) return fail("a device needs an \"id\" text");
    d.id = v["id"].get<std::string>();
    d.name = v.value("name", d.id);
    // Reads an optional whole number into `out`, whose type sets the upper limit. A missing key
    // succeeds and leaves the default that Device gives the field; a negative or fractional number
    // is an error.
    auto count = [&](const char* key, auto& out) -> Status {
        if (!v.contains(key)) return {};
        if (!v[key].is_number_unsigned() && !(v[key].is_number_integer() && v[key].get<std::int64_t>() >= 0))
            return fail(std::string("\"") + key + "\" is a whole number");
        const auto n = v[key].get<std::uint64_t>();
        // Checked before the narrowing cast: 70000 channels would otherwise wrap to 4464 in the
        // 16-bit field.
        if (n > std::numeric_limits<std::remove_reference_t<decltype(out)>>::max())
            return fail(std::string("\"") + key + "\" is too large");
        out = static_cast<std::remove_reference_t<decltype(out)>>(n);
        return {};
    };
    if (auto s = count("rate", d.rate); !s) return fail(s.error());
    if (auto s = count("channels", d.channels); !s) return fail(s.error());
    if (v.contains("signal")) {
        auto s = read_signal(v["signal"], base);
        if (!s) return fail("device " + d.id + ": " + s.error());
        d.signal = std::move(*s);
    } else if (flow == Flow::capture) {
        // An input without a signal plays a 440 Hz tone at the default -20 dBFS, so it can be
        // heard at once; an output without one keeps Signal's default, silence.
        d.signal = Signal::tone(440.0);
    }
    if (v.contains("sampleFormat")) {
        const std::string f = v["sampleFormat"].is_string() ? v["sampleFormat"].get<std::string>() : "";
        if (f == "int16" || f == "s16") {
            // Type and bits change together, as they describe one format; in the other cases both
            // keep Device's 32-bit float.
            d.type = SampleType::int16;
            d.bits = 16;
        } else if (f != "float32" && f != "f32") {
            notes.push_back("device " + d.id + ": \"sampleFormat\" is \"float32\" or \"int16\", not " +
                            json::write_value(v["sampleFormat"]) + "; it delivers 32-bit float");
        }
    }
    if (v.contains("bus") && v["bus"].is_string()) {
        const std::string bus = v["bus"].get<std::string>();
        // Only "bluetooth" is translated, to the name Device uses for such a connection; other
        // texts pass through unchanged, and without the key the device stays "usb".
        d.connection = bus == "bluetooth" ? "bthenum" : bus;
    }
    if (v.contains("muted") && v["muted"].is_boolean()) d.muted = v["muted"].get<bool>();
    if (auto unknown = unknown_keys(v, {"id", "name", "rate", "channels", "signal", "sampleFormat", "bus", "muted"}))
        notes.push_back("device " + d.id + " has keys the simulated machine does not know, left aside: " + *unknown);
    return d;
}

}  // namespace

// Walks the chunks of the file first and decodes afterwards, so the format may stand before or
// after the data and unknown chunks are stepped over. If a chunk kind occurs twice, the later one
// counts.
Result<Signal> read_wav_signal(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read the WAV file " + file.string());
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail(file.string() + " is not a WAV file");
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t data_size = 0;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t size = le32(&bytes[pos + 4]);
        const std::size_t body = pos + 8;
        const std::size_t avail = bytes.size() - body;
        // A chunk may claim more than the file holds, as in a cut-off recording: a size of 1000
        // with 600 bytes left is read as 600, which keeps later reads inside the buffer.
        const std::size_t len = size <= avail ? size : avail;
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && len >= 16) {
            tag = le16(&bytes[body]);
            channels = le16(&bytes[body + 2]);
            rate = le32(&bytes[body + 4]);
            bits = le16(&bytes[body + 14]);
            // 0xFFFE marks the extensible WAV format, where the real tag is in the first two bytes
            // of the subformat at offset 24; hence the need for 26 bytes.
            if (tag == 0xFFFE && len >= 26) tag = le16(&bytes[body + 24]);
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            data = &bytes[body];
            data_size = len;
        }
        // Chunks start at even offsets, so an odd length is followed by a pad byte: body 44 with
        // length 5 leads to 50.
        pos = body + len + (len & 1);
    }
    if (!data || channels == 0 || rate == 0) return fail(file.string() + " has no readable format or data");
    Signal s;
    s.kind = Signal::Kind::wav;
    s.wav_rate = rate;
    s.wav_channels = channels;
    if (tag == 1 && bits == 16) {
        // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5. An odd byte at the end is left
        // out by the loop's condition.
        for (std::size_t i = 0; i + 2 <= data_size; i += 2)
            s.wav.push_back(static_cast<float>(static_cast<std::int16_t>(le16(data + i))) / 32768.0f);
    } else if (tag == 3 && bits == 32) {
        for (std::size_t i = 0; i + 4 <= data_size; i += 4) {
            const std::uint32_t w = le32(data + i);
            float f;
            // Copies the bit pattern rather than converting the number; the samples are taken as
            // stored, without clamping to ±1.
            std::memcpy(&f, &w, 4);
            s.wav.push_back(f);
        }
    } else {
        return fail(file.string() + " is neither 16-bit PCM nor 32-bit float");
    }
    // Drops an incomplete last frame, so the interleaved samples stay a multiple of the channel
    // count: 7 stereo samples become 6. The check for zero channels above makes the remainder
    // valid.
    s.wav.resize(s.wav.size() - s.wav.size() % channels);
    if (s.wav.empty()) return fail(file.string() + " holds no samples");
    return s;
}

Result<Machine> parse_machine(std::string_view text, const std::filesystem::path& base) {
    json::Value v;
    std::string error;
    if (!json::parse_value_text(text, v, error)) return fail("the simulated machine is no JSON: " + error);
    if (!v.is_object()) return fail("the simulated machine must be a JSON object ({\"inputs\":[…],\"outputs\":[…],…})");
    Machine m;
    if (auto unknown = unknown_keys(v, {"inputs", "outputs", "defaultInput", "defaultOutput", "events"}))
        m.notes.push_back("the simulated machine has keys it does not know, left aside: " + *unknown +
                          " (it knows inputs, outputs, defaultInput, defaultOutput and events)");
    // Both lists go through one reader; `flow` matters there only for the signal a device gets
    // when it names none.
    for (auto [key, flow, list] : {std::tuple{"inputs", Flow::capture, &m.inputs},
                                   std::tuple{"outputs", Flow::render, &m.outputs}}) {
        if (!v.contains(key)) continue;
        if (!v[key].is_array()) return fail(std::string("\"") + key + "\" is a list of devices");
        for (const auto& d : v[key]) {
            auto dev = read_device(d, flow, base, m.notes);
            if (!dev) return fail(dev.error());
            list->push_back(std::move(*dev));
        }
    }
    for (auto [key, chosen] : {std::pair{"defaultInput", &m.default_input}, std::pair{"defaultOutput", &m.default_output}}) {
        if (!v.contains(key)) continue;
        if (v[key].is_string()) *chosen = v[key].get<std::string>();
        else m.notes.push_back(std::string("\"") + key + "\" is a device id, not " + json::write_value(v[key]));
    }
    check_default(m.default_input, m.inputs, "defaultInput", "input", m.notes);
    check_default(m.default_output, m.outputs, "defaultOutput", "output", m.notes);
    // Runs after check_default, so what is still unset here was missing or not a text. A machine
    // with no devices of that kind keeps no default.
    if (!m.default_input && !m.inputs.empty()) m.default_input = m.inputs.front().id;
    if (!m.default_output && !m.outputs.empty()) m.default_output = m.outputs.front().id;
    if (v.contains("events")) {
        if (!v["events"].is_array()) return fail("\"events\" is a list");
        for (const auto& e : v["events"]) {
            // Key and mouse events belong to the input layer.
            if (e.is_object() && (e.contains("key") || e.contains("mouse"))) continue;
            if (!e.is_object() || !e.contains("at") || !e["at"].is_number() || !e.contains("device") ||
                !e["device"].is_string() || !e.contains("event") || !e["event"].is_string())
                return fail("an event is {\"at\": seconds, \"device\": id, \"event\": name}");
            Event ev{e["at"].get<double>(), e["device"].get<std::string>(), e["event"].get<std::string>()};
            static const std::array<std::string_view, 6> known{"remove", "return", "silent", "zeros", "stall", "sound"};
            // A misspelt event name is an error, not a note, so a script cannot quietly lose one
            // of its steps.
            if (std::find(known.begin(), known.end(), ev.event) == known.end())
                return fail("unknown device event \"" + ev.event + "\"");
            m.events.push_back(std::move(ev));
        }
    }
    return m;
}

Result<Machine> load_machine_file(const std::filesystem::path& file) {
    auto text = sim_file::read_sim_file(file.c_str());
    if (!text) return fail(text.error());
    // Reading can succeed and still give no text, when no file is named; that is reported apart
    // from a failed read.
    if (!*text) return fail("no simulated machine's file is named");
    // The file's own folder becomes the base, so WAV files can be named relative to the machine's
    // file.
    return parse_machine(**text, file.parent_path());
}

}  // namespace mivo::audio::sim
