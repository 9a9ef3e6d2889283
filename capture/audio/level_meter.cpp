#include "capture/audio/level_meter.hpp"

#include <cmath>
#include <cstring>

#include "capture/audio/devices.hpp"
#include "core/runtime/one_reply.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::audio {

namespace {

constexpr auto kWait = std::chrono::milliseconds(200);

// The meter thread: replies once (empty text = opened), then listens until stopped or failed.
void run_level_meter(std::shared_ptr<mivo::audio::Backend> be, std::string id, std::shared_ptr<MeterShared> shared,
                     std::shared_ptr<OneReply<std::string>::Sender> reply) {
    struct Ended {
        MeterShared& s;
        ~Ended() { s.ended.store(true); }
    } ended{*shared};
    auto failed = [&](std::string text) { reply->send(std::move(text)); };

    if (auto s = open_device_enumerator(*be); !s) return failed("no device enumerator: " + mivo::audio::error_text(s.error()));
    auto device = find_active_device(*be, id, mivo::audio::Flow::capture);
    if (!device) return failed("no input device with id " + id);
    auto client = be->activate(*device);
    if (!client || !*client)
        return failed("could not activate a meter (" +
                      mivo::audio::error_text(client ? mivo::audio::Error{mivo::audio::codes::kPointer, mivo::audio::message_for_code(mivo::audio::codes::kPointer)}
                                               : client.error()) +
                      ")");
    auto& c = **client;
    auto fmt = c.mix_format();
    if (!fmt) return failed("no mix format (" + mivo::audio::error_text(fmt.error()) + ")");
    if (!fmt->is_float32() || !format_in_range(*fmt)) return failed("the device does not mix in 32-bit float");
    if (auto s = c.initialize(mivo::audio::kStreamEventCallback, std::chrono::milliseconds(100), *fmt, meter_session_guid()); !s)
        return failed("could not open a meter (" + mivo::audio::error_text(s.error()) + ")");
    if (auto s = c.attach_event(); !s) return failed("no event handle (" + mivo::audio::error_text(s.error()) + ")");
    if (auto s = c.capture_service(); !s) return failed("no capture client (" + mivo::audio::error_text(s.error()) + ")");
    if (auto s = c.start(); !s) return failed("could not start a meter (" + mivo::audio::error_text(s.error()) + ")");
    reply->send(std::string());
    reply.reset();

    const std::size_t channels = fmt->channels;
    while (!shared->stop.load()) {
        auto w = c.wait(kWait);
        if (!w) break;
        if (!*w) {
            if (!c.next_packet_size()) break;
            continue;
        }
        bool dead = false;
        for (;;) {
            auto p = c.take_packet();
            if (!p) {
                dead = true;
                break;
            }
            if (p->frames == 0) break;
            if (!p->data.empty() && !(p->flags & mivo::audio::kFlagSilent)) {
                // Never read past the bytes the packet holds.
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p->frames) * channels,
                                                            p->data.size() / sizeof(float));
                float top = 0.0f;
                for (std::size_t i = 0; i < n; ++i) {
                    float v;
                    std::memcpy(&v, p->data.data() + i * sizeof(float), sizeof v);
                    v = std::fabs(v);
                    if (v > top) top = v;  // NaN never compares greater
                }
                shared->peak.raise(top);
            }
            (void)c.release_packet(p->frames);
        }
        if (dead) break;
    }
    (void)c.stop();
}

}  // namespace

mivo::audio::SessionGuid meter_session_guid() {
    // {6D69766F-0735-4C65-7665-6C7300000001} in the GUID's memory layout.
    return mivo::audio::SessionGuid{{0x6F, 0x76, 0x69, 0x6D, 0x35, 0x07, 0x65, 0x4C, 0x76, 0x65, 0x6C, 0x73, 0x00, 0x00, 0x00,
                               0x01}};
}

void PeakCell::raise(float v) {
    if (!(v > 0.0f)) return;
    float cur = value_.load();
    while (v > cur && !value_.compare_exchange_weak(cur, v)) {
    }
}

float PeakCell::take() { return value_.exchange(0.0f); }

MeterHandle::MeterHandle(std::shared_ptr<MeterShared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

MeterHandle& MeterHandle::operator=(MeterHandle&& o) noexcept {
    if (this != &o) {
        close();
        shared_ = std::move(o.shared_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

MeterHandle::~MeterHandle() { close(); }

void MeterHandle::close() {
    if (shared_) shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
}

std::expected<MeterHandle, CaptureError> open_level_meters(const std::string& device_id) {
    auto be = mivo::audio::installed_backend();
    auto shared = std::make_shared<MeterShared>();
    using Reply = OneReply<std::string>;
    auto ch = Reply::make();
    auto sender = std::make_shared<Reply::Sender>(ch);
    auto thread = try_spawn_named("mivo-meter", [be, device_id, shared, sender]() mutable {
        run_level_meter(be, device_id, shared, std::move(sender));
    });
    sender.reset();
    if (!thread) return std::unexpected(CaptureError{ErrorKind::plain, "no thread for a meter on " + device_id + ": " + thread.error()});
    std::optional<std::string> answer;
    Clock& clock = be->clock();
    switch (ch->wait_until(clock, Clock::deadline_after(clock.awake(), std::chrono::seconds(1)), answer)) {
        case Reply::Outcome::reply:
            if (answer->empty()) return MeterHandle(shared, std::move(*thread));
            thread->join();
            return std::unexpected(CaptureError{ErrorKind::plain, std::move(*answer)});
        case Reply::Outcome::closed:
            thread->join();
            return std::unexpected(CaptureError{ErrorKind::plain, "a meter on " + device_id + " stopped before it opened"});
        case Reply::Outcome::timed_out: break;
    }
    shared->stop.store(true);
    thread->detach();
    return std::unexpected(CaptureError{ErrorKind::plain, "a meter on " + device_id + " did not open within a second"});
}

std::string connection_enumerator(std::string_view id) {
    std::string lower = lower_name(id);
    const auto at = lower.find("\\\\?\\");
    if (at == std::string::npos) return lower;
    const std::size_t from = at + 4;
    const auto hash = lower.find('#', from);
    return lower.substr(from, hash == std::string::npos ? std::string::npos : hash - from);
}

std::optional<std::string> device_connection_text(mivo::audio::Backend& be, const std::string& device_id) {
    if (!open_device_enumerator(be)) return std::nullopt;
    auto device = find_active_device(be, device_id, mivo::audio::Flow::capture);
    if (!device || device->connection.empty()) return std::nullopt;
    return connection_enumerator(device->connection);
}

std::optional<std::string> meter_refusal(mivo::audio::Backend& be, const std::string& device_id) {
    if (!open_device_enumerator(be)) return std::string("Windows would not list its devices");
    if (!find_active_device(be, device_id, mivo::audio::Flow::capture)) return std::string("not an input on this machine");
    auto text = device_connection_text(be, device_id);
    if (!text || text->empty()) return std::string("will not say how it is connected");
    if (text->find("bth") != std::string::npos) return std::string("Bluetooth");
    return std::nullopt;
}

std::optional<std::string> meter_refusal(const std::string& device_id) {
    return meter_refusal(*mivo::audio::installed_backend(), device_id);
}

}  // namespace mivo::capture::audio
