/*
 * Plays a scripted machine in place of real audio devices. The machine's state lies under m_; each
 * started SimCapture has a thread that works out from clock_ which packets are due and pushes them
 * to its sink. Scripted events are applied whenever somebody looks at the devices, while changes
 * made by calls raise generation_ and notify changed_, so that sleeping captures look again.
 * Captures note in parked_ until when they sleep, which lets settle() tell when all of them have
 * caught up. Device listeners have their own lock, news_m_, and are told after m_ is released.
 */
#include "platform/audio/sim/sim_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "platform/sim_file/sim_file.hpp"

namespace mivo::audio::sim {

namespace {

// The length of one packet; frames_per_packet() divides the rate by 100 to match, so the two
// change together.
constexpr Nanos kPacket = std::chrono::milliseconds(10);

// A fixed pseudo-random number in [0, 1) for packet k of a stream (jitter stays repeatable).
double unit_noise(std::uint64_t k) {
    std::uint64_t x = k * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    // The top 53 bits are what a double holds exactly; divided by 2^53 they stay below 1.
    return static_cast<double>(x >> 11) / 9007199254740992.0;
}

// The value depends only on the absolute frame number, so neighbouring packets join without a jump
// and skipped packets leave the signal where it would have been.
float signal_value(const Signal& s, std::uint64_t frame, std::uint32_t rate, std::uint16_t channel) {
    switch (s.kind) {
        case Signal::Kind::silence: return 0.0f;
        case Signal::Kind::tone: {
            // 0 dBFS gives 1.0, -20 gives 0.1.
            const double amp = std::pow(10.0, s.dbfs / 20.0);
            const double r = rate ? rate : 1;
            // Only the fraction of the cycle goes into the sine, so its argument stays small
            // however long the stream runs. At 1000 Hz and a rate of 48000, frame 12 is a quarter
            // cycle: the peak.
            const double phase = std::fmod(static_cast<double>(frame) * s.hz / r, 1.0);
            return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * phase));
        }
        case Signal::Kind::wav: {
            const std::size_t frames = s.wav.size() / s.wav_channels;
            if (frames == 0) return 0.0f;
            // Takes the nearest earlier frame, without interpolation, and starts again at the end:
            // with a 24000 Hz file in a 48000 Hz stream, frames 100 and 101 both read file frame
            // 50.
            const std::uint64_t src = rate ? frame * s.wav_rate / rate : frame;
            const std::size_t i = static_cast<std::size_t>(src % frames);
            // A channel the file lacks repeats its last one, so a mono file sounds on both sides
            // of a stereo stream.
            return s.wav[i * s.wav_channels + std::min<std::size_t>(channel, s.wav_channels - 1u)];
        }
    }
    return 0.0f;
}

std::unexpected<Error> gone() { return fail_with(Error::Kind::device_gone, "the device is no longer there"); }

}  // namespace

// What a hold_output keeps playing: counted among the output's renders while it lives.
class SimHold final : public OutputHold {
public:
    SimHold(std::shared_ptr<SimBackend> be, std::string id) : be_(std::move(be)), id_(std::move(id)) {}
    // Takes back the count that hold_output added. At 0, the loopback of an output with no signal
    // of its own delivers nothing again, so the sleeping captures are woken to see it.
    ~SimHold() override {
        {
            std::lock_guard g(be_->m_);
            --be_->renders_[id_];
            be_->machine_changed_locked();
        }
        be_->changed_.notify_all();
    }

private:
    std::shared_ptr<SimBackend> be_;
    std::string id_;
};

// One simulated capture: once started, its thread pushes the packets due by the clock's time into
// the sink, sleeping on the clock (or until the machine changes) in between.
class SimCapture final : public CaptureStream {
public:
    // With per_process the packets come from the machine's process_loopback, not from a device;
    // `id` then serves only to match faults.
    SimCapture(std::shared_ptr<SimBackend> be, Flow flow, std::string id, bool per_process, MixFormat format, Nanos buffer)
        : be_(std::move(be)), flow_(flow), id_(std::move(id)), per_process_(per_process), format_(format), buffer_(buffer) {}
    ~SimCapture() override { stop(); }

    const MixFormat& format() const override { return format_; }

    AStatus start(CaptureSink& sink) override {
        {
            std::lock_guard g(be_->m_);
            // Tested before anything is set, so a start that meets a scripted fault can be tried
            // again.
            if (auto f = be_->call_locked("start", id_)) return std::unexpected(*f);
            if (started_) return fail_with(Error::Kind::failed, "the capture was started before");
            if (!per_process_ && !device_locked()) return gone();
            started_ = true;
            sink_ = &sink;
            // Two clocks: awake time schedules the packets, boot time stamps them.
            start_ = be_->clock_.awake();
            boot_start_ = be_->clock_.boot();
            // -1 means awake. Entered before the thread exists, so that a settle() right after
            // start() waits for the first packets.
            be_->parked_[this] = Nanos{-1};
        }
        auto t = try_spawn_named("mivo-sim-audio", [this] { deliver(); });
        if (!t) {
            std::lock_guard g(be_->m_);
            // Without a thread nobody would update the entry, and settle() would wait out its
            // whole limit.
            be_->parked_.erase(this);
            return fail_with(Error::Kind::failed, "the simulated capture has no thread: " + t.error());
        }
        thread_ = std::move(*t);
        be_->changed_.notify_all();
        return {};
    }

    void stop() override {
        {
            std::lock_guard g(be_->m_);
            stopping_ = true;
            be_->machine_changed_locked();
        }
        be_->changed_.notify_all();
        // Joined without m_, which deliver() needs to leave its loop. A sink that calls stop()
        // from its callback is on this very thread and cannot join it; the destructor's stop()
        // does so later.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        std::lock_guard g(be_->m_);
        be_->parked_.erase(this);
    }

private:
    // The capture's thread.
    void deliver() {
        // m_ is held throughout, except during the sink's calls and the sleep. Each round applies
        // the events first, then checks the device, then pushes one packet or sleeps.
        Clock& clock = be_->clock_;
        std::unique_lock lk(be_->m_);
        std::optional<Error> ended;
        while (!stopping_) {
            const Nanos now = clock.awake();
            be_->apply_events_locked(now);
            if (!per_process_ && !device_locked()) {
                ended = Error{Error::Kind::device_gone, "the device was unplugged"};
                break;
            }
            if (ready_locked(now)) {
                // Counted once for each packet about to go out; a fault here ends the stream in
                // place of that packet.
                if ((ended = be_->call_locked("packet", id_))) break;
                const Packet p = next_packet_locked(now);
                // The sink runs without the lock, so it may call the backend or stop(). Its packet
                // points into data_, which the next packet overwrites.
                lk.unlock();
                sink_->packet(p);
                lk.lock();
                // Looks again at once: all overdue packets go out before the thread sleeps.
                continue;
            }
            const Nanos until = due(next_);
            // Read under the same lock as the checks above, so a change made after them always
            // differs from it and ends the sleep.
            const auto gen = be_->generation_;
            be_->parked_[this] = until;
            // For settle(). Other captures woken by this find their generation unchanged and sleep
            // on.
            be_->changed_.notify_all();
            clock.wait_until(lk, be_->changed_, until, [&] { return be_->generation_ != gen || stopping_; });
            // Awake again, without putting back an entry that stop() has erased.
            if (be_->parked_.count(this)) be_->parked_[this] = Nanos{-1};
        }
        // The end reaches the sink before settle() counts the capture as done.
        if (ended && !stopping_) {
            // A capture already told to stop gets no ended().
            lk.unlock();
            sink_->ended(*ended);
            lk.lock();
        }
        be_->parked_.erase(this);
        be_->changed_.notify_all();
    }

    // The next packet due (under the lock): the device buffer holds one buffer duration, so that a
    // thread that comes late skips what is older.
    Packet next_packet_locked(Nanos now) {
        Device* d = per_process_ ? nullptr : device_locked();
        // The number of packets the buffer holds: 200 ms hold 20.
        const std::uint64_t cap = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(buffer_ / kPacket));
        std::uint64_t ready = 0;
        while (ready <= cap && due(next_ + ready) <= now) ++ready;
        // Counting stops at cap + 1, which is enough to know that the buffer ran over. With cap 20
        // and packets 0 to 30 due, next_ moves to 11, so the newest 20 remain. The position jumps
        // along, which shows the sink the gap.
        if (ready > cap)
            while (due(next_ + cap) <= now) ++next_;
        const std::uint64_t k = next_++;
        const std::uint32_t frames = frames_per_packet();
        Packet p;
        p.frames = frames;
        p.position = k * frames;
        // Other settings leave heard_at as it is. A good stamp names the packet's beginning and
        // leaves the jitter out: at 10 ms a packet, packet 3 is heard at 30 ms but due at 40 ms or
        // later.
        const Stamps stamps = d ? d->stamps : Stamps::good;
        if (stamps == Stamps::good)
            p.heard_at = std::max(Nanos{100}, boot_start_ + std::chrono::duration_cast<Nanos>(period() * static_cast<double>(k)));
        // Silent gives a packet with frames but no data, zeros keeps the zero bytes, signal writes
        // over them. A stalled device does not get here, as delivering_locked() holds its packets
        // back.
        const Mode mode = d ? d->mode : Mode::signal;
        data_.assign(static_cast<std::size_t>(frames) * format_.block_align(), std::byte{0});
        if (mode == Mode::silent) {
            data_.clear();
        } else if (mode == Mode::signal) {
            const Signal& s = d ? d->signal : be_->machine_.process_loopback.signal;
            fill(s, p.position, frames);
        }
        p.data = std::span<const std::byte>(data_.data(), data_.size());
        return p;
    }

    Device* device_locked() { return be_->device_locked(flow_, id_, be_->clock_.awake()); }

    // A positive drift is a device clock that runs fast: at 100 ppm a packet takes about 9.999 ms.
    Nanos period() {
        double drift = 0.0;
        if (!per_process_)
            if (Device* d = device_locked()) drift = d->drift_ppm;
        return std::chrono::duration_cast<Nanos>(kPacket * (1.0 / (1.0 + drift * 1e-6)));
    }
    // Delays only, never early. The same k gives the same delay, so due() does not move between
    // the check and the sleep.
    Nanos jitter(std::uint64_t k) {
        if (per_process_) return Nanos{0};
        Device* d = device_locked();
        if (!d || d->jitter <= Nanos{0}) return Nanos{0};
        return std::chrono::duration_cast<Nanos>(d->jitter * unit_noise(k));
    }
    // A packet is due once its last frame is recorded, hence k + 1: packet 0 comes 10 ms after the
    // start. Counting from start_ each time keeps a late packet from delaying those after it.
    Nanos due(std::uint64_t k) {
        return start_ + std::chrono::duration_cast<Nanos>(period() * static_cast<double>(k + 1)) + jitter(k);
    }
    // 480 frames at 48000, 441 at 44100; at least 1, so that the position moves on even at very
    // low rates.
    std::uint32_t frames_per_packet() const { return std::max<std::uint32_t>(1, format_.rate / 100); }

    // Whether packets are delivered now: a stalled device, or a loopback of something that plays
    // nothing, lets its packets pass by unseen.
    bool delivering_locked() {
        if (per_process_) return be_->machine_.process_loopback.signal.kind != Signal::Kind::silence;
        Device* d = device_locked();
        if (!d || d->mode == Mode::stalled) return false;
        // An output's loopback needs something that plays: its own signal, a mode set to silent or
        // zeros, or a hold_output. An input delivers even when its signal is silence.
        if (flow_ == Flow::render) {
            const bool plays = d->signal.kind != Signal::Kind::silence || d->mode != Mode::signal;
            auto it = be_->renders_.find(id_);
            return plays || (it != be_->renders_.end() && it->second > 0);
        }
        return true;
    }

    // Not a mere question: while nothing is delivered it moves next_ past the packets that fall
    // due. When sound returns, the stream goes on at the current time with a gap in the position,
    // not with a burst of old packets.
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
                // Channels are interleaved: in 16-bit stereo, frame 2 of channel 1 lies at byte (2
                // * 2 + 1) * 2 = 10.
                std::byte* at = data_.data() + (static_cast<std::size_t>(f) * ch + c) * format_.bytes_per_sample();
                if (format_.type == SampleType::int16) {
                    // 0.5 becomes 16384. Values beyond full scale, which a file may hold, are
                    // clamped, as they would wrap round otherwise.
                    const auto i = static_cast<std::int16_t>(std::clamp(std::lround(v * 32767.0f), -32768L, 32767L));
                    std::memcpy(at, &i, 2);
                } else if (format_.bytes_per_sample() == 4) {
                    std::memcpy(at, &v, 4);
                }
            }
        }
    }

    std::shared_ptr<SimBackend> be_;
    Flow flow_;
    std::string id_;
    bool per_process_;
    MixFormat format_;
    Nanos buffer_;
    // Under the backend's lock.
    bool started_ = false;
    // Not set back, so a stopped capture stays stopped.
    bool stopping_ = false;
    CaptureSink* sink_ = nullptr;
    Nanos start_{0};
    Nanos boot_start_{0};
    // The next packet's number; its due time, stamp and position all follow from it.
    std::uint64_t next_ = 0;
    // The capture's thread's own.
    std::vector<std::byte> data_;
    std::thread thread_;
};

// Event times count in seconds from t0_. The sort is stable, so events of the same moment keep the
// script's order, and apply_events_locked() can walk the list once.
SimBackend::SimBackend(Machine machine, Clock& clock) : machine_(std::move(machine)), clock_(clock), t0_(clock.awake()) {
    std::stable_sort(machine_.events.begin(), machine_.events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
}

// The caller holds m_ and notifies changed_ afterwards. The watcher is called under m_, so it must
// not call back into the backend but only note that something changed.
void SimBackend::machine_changed_locked() {
    // Lets a sleeping capture tell a real change from a notification meant for settle().
    ++generation_;
    for (auto& [capture, until] : parked_) until = Nanos{-1};  // each looks again before it settles
    if (watcher_) watcher_();
}

bool SimBackend::watch_changes(std::function<void()> changed) {
    std::lock_guard g(m_);
    // Scripted events take effect as time passes, without a call to the watcher; false tells the
    // caller that it would not hear of every change.
    if (!machine_.events.empty()) return false;
    watcher_ = std::move(changed);
    return true;
}

// Nothing runs at an event's own time: it is applied by the first look at or after it, and once
// only, since next_event_ just moves forward. A sleeping capture therefore sees it at its next
// packet's time. An unknown device or event name changes nothing.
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

// Null for an unknown device and for an unplugged one alike. The pointer leads into machine_, so
// use it only while m_ is held.
Device* SimBackend::device_locked(Flow flow, const std::string& id, Nanos now) {
    apply_events_locked(now);
    auto& list = flow == Flow::capture ? machine_.inputs : machine_.outputs;
    for (Device& d : list)
        if (d.id == id) return d.present ? &d : nullptr;
    return nullptr;
}

// Counts the call even when it fails. The first fault that fits wins, and one without a device
// fits any. With times 2 it fails two calls and is then erased; with 0 it stays for good.
std::optional<Error> SimBackend::call_locked(const std::string& op, const std::string& device) {
    ++calls_[op];
    for (auto it = machine_.faults.begin(); it != machine_.faults.end(); ++it) {
        if (it->op != op || (!it->device.empty() && it->device != device)) continue;
        // Copied first, as the erase below destroys the fault.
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
    // Sleeps without m_, so that captures and other calls go on; callers must not hold the lock
    // yet.
    if (d > Nanos{0}) clock_.sleep_for(d);
}

Endpoint SimBackend::endpoint_of(const Device& d, Flow flow) const {
    return Endpoint{d.id, d.name, flow, d.present, d.connection};
}

AStatus SimBackend::reachable() {
    std::lock_guard g(m_);
    if (auto f = call_locked("reachable", "")) return std::unexpected(*f);
    return {};
}

AResult<std::vector<Endpoint>> SimBackend::endpoints(Flow flow) {
    delay("endpoints");
    std::lock_guard g(m_);
    if (auto f = call_locked("endpoints", "")) return std::unexpected(*f);
    apply_events_locked(clock_.awake());
    std::vector<Endpoint> out;
    // Unplugged devices are left out here, while find_endpoint() still gives them, marked as not
    // present.
    for (const Device& d : flow == Flow::capture ? machine_.inputs : machine_.outputs)
        if (d.present) out.push_back(endpoint_of(d, flow));
    return out;
}

AResult<Endpoint> SimBackend::default_endpoint(Flow flow, Role role) {
    std::lock_guard g(m_);
    if (auto f = call_locked("default", "")) return std::unexpected(*f);
    // An input has one default whatever the role. A default that is unset or unplugged gives
    // no_device, with no other device put in its place: a missing phone output does not fall back
    // to the default output.
    const auto& id = flow == Flow::capture ? machine_.default_input
                     : role == Role::phone ? machine_.phone_output
                                                    : machine_.default_output;
    if (id)
        if (Device* d = device_locked(flow, *id, clock_.awake())) return endpoint_of(*d, flow);
    return fail_with(Error::Kind::no_device, flow == Flow::capture ? "the machine has no default input"
                                                                   : "the machine has no default output");
}

std::optional<Endpoint> SimBackend::find_endpoint(std::string_view id, Flow flow) {
    std::lock_guard g(m_);
    ++calls_["find"];
    apply_events_locked(clock_.awake());
    for (const Device& d : flow == Flow::capture ? machine_.inputs : machine_.outputs)
        if (d.id == id) return endpoint_of(d, flow);
    return std::nullopt;
}

AResult<MixFormat> SimBackend::capture_format(const Endpoint& endpoint) {
    delay("capture_format");
    std::lock_guard g(m_);
    if (auto f = call_locked("capture_format", endpoint.id)) return std::unexpected(*f);
    Device* d = device_locked(endpoint.flow, endpoint.id, clock_.awake());
    if (!d) return gone();
    return MixFormat{d->rate, d->channels, d->type, d->bits};
}

AResult<std::unique_ptr<CaptureStream>> SimBackend::open_capture(const Endpoint& endpoint, const MixFormat& format,
                                                                 Nanos buffer) {
    delay("open_capture");
    std::lock_guard g(m_);
    if (auto f = call_locked("open_capture", endpoint.id)) return std::unexpected(*f);
    Device* d = device_locked(endpoint.flow, endpoint.id, clock_.awake());
    if (!d) return gone();
    // There is no conversion: only the exact format that capture_format() reports is taken.
    if (format != MixFormat{d->rate, d->channels, d->type, d->bits} || format.rate == 0 || format.channels == 0)
        return fail_with(Error::Kind::unsupported, "the device does not deliver that format");
    // The stream shares ownership of the backend, so its thread can go on using it after the
    // caller has let go.
    return std::make_unique<SimCapture>(shared_from_this(), endpoint.flow, endpoint.id, false, format, buffer);
}

AResult<std::unique_ptr<CaptureStream>> SimBackend::open_process_loopback(std::uint32_t, LoopbackMode, Nanos limit) {
    bool hangs;
    std::optional<Error> failure;
    {
        // Copied out under the lock, so that a scripted hang sleeps through the whole limit
        // without it.
        std::lock_guard g(m_);
        ++calls_["process_loopback"];
        hangs = machine_.process_loopback.hangs;
        failure = machine_.process_loopback.failure;
    }
    if (hangs) {
        clock_.sleep_for(limit);
        return fail_with(Error::Kind::timed_out, "the per-process loopback was not set up in time");
    }
    if (failure) return std::unexpected(*failure);
    // No device sets the format here, so it is fixed; the buffer of one second holds 100 packets.
    return std::make_unique<SimCapture>(shared_from_this(), Flow::render, "process-loopback", true, kLoopbackFormat,
                                        std::chrono::seconds(1));
}

AResult<std::unique_ptr<OutputHold>> SimBackend::hold_output(const Endpoint& output) {
    std::lock_guard g(m_);
    if (auto f = call_locked("hold_output", output.id)) return std::unexpected(*f);
    if (!device_locked(Flow::render, output.id, clock_.awake())) return gone();
    // The count makes an otherwise silent output's loopback deliver; the change below wakes its
    // captures. SimHold's destructor lowers it again.
    ++renders_[output.id];
    machine_changed_locked();
    changed_.notify_all();
    return std::make_unique<SimHold>(shared_from_this(), output.id);
}

AResult<bool> SimBackend::muted(const Endpoint& endpoint) {
    std::lock_guard g(m_);
    if (auto f = call_locked("muted", endpoint.id)) return std::unexpected(*f);
    Device* d = device_locked(endpoint.flow, endpoint.id, clock_.awake());
    if (!d) return gone();
    return d->muted;
}

AResult<std::vector<AudioSession>> SimBackend::sessions(const Endpoint& endpoint) {
    std::lock_guard g(m_);
    if (auto f = call_locked("sessions", endpoint.id)) return std::unexpected(*f);
    // The device is not looked up, so an unknown or unplugged one gives an empty list and no
    // error.
    std::vector<AudioSession> out;
    for (const Session& s : machine_.sessions)
        if (s.device == endpoint.id) out.push_back(AudioSession{s.process_id, s.active});
    return out;
}

std::optional<std::string> SimBackend::process_program_name(std::uint32_t pid) {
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

std::optional<std::string> SimBackend::mic_switch_setting(ConsentSwitch which) {
    std::lock_guard g(m_);
    // The switch's number is the index, so the entries must stay in the order of ConsentSwitch.
    return machine_.consent[static_cast<std::size_t>(which)];
}

namespace {
// Changes each device with this id, inputs and outputs alike; an unknown id changes nothing.
template <class F>
void edit_device(std::vector<Device>& a, std::vector<Device>& b, const std::string& id, F f) {
    for (auto* list : {&a, &b})
        for (Device& d : *list)
            if (d.id == id) f(d);
}
}  // namespace

// The inner block releases m_ before the notification and before a tell_device_news() that
// follows. A comma in `body` must stand inside parentheses, or the preprocessor takes it for a
// second argument.
#define SIM_CHANGE(body)                 \
    {                                    \
        std::lock_guard g(m_);           \
        body;                            \
        machine_changed_locked();        \
    }                                    \
    changed_.notify_all();

// Captures of the device end with device_gone when they wake. The listeners are told after m_ is
// released, so they may ask the backend for its devices.
void SimBackend::remove_device(const std::string& id) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [](Device& d) { d.present = false; }))
    tell_device_news();
}
void SimBackend::return_device(const std::string& id) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [](Device& d) { d.present = true; }))
    tell_device_news();
}
// The list of devices stays the same, so only the watcher and the captures hear of it.
void SimBackend::set_mode(const std::string& id, Mode mode) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [&](Device& d) { d.mode = mode; }))
}
void SimBackend::set_stamps(const std::string& id, Stamps stamps) {
    SIM_CHANGE(edit_device(machine_.inputs, machine_.outputs, id, [&](Device& d) { d.stamps = stamps; }))
}
// Leaves phone_output alone, and does not check the id: default_endpoint() finds out whether the
// device is there.
void SimBackend::set_default(Flow flow, std::optional<std::string> id) {
    SIM_CHANGE((flow == Flow::capture ? machine_.default_input : machine_.default_output) = std::move(id))
    tell_device_news();
}

namespace {

class SimDeviceWatch final : public DeviceWatch {
public:
    explicit SimDeviceWatch(std::function<void()> on_destroy) : on_destroy_(std::move(on_destroy)) {}
    ~SimDeviceWatch() override { on_destroy_(); }

private:
    std::function<void()> on_destroy_;
};

}  // namespace

std::unique_ptr<DeviceWatch> SimBackend::watch_devices(std::function<void()> changed) {
    std::uint64_t id;
    {
        std::lock_guard g(news_m_);
        id = ++last_listener_;
        listeners_.emplace(id, std::move(changed));
    }
    // The watch keeps the backend alive. Destroying it takes news_m_, so it waits for a round of
    // calls under way, and `changed` is not called afterwards.
    return std::make_unique<SimDeviceWatch>([self = shared_from_this(), id] {
        std::lock_guard g(self->news_m_);
        self->listeners_.erase(id);
    });
}

void SimBackend::tell_device_news() {
    // Held during the calls, so a listener must not create or destroy a watch from within one.
    std::lock_guard g(news_m_);
    for (auto& [id, changed] : listeners_) changed();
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

// Counts the living holds, not a signal the output plays by itself.
int SimBackend::running_renders(const std::string& id) const {
    std::lock_guard g(m_);
    auto it = renders_.find(id);
    return it == renders_.end() ? 0 : it->second;
}

// Waits until each capture sleeps towards a time still to come. At 50 ms, one parked until 60 ms
// has caught up, while one at -1 has not. The limit runs on real time, whatever clock_ does. Gives
// the number of captures still running, also when the limit ran out.
std::size_t SimBackend::settle(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock g(m_);
    for (;;) {
        const Nanos now = clock_.awake();
        // A capture has caught up when its thread sleeps until a time still to come; one whose
        // wake-up time has come (or that is awake) still has packets to push.
        bool all = true;
        for (const auto& [capture, until] : parked_)
            if (until <= now) all = false;
        if (all || changed_.wait_until(g, end) == std::cv_status::timeout) return parked_.size();
    }
}

Result<std::shared_ptr<SimBackend>> backend_from_environment() {
    Machine m;
    // An unset or empty MIVO_SIM means a machine without devices.
    if (const char* file = std::getenv("MIVO_SIM"); file && *file) {
        auto text = sim_file::read_sim_file(file);
        // A file that cannot be read still gives an empty machine; one that was read but does not
        // parse is an error for the caller.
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
    // Set after the parsed machine is moved in, so the real process id replaces one it brought
    // along.
    m.own_process_id = static_cast<std::uint32_t>(::getpid());
    return SimBackend::create(std::move(m), system_clock());
}

}  // namespace mivo::audio::sim
