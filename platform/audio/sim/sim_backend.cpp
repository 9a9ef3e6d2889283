#include "platform/audio/sim/sim_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "core/runtime/log.hpp"
#include "platform/sim_file/sim_file.hpp"

namespace mivo::audio::sim {

namespace {

constexpr Nanos kPacket = std::chrono::milliseconds(10);

std::unexpected<Error> err(std::uint32_t code) { return fail_code(code, message_for_code(code)); }

// A fixed pseudo-random number in [0, 1) for packet k of a stream (jitter stays repeatable).
double unit_noise(std::uint64_t k) {
    std::uint64_t x = k * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
}

float signal_value(const Signal& s, std::uint64_t frame, std::uint32_t rate, std::uint16_t channel) {
    switch (s.kind) {
        case Signal::Kind::silence: return 0.0f;
        case Signal::Kind::tone: {
            const double amp = std::pow(10.0, s.dbfs / 20.0);
            const double r = rate ? rate : 1;
            const double phase = std::fmod(static_cast<double>(frame) * s.hz / r, 1.0);
            return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * phase));
        }
        case Signal::Kind::wav: {
            const std::size_t frames = s.wav.size() / s.wav_channels;
            if (frames == 0) return 0.0f;
            const std::uint64_t src = rate ? frame * s.wav_rate / rate : frame;
            const std::size_t i = static_cast<std::size_t>(src % frames);
            return s.wav[i * s.wav_channels + std::min<std::size_t>(channel, s.wav_channels - 1u)];
        }
    }
    return 0.0f;
}

}  // namespace

// One simulated audio client.
class SimClient final : public AudioClient {
public:
    SimClient(std::shared_ptr<SimBackend> be, Flow flow, std::string id, bool per_process)
        : be_(std::move(be)), flow_(flow), id_(std::move(id)), per_process_(per_process) {}
    ~SimClient() override {
        {
            std::lock_guard g(be_->mutex());
            end_render_locked();
        }
        be_->changed().notify_all();
    }

    AResult<MixFormat> mix_format() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("mix_format")) return std::unexpected(*f);
        if (per_process_) return kLoopbackFormat;
        Device* d = device_locked();
        if (!d) return err(codes::kDeviceInvalidated);
        return MixFormat{d->rate, d->channels, d->type, d->bits};
    }

    AStatus initialize(std::uint32_t flags, Nanos buffer, const MixFormat& format,
                       const std::optional<SessionGuid>&) override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("initialize")) return std::unexpected(*f);
        if (initialized_) return err(codes::kAlreadyInitialized);
        if (!per_process_) {
            Device* d = device_locked();
            if (!d) return err(codes::kDeviceInvalidated);
            if (format != MixFormat{d->rate, d->channels, d->type, d->bits} || format.rate == 0 || format.channels == 0)
                return err(codes::kUnsupportedFormat);
            if (flow_ == Flow::capture && (flags & kStreamLoopback)) return err(codes::kWrongEndpointType);
        } else if (format.rate == 0 || format.channels == 0 || format.bits_per_sample == 0) {
            return err(codes::kUnsupportedFormat);
        }
        capture_ = per_process_ || flow_ == Flow::capture || (flags & kStreamLoopback);
        format_ = format;
        buffer_ = buffer;
        initialized_ = true;
        return {};
    }

    AStatus attach_event() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("attach_event")) return std::unexpected(*f);
        if (!initialized_) return err(codes::kNotInitialized);
        event_ = true;
        return {};
    }
    AStatus capture_service() override { return service("capture_service", true); }
    AStatus render_service() override { return service("render_service", false); }

    AStatus start() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("start")) return std::unexpected(*f);
        if (!initialized_) return err(codes::kNotInitialized);
        if (!per_process_ && !device_locked()) return err(codes::kDeviceInvalidated);
        if (started_) return {};
        started_ = true;
        start_ = be_->clock().awake();
        boot_start_ = be_->clock().boot();
        next_ = 0;
        render_last_ = start_;
        if (!capture_) {
            ++be_->renders_locked()[id_];
            rendering_ = true;
        } else if (event_) {
            // Read on its event: settle() follows it. A stream read by polling has a reader that
            // sleeps on the clock between looks, which settle() cannot tell from falling behind.
            be_->parked_locked()[this] = Nanos{-1};
        }
        be_->changed().notify_all();
        return {};
    }

    AStatus stop() override {
        std::lock_guard g(be_->mutex());
        be_->count_locked("stop");
        if (auto f = be_->fault_locked("stop", id_)) return std::unexpected(*f);
        started_ = false;
        end_render_locked();
        be_->changed().notify_all();
        return {};
    }

    AResult<bool> wait(Nanos limit) override {
        Clock& clock = be_->clock();
        std::unique_lock lk(be_->mutex());
        if (auto f = pre_locked("wait")) return std::unexpected(*f);
        const Nanos end = Clock::deadline_after(clock.awake(), limit);
        for (;;) {
            const Nanos now = clock.awake();
            be_->apply_events_locked(now);
            if (started_ && capture_ && (!per_process_ && !device_locked())) return true;
            if (started_ && capture_ && ready_locked(now)) return true;
            if (now >= end) return false;
            Nanos until = end;
            if (started_ && capture_) until = std::min(until, due(next_));
            const auto gen = generation_seen_ = generation();
            auto& parked = be_->parked_locked();
            const bool tracked = parked.count(this) > 0;
            if (tracked) parked[this] = until;
            be_->changed().notify_all();
            clock.wait_until(lk, be_->changed(), until, [&] { return generation() != gen; });
            if (tracked && parked.count(this)) parked[this] = Nanos{-1};
        }
    }

    AResult<Packet> take_packet() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("take_packet")) return std::unexpected(*f);
        if (!capture_) return err(codes::kWrongEndpointType);
        if (held_) return err(codes::kFail);
        const Nanos now = be_->clock().awake();
        be_->apply_events_locked(now);
        Device* d = per_process_ ? nullptr : device_locked();
        if (!per_process_ && !d) return err(codes::kDeviceInvalidated);
        if (!started_ || !ready_locked(now)) return Packet{};
        // The device buffer holds one buffer duration; older packets are lost.
        const std::uint64_t cap = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(buffer_ / kPacket));
        std::uint32_t flags = 0;
        std::uint64_t ready = 0;
        while (due(next_ + ready) <= now) ++ready;
        if (ready > cap) {
            next_ += ready - cap;
            flags |= kFlagDiscontinuity;
        }
        const std::uint64_t k = next_++;
        const std::uint32_t frames = frames_per_packet();
        Packet p;
        p.frames = frames;
        p.device_position = k * frames;
        const Stamps stamps = d ? d->stamps : Stamps::good;
        const auto stamp_ns = boot_start_ + std::chrono::duration_cast<Nanos>(period() * static_cast<double>(k));
        p.boot_time_100ns = stamps == Stamps::zero ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(1, stamp_ns.count() / 100));
        if (stamps == Stamps::error_flag) flags |= kFlagTimestampError;
        const Mode mode = d ? d->mode : Mode::signal;
        data_.assign(static_cast<std::size_t>(frames) * format_.block_align(), std::byte{0});
        if (mode == Mode::silent) {
            flags |= kFlagSilent;
            data_.clear();
        } else if (mode == Mode::signal) {
            const Signal& s = d ? d->signal : be_->process_loopback_locked().signal;
            fill(s, p.device_position, frames);
        }
        p.flags = flags;
        p.data = std::span<const std::byte>(data_.data(), data_.size());
        held_ = frames;
        return p;
    }

    AStatus release_packet(std::uint32_t frames) override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("release_packet")) return std::unexpected(*f);
        if (frames != held_) return err(codes::kInvalidArg);
        held_ = 0;
        return {};
    }

    AResult<std::uint32_t> next_packet_size() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("next_packet_size")) return std::unexpected(*f);
        const Nanos now = be_->clock().awake();
        be_->apply_events_locked(now);
        if (!per_process_ && !device_locked()) return err(codes::kDeviceInvalidated);
        if (!started_ || !capture_ || !ready_locked(now)) return 0u;
        return frames_per_packet();
    }

    AResult<std::uint32_t> buffer_frames() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("buffer_frames")) return std::unexpected(*f);
        if (!initialized_) return err(codes::kNotInitialized);
        return buffer_size();
    }

    AResult<std::uint32_t> queued_frames() override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("queued_frames")) return std::unexpected(*f);
        if (!initialized_) return err(codes::kNotInitialized);
        if (!device_locked()) return err(codes::kDeviceInvalidated);
        drain_render_locked();
        return static_cast<std::uint32_t>(queued_);
    }

    AStatus render_silence(std::uint32_t frames) override {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked("render_silence")) return std::unexpected(*f);
        if (!initialized_ || capture_) return err(codes::kWrongEndpointType);
        if (!device_locked()) return err(codes::kDeviceInvalidated);
        drain_render_locked();
        if (queued_ + frames > buffer_size()) return err(codes::kBufferTooLarge);
        queued_ += frames;
        return {};
    }

private:
    std::uint64_t generation() const { return be_->generation_locked(); }

    AStatus service(const char* op, bool capture) {
        std::lock_guard g(be_->mutex());
        if (auto f = pre_locked(op)) return std::unexpected(*f);
        if (!initialized_) return err(codes::kNotInitialized);
        if (capture != capture_) return err(codes::kWrongEndpointType);
        return {};
    }

    std::optional<Error> pre_locked(const std::string& op) {
        be_->count_locked(op);
        return be_->fault_locked(op, id_);
    }

    Device* device_locked() { return be_->device_locked(flow_, id_, be_->clock().awake()); }

    Nanos period() const {
        double drift = 0.0;
        if (!per_process_)
            if (Device* d = const_cast<SimClient*>(this)->device_locked()) drift = d->drift_ppm;
        return std::chrono::duration_cast<Nanos>(kPacket * (1.0 / (1.0 + drift * 1e-6)));
    }
    Nanos jitter(std::uint64_t k) const {
        if (per_process_) return Nanos{0};
        Device* d = const_cast<SimClient*>(this)->device_locked();
        if (!d || d->jitter <= Nanos{0}) return Nanos{0};
        return std::chrono::duration_cast<Nanos>(d->jitter * unit_noise(k));
    }
    Nanos due(std::uint64_t k) const {
        return start_ + std::chrono::duration_cast<Nanos>(period() * static_cast<double>(k + 1)) + jitter(k);
    }
    std::uint32_t frames_per_packet() const { return std::max<std::uint32_t>(1, format_.rate / 100); }
    std::uint32_t buffer_size() const {
        const double frames = std::chrono::duration<double>(buffer_).count() * format_.rate;
        return static_cast<std::uint32_t>(std::clamp(frames, 1.0, 4e9));
    }

    // Whether packets are delivered now: a stalled device, or a loopback of something that plays
    // nothing, lets its packets pass by unseen.
    bool delivering_locked() {
        if (per_process_) return be_->process_loopback_locked().signal.kind != Signal::Kind::silence;
        Device* d = device_locked();
        if (!d || d->mode == Mode::stalled) return false;
        if (flow_ == Flow::render) {
            const bool plays = d->signal.kind != Signal::Kind::silence || d->mode != Mode::signal;
            auto& r = be_->renders_locked();
            auto it = r.find(id_);
            return plays || (it != r.end() && it->second > 0);
        }
        return true;
    }

    bool ready_locked(Nanos now) {
        if (!delivering_locked()) {
            while (due(next_) <= now) ++next_;
            return false;
        }
        return due(next_) <= now;
    }

    void fill(const Signal& s, std::uint64_t first, std::uint32_t frames) {
        const std::uint16_t ch = format_.channels;
        for (std::uint32_t f = 0; f < frames; ++f) {
            for (std::uint16_t c = 0; c < ch; ++c) {
                const float v = signal_value(s, first + f, format_.rate, c);
                std::byte* at = data_.data() + (static_cast<std::size_t>(f) * ch + c) * format_.bytes_per_sample();
                if (format_.type == SampleType::int16) {
                    const auto i = static_cast<std::int16_t>(std::clamp(std::lround(v * 32767.0f), -32768L, 32767L));
                    std::memcpy(at, &i, 2);
                } else if (format_.bytes_per_sample() == 4) {
                    std::memcpy(at, &v, 4);
                }
            }
        }
    }

    void drain_render_locked() {
        const Nanos now = be_->clock().awake();
        if (rendering_) {
            const double played = std::chrono::duration<double>(now - render_last_).count() * format_.rate;
            queued_ = std::max(0.0, queued_ - std::floor(played));
        }
        render_last_ = now;
    }

    void end_render_locked() {
        be_->parked_locked().erase(this);
        if (rendering_) {
            --be_->renders_locked()[id_];
            rendering_ = false;
        }
    }

    std::shared_ptr<SimBackend> be_;
    Flow flow_;
    std::string id_;
    bool per_process_;
    bool initialized_ = false;
    bool capture_ = false;
    bool event_ = false;
    bool started_ = false;
    bool rendering_ = false;
    MixFormat format_;
    Nanos buffer_{std::chrono::seconds(1)};
    Nanos start_{0};
    Nanos boot_start_{0};
    std::uint64_t next_ = 0;
    std::uint32_t held_ = 0;
    std::uint64_t generation_seen_ = 0;
    std::vector<std::byte> data_;
    double queued_ = 0.0;
    Nanos render_last_{0};
};

SimBackend::SimBackend(Machine machine, Clock& clock) : machine_(std::move(machine)), clock_(clock), t0_(clock.awake()) {
    std::stable_sort(machine_.events.begin(), machine_.events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
}

void SimBackend::apply_events_locked(Nanos now) {
    const double t = std::chrono::duration<double>(now - t0_).count();
    while (next_event_ < machine_.events.size() && machine_.events[next_event_].at <= t) {
        const Event& e = machine_.events[next_event_++];
        for (auto* list : {&machine_.inputs, &machine_.outputs})
            for (Device& d : *list) {
                if (d.id != e.device) continue;
                if (e.event == "remove") d.present = false;
                else if (e.event == "return") d.present = true;
                else if (e.event == "silent") d.mode = Mode::silent;
                else if (e.event == "zeros") d.mode = Mode::zeros;
                else if (e.event == "stall") d.mode = Mode::stalled;
                else if (e.event == "sound") d.mode = Mode::signal;
            }
    }
}

Device* SimBackend::device_locked(Flow flow, const std::string& id, Nanos now) {
    apply_events_locked(now);
    auto& list = flow == Flow::capture ? machine_.inputs : machine_.outputs;
    for (Device& d : list)
        if (d.id == id) return d.present ? &d : nullptr;
    return nullptr;
}

std::optional<Error> SimBackend::fault_locked(const std::string& op, const std::string& device) {
    for (auto it = machine_.faults.begin(); it != machine_.faults.end(); ++it) {
        if (it->op != op || (!it->device.empty() && it->device != device)) continue;
        Error e = it->error;
        if (it->times > 0 && --it->times == 0) machine_.faults.erase(it);
        return e;
    }
    return std::nullopt;
}

void SimBackend::delay(const std::string& op) {
    Nanos d{0};
    {
        std::lock_guard g(m_);
        auto it = machine_.delays.find(op);
        if (it != machine_.delays.end()) d = it->second;
    }
    if (d > Nanos{0}) clock_.sleep_for(d);
}

Endpoint SimBackend::endpoint_of(const Device& d, Flow flow) const {
    return Endpoint{d.id, d.name, flow, d.present, d.connection};
}

AStatus SimBackend::enumerator() {
    std::lock_guard g(m_);
    count_locked("enumerator");
    if (auto f = fault_locked("enumerator", "")) return std::unexpected(*f);
    return {};
}

AResult<std::vector<Endpoint>> SimBackend::endpoints(Flow flow) {
    delay("endpoints");
    std::lock_guard g(m_);
    count_locked("endpoints");
    if (auto f = fault_locked("endpoints", "")) return std::unexpected(*f);
    apply_events_locked(clock_.awake());
    std::vector<Endpoint> out;
    for (const Device& d : flow == Flow::capture ? machine_.inputs : machine_.outputs)
        if (d.present) out.push_back(endpoint_of(d, flow));
    return out;
}

AResult<Endpoint> SimBackend::default_endpoint(Flow flow, Role role) {
    std::lock_guard g(m_);
    count_locked("default");
    if (auto f = fault_locked("default", "")) return std::unexpected(*f);
    const auto& id = flow == Flow::capture ? machine_.default_input
                     : role == Role::communications ? machine_.communications_output
                                                    : machine_.default_output;
    if (id)
        if (Device* d = device_locked(flow, *id, clock_.awake())) return endpoint_of(*d, flow);
    return err(codes::kNotFound);
}

std::optional<Endpoint> SimBackend::find_endpoint(std::string_view id, Flow flow) {
    std::lock_guard g(m_);
    count_locked("find");
    apply_events_locked(clock_.awake());
    for (const Device& d : flow == Flow::capture ? machine_.inputs : machine_.outputs)
        if (d.id == id) return endpoint_of(d, flow);
    return std::nullopt;
}

AResult<std::unique_ptr<AudioClient>> SimBackend::activate(const Endpoint& endpoint) {
    delay("activate");
    std::lock_guard g(m_);
    count_locked("activate");
    if (auto f = fault_locked("activate", endpoint.id)) return std::unexpected(*f);
    if (!device_locked(endpoint.flow, endpoint.id, clock_.awake())) return err(codes::kDeviceInvalidated);
    return std::make_unique<SimClient>(shared_from_this(), endpoint.flow, endpoint.id, false);
}

std::expected<std::unique_ptr<AudioClient>, LoopbackFailure> SimBackend::activate_process_loopback(
    std::uint32_t, LoopbackMode, Nanos limit) {
    bool hangs;
    std::optional<LoopbackFailure> failure;
    {
        std::lock_guard g(m_);
        count_locked("process_loopback");
        hangs = machine_.process_loopback.hangs;
        failure = machine_.process_loopback.failure;
    }
    if (hangs) {
        clock_.sleep_for(limit);
        return std::unexpected(LoopbackFailure{LoopbackFailure::Stage::timed_out, Error{codes::kTimeout, {}}});
    }
    if (failure) return std::unexpected(*failure);
    std::lock_guard g(m_);
    return std::make_unique<SimClient>(shared_from_this(), Flow::render, "process-loopback", true);
}

AResult<bool> SimBackend::muted(const Endpoint& endpoint) {
    std::lock_guard g(m_);
    count_locked("muted");
    if (auto f = fault_locked("muted", endpoint.id)) return std::unexpected(*f);
    Device* d = device_locked(endpoint.flow, endpoint.id, clock_.awake());
    if (!d) return err(codes::kDeviceInvalidated);
    return d->muted;
}

AResult<std::vector<AudioSession>> SimBackend::sessions(const Endpoint& endpoint) {
    std::lock_guard g(m_);
    count_locked("sessions");
    if (auto f = fault_locked("sessions", endpoint.id)) return std::unexpected(*f);
    std::vector<AudioSession> out;
    for (const Session& s : machine_.sessions)
        if (s.device == endpoint.id) out.push_back(AudioSession{s.process_id, s.active});
    return out;
}

std::optional<std::string> SimBackend::process_image_name(std::uint32_t pid) {
    std::lock_guard g(m_);
    auto it = machine_.processes.find(pid);
    if (it == machine_.processes.end()) return std::nullopt;
    return it->second;
}

std::uint32_t SimBackend::own_process_id() {
    std::lock_guard g(m_);
    return machine_.own_process_id;
}

std::optional<std::string> SimBackend::SimOsVersion::version_value(std::string_view name) {
    std::lock_guard g(backend_.m_);
    auto it = backend_.machine_.version_values.find(std::string(name));
    if (it == backend_.machine_.version_values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> SimBackend::SimOsVersion::version_number(std::string_view name) {
    std::lock_guard g(backend_.m_);
    auto it = backend_.machine_.version_numbers.find(std::string(name));
    if (it == backend_.machine_.version_numbers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SimBackend::consent_value(ConsentSwitch which) {
    std::lock_guard g(m_);
    return machine_.consent[static_cast<std::size_t>(which)];
}

namespace {
template <class F>
void edit_device(std::vector<Device>& a, std::vector<Device>& b, const std::string& id, F f) {
    for (auto* list : {&a, &b})
        for (Device& d : *list)
            if (d.id == id) f(d);
}
}  // namespace

#define SIM_CHANGE(body)                 \
    {                                    \
        std::lock_guard g(m_);           \
        body;                            \
        ++calls_["#generation"];         \
    }                                    \
    changed_.notify_all();

void SimBackend::remove_device(const std::string& id) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [](Device& d) { d.present = false; }))
}
void SimBackend::return_device(const std::string& id) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [](Device& d) { d.present = true; }))
}
void SimBackend::set_mode(const std::string& id, Mode mode) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [&](Device& d) { d.mode = mode; }))
}
void SimBackend::set_stamps(const std::string& id, Stamps stamps) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [&](Device& d) { d.stamps = stamps; }))
}
void SimBackend::set_default(Flow flow, std::optional<std::string> id) {
    SIM_CHANGE((flow == Flow::capture ? machine_.default_input : machine_.default_output) = std::move(id))
}
void SimBackend::add_fault(Fault fault) { SIM_CHANGE(machine_.faults.push_back(std::move(fault))) }
void SimBackend::set_delay(const std::string& op, Nanos d) { SIM_CHANGE(machine_.delays[op] = d) }
void SimBackend::set_process_signal(Signal s) { SIM_CHANGE(machine_.process_loopback.signal = std::move(s)) }

#undef SIM_CHANGE

std::uint64_t SimBackend::calls(const std::string& op) const {
    std::lock_guard g(m_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

int SimBackend::running_renders(const std::string& id) const {
    std::lock_guard g(m_);
    auto it = renders_.find(id);
    return it == renders_.end() ? 0 : it->second;
}

std::size_t SimBackend::settle(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock g(m_);
    for (;;) {
        const Nanos now = clock_.awake();
        // A stream has caught up when its reader is blocked in wait() until a time still to come;
        // one whose wake-up time has come (or that is not in wait()) still has packets to take.
        bool all = true;
        for (const auto& [client, until] : parked_)
            if (until <= now) all = false;
        if (all || changed_.wait_until(g, end) == std::cv_status::timeout) return parked_.size();
    }
}

Result<std::shared_ptr<SimBackend>> backend_from_environment() {
    Machine m;
    if (const char* file = std::getenv("MIVO_SIM"); file && *file) {
        auto text = sim_file::read_sim_file(file);
        if (!text) {
            // What is wrong with the file itself is said once, whichever layer reads it first.
            sim_file::tell_sim_file_problem(text.error());
            return SimBackend::create(std::move(m), system_clock());
        }
        auto loaded = parse_machine(**text, std::filesystem::path(file).parent_path());
        if (!loaded) return fail(loaded.error());
        m = std::move(*loaded);
        for (const auto& note : m.notes) log_warning("audio", note);
    }
    m.own_process_id = static_cast<std::uint32_t>(::getpid());
    return SimBackend::create(std::move(m), system_clock());
}

}  // namespace mivo::audio::sim
