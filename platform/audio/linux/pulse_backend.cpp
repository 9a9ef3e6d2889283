/*
 * Answers the audio layer by asking the PulseAudio server afresh: a device query lists the sinks
 * or sources and picks from that list, and no device is remembered between calls. Capturing,
 * reading the mute state and listing sessions therefore look the endpoint up again by its id,
 * which also yields the current index and monitor name. The state kept here besides the connection
 * is a map from process id to program name. `sessions` fills it and `process_program_name` reads
 * it, falling back to /proc for a process no listing has named.
 */
#include "platform/audio/linux/pulse_backend.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "platform/audio/linux/linux_names.hpp"
#include "platform/audio/linux/pulse_capture.hpp"
#include "platform/audio/linux/pulse_connection.hpp"

namespace mivo::audio::linux_audio {

namespace {

// A missing list and a missing key both give an empty string, so callers have one case to test;
// building a string from the null pointer would be undefined.
std::string prop(const pa_proplist* p, const char* key) {
    if (!p) return {};
    const char* v = pa_proplist_gets(p, key);
    return v ? v : "";
}

// A listener of the device news, taken off when destroyed.
class PulseDeviceWatch final : public DeviceWatch {
public:
    PulseDeviceWatch(std::shared_ptr<Pulse> pulse, std::function<void()> changed)
        : pulse_(std::move(pulse)), id_(pulse_->add_listener(std::move(changed))) {}
    ~PulseDeviceWatch() override { pulse_->remove_listener(id_); }

private:
    // Must stay declared before `id_`, whose initializer calls through it. Shared ownership keeps
    // the connection there for the destructor even when the backend is destroyed first.
    std::shared_ptr<Pulse> pulse_;
    std::uint64_t id_;
};

// PulseAudio describes sinks and sources with two unrelated structs that share these field names,
// so one template reads both. The texts are copied because the server's struct is valid only
// during the callback. `monitor` is left for the sink listing to fill, since sources have no such
// field.
template <class Info>
DeviceInfo device_info(const Info* i, Flow flow) {
    DeviceInfo d;
    // The id is the server's device name, the same text it reports for its default devices; the
    // index kept below is what streams refer to.
    d.endpoint.id = i->name ? i->name : "";
    d.endpoint.name = i->description ? i->description : "";
    d.endpoint.flow = flow;
    d.endpoint.active = true;
    d.endpoint.connection = connection_word(prop(i->proplist, "device.bus"), prop(i->proplist, "device.api"));
    d.index = i->index;
    d.rate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    d.muted = i->mute != 0;
    return d;
}

// Gathers the devices of one listing; the callback reaches it through its user-data pointer.
struct ListCall : Pulse::Call {
    std::vector<DeviceInfo> devices;
};

class PulseBackend final : public Backend {
public:
    explicit PulseBackend(std::shared_ptr<Pulse> p) : pulse_(std::move(p)) {}

    Clock& clock() override { return system_clock(); }

    AStatus reachable() override {
        if (!pulse_->alive()) return lost_server();
        return {};
    }

    bool watch_changes(std::function<void()> changed) override { return pulse_->subscribe(std::move(changed)); }

    AResult<std::vector<Endpoint>> endpoints(Flow flow) override {
        auto list = devices(flow);
        if (!list) return std::unexpected(list.error());
        std::vector<Endpoint> out;
        for (auto& d : *list) out.push_back(d.endpoint);
        return out;
    }

    AResult<Endpoint> default_endpoint(Flow flow, Role role) override {
        if (role == Role::phone)
            return fail_with(Error::Kind::unsupported, "PulseAudio keeps no separate default device for calls");
        auto names = defaults();
        if (!names) return std::unexpected(names.error());
        const std::string& want = flow == Flow::capture ? names->second : names->first;
        // An empty default name skips the listing. A default source that is a sink's monitor is
        // not found either, since the capture list leaves monitors out, and so counts as no
        // default input.
        auto d = want.empty() ? std::nullopt : device(want, flow);
        if (!d)
            return fail_with(Error::Kind::no_device,
                             flow == Flow::capture ? "PulseAudio has no default input" : "PulseAudio has no default output");
        return d->endpoint;
    }

    std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) override {
        auto d = device(std::string(id), flow);
        if (!d) return std::nullopt;
        return d->endpoint;
    }

    // The device's rate and channels; the server converts its samples to 32-bit float for us.
    AResult<MixFormat> capture_format(const Endpoint& endpoint) override {
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        return MixFormat{d->rate, d->channels, SampleType::float32, 32};
    }

    AResult<std::unique_ptr<CaptureStream>> open_capture(const Endpoint& endpoint, const MixFormat& format,
                                                         Nanos buffer) override {
        // These limits protect the arithmetic of the capture stream: it divides by the rate, and
        // narrows the channel count to 8 bits, where 258 channels would turn into 2.
        if (!format.is_float32() || format.rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX)
            return fail_with(Error::Kind::unsupported, "PulseAudio cannot capture " + std::to_string(format.channels) +
                                                           " channels of " + std::to_string(format.bits_per_sample) +
                                                           "-bit samples at " + std::to_string(format.rate) + " Hz");
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        // The whole device goes along because an output is recorded through its monitor, whose
        // name is in the fresh listing and not in the endpoint.
        return open_pulse_capture(pulse_, std::move(*d), format, buffer);
    }

    AResult<std::unique_ptr<CaptureStream>> open_process_loopback(std::uint32_t, LoopbackMode, Nanos) override {
        return fail_with(Error::Kind::unsupported, "PulseAudio offers no per-process loopback");
    }

    // A sink's monitor delivers all the time, silence included, and a record stream on it keeps
    // the sink from being suspended: nothing needs to play there.
    AResult<std::unique_ptr<OutputHold>> hold_output(const Endpoint&) override { return std::unique_ptr<OutputHold>(); }

    std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override {
        return std::make_unique<PulseDeviceWatch>(pulse_, std::move(changed));
    }

    AResult<bool> muted(const Endpoint& endpoint) override {
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        return d->muted;
    }

    AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) override {
        auto d = device_of(endpoint);
        if (!d) return std::unexpected(d.error());
        struct SessionCall : Pulse::Call {
            std::uint32_t index = 0;
            std::vector<std::pair<AudioSession, std::string>> found;
        } call;
        // Streams name their device by index while an endpoint carries its name, hence the lookup
        // before the request.
        call.index = d->index;
        AStatus st;
        if (endpoint.flow == Flow::render) {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_sink_input_info_list(
                    ctx,
                    [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
                        auto* c = static_cast<SessionCall*>(ud);
                        // A nonzero `eol` closes the list, positive at its normal end and negative
                        // on failure, and comes without an entry: it has to be tested before `i`
                        // is read.
                        if (eol) return c->finish(eol > 0);
                        if (i->sink != c->index) return;
                        c->found.push_back(session_of(i->proplist, i->corked));
                    },
                    &call);
            });
        } else {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_source_output_info_list(
                    ctx,
                    [](pa_context*, const pa_source_output_info* i, int eol, void* ud) {
                        auto* c = static_cast<SessionCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        // A program recording an output's monitor carries the monitor's index
                        // here, so it does not count as a session of the microphone.
                        if (i->source != c->index) return;
                        c->found.push_back(session_of(i->proplist, i->corked));
                    },
                    &call);
            });
        }
        if (!st) return std::unexpected(st.error());
        std::vector<AudioSession> out;
        // Taken once the request is over, so that a name lookup on another thread does not wait
        // for the server.
        std::lock_guard g(names_m_);
        for (auto& [s, binary] : call.found) {
            // Process id 0 stands for unknown and gets no entry. A later listing overwrites the
            // name, which matters when the system reuses an id.
            if (s.process_id != 0 && !binary.empty()) binaries_[s.process_id] = binary;
            out.push_back(s);
        }
        return out;
    }

    std::optional<std::string> process_program_name(std::uint32_t pid) override {
        std::string binary;
        {
            // The name is copied out so that the lock is released before the file is read.
            std::lock_guard g(names_m_);
            auto it = binaries_.find(pid);
            if (it != binaries_.end()) binary = it->second;
        }
        if (binary.empty()) {
            // The kernel cuts this name to 15 characters, so the name from the server, which may
            // be longer, is tried first.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            if (!comm || !std::getline(comm, binary)) return std::nullopt;
        }
        // The server may report a full path: "/usr/lib/firefox/firefox" becomes "firefox", then
        // "firefox.exe". A path ending in a slash leaves nothing, and no name is returned.
        const auto slash = binary.find_last_of('/');
        if (slash != std::string::npos) binary = binary.substr(slash + 1);
        if (binary.empty()) return std::nullopt;
        return meeting_list_name(binary);
    }

    std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
    OsVersion& os_version() override { return no_os_version(); }
    std::optional<std::string> mic_switch_setting(ConsentSwitch) override { return std::nullopt; }

private:
    // Reads the process id from the text the client program supplied; anything but a decimal
    // number that fits 32 bits becomes 0. The flag beside it is true while the stream is not
    // corked, that is, not paused.
    static std::pair<AudioSession, std::string> session_of(const pa_proplist* props, int corked) {
        const std::string pid = prop(props, PA_PROP_APPLICATION_PROCESS_ID);
        std::uint64_t n = 0;
        for (char ch : pid) {
            // The range test precedes the multiplication, so `n` stays near 43 thousand million at
            // most and cannot overflow 64 bits, however long the text.
            if (ch < '0' || ch > '9' || n > 0xFFFFFFFFull) {
                n = 0;
                break;
            }
            n = n * 10 + static_cast<unsigned>(ch - '0');
        }
        // Catches a value that passed the limit on its last digit, which the loop no longer tests:
        // "4294967296" ends here as 0.
        if (n > 0xFFFFFFFFull || pid.empty()) n = 0;
        return {AudioSession{static_cast<std::uint32_t>(n), corked == 0}, prop(props, PA_PROP_APPLICATION_PROCESS_BINARY)};
    }

    AResult<std::vector<DeviceInfo>> devices(Flow flow) {
        ListCall call;
        AStatus st;
        if (flow == Flow::render) {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_sink_info_list(
                    ctx,
                    [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                        auto* c = static_cast<ListCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        DeviceInfo d = device_info(i, Flow::render);
                        // Capturing from an output opens this source in place of the sink itself.
                        d.monitor = i->monitor_source_name ? i->monitor_source_name : "";
                        c->devices.push_back(std::move(d));
                    },
                    &call);
            });
        } else {
            st = pulse_->run(call, [&](pa_context* ctx) {
                return pa_context_get_source_info_list(
                    ctx,
                    [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                        auto* c = static_cast<ListCall*>(ud);
                        if (eol) return c->finish(eol > 0);
                        if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a monitor is no microphone
                        c->devices.push_back(device_info(i, Flow::capture));
                    },
                    &call);
            });
        }
        if (!st) return std::unexpected(st.error());
        // A member is not moved implicitly on return; without the move the list would be copied.
        return std::move(call.devices);
    }

    // A failed request and an unknown id both give an empty result; `device_of` is the lookup that
    // keeps the two apart.
    std::optional<DeviceInfo> device(const std::string& id, Flow flow) {
        auto list = devices(flow);
        if (!list) return std::nullopt;
        for (auto& d : *list)
            if (d.endpoint.id == id) return std::move(d);
        return std::nullopt;
    }

    // The device an endpoint the caller found names: the server's failure, or device_gone when it
    // is no longer there.
    AResult<DeviceInfo> device_of(const Endpoint& endpoint) {
        auto list = devices(endpoint.flow);
        if (!list) return std::unexpected(list.error());
        for (auto& d : *list)
            if (d.endpoint.id == endpoint.id) return std::move(d);
        return device_not_there();
    }

    // {default sink, default source}.
    AResult<std::pair<std::string, std::string>> defaults() {
        struct InfoCall : Pulse::Call {
            std::string sink, source;
        } call;
        auto st = pulse_->run(call, [&](pa_context* ctx) {
            // The server information arrives in a single callback with no end marker; a null `i`
            // is the failure.
            return pa_context_get_server_info(
                ctx,
                [](pa_context*, const pa_server_info* i, void* ud) {
                    auto* c = static_cast<InfoCall*>(ud);
                    if (i) {
                        // A missing name becomes empty text, which `default_endpoint` takes as no
                        // default.
                        c->sink = i->default_sink_name ? i->default_sink_name : "";
                        c->source = i->default_source_name ? i->default_source_name : "";
                    }
                    // Comes last, so that both names are in place before the call counts as
                    // finished.
                    c->finish(i != nullptr);
                },
                &call);
        });
        if (!st) return std::unexpected(st.error());
        return std::pair{call.sink, call.source};
    }

    std::shared_ptr<Pulse> pulse_;
    // Guards `binaries_`.
    std::mutex names_m_;
    // Names as the server gave them, paths included; they are shortened when read.
    std::map<std::uint32_t, std::string> binaries_;
};

}  // namespace

// The backend shares this connection with the captures and device watches it creates, so they can
// outlive it.
Result<std::shared_ptr<Backend>> connect_pulse(Nanos limit) {
    auto p = Pulse::connect(limit);
    if (!p) return fail(p.error());
    return std::shared_ptr<Backend>(std::make_shared<PulseBackend>(std::move(*p)));
}

}  // namespace mivo::audio::linux_audio
