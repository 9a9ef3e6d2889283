/*
 * Keeps a running peak of what an input device delivers and tells from a device's connection
 * whether it may be metered. A short-lived thread opens and starts the capture, then replies with
 * a handle owning both stream and sink, for which the caller waits at most a second. After that
 * the stream pushes packets into the sink, which folds each packet's loudest sample into an atomic
 * cell until a reader takes it.
 */
#include "capture/audio/level_meter.hpp"

#include <cmath>
#include <cstring>

#include "capture/audio/devices.hpp"
#include "core/runtime/one_reply.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::audio {

namespace {

using Opened = std::expected<MeterHandle, std::string>;

// The meter thread's work: opens and starts the capture, or says why not.
Opened open_meter(mivo::audio::Backend& be, const std::string& id) {
    auto failed = [](std::string text) { return Opened(std::unexpected(std::move(text))); };
    if (auto s = open_device_enumerator(be); !s) return failed("no device enumerator: " + s.error().text);
    auto device = find_active_device(be, id, mivo::audio::Flow::capture);
    if (!device) return failed("no input device with id " + id);
    auto fmt = be.capture_format(*device);
    if (!fmt) return failed("no mix format (" + fmt.error().text + ")");
    // The sink reads the packet bytes as floats without looking at the format, so anything else
    // must be turned away here.
    if (!fmt->is_float32() || !format_in_range(*fmt)) return failed("the device does not mix in 32-bit float");
    auto stream = be.open_capture(*device, *fmt, std::chrono::milliseconds(100));
    if (!stream) return failed("could not open a meter (" + stream.error().text + ")");
    // On the heap, so the address passed to start stays the same while the handle is moved to the
    // caller.
    auto sink = std::make_unique<MeterSink>(fmt->channels);
    if (auto s = (*stream)->start(*sink); !s) return failed("could not start a meter (" + s.error().text + ")");
    return MeterHandle(std::move(sink), std::move(*stream));
}

}  // namespace

void MeterSink::packet(const mivo::audio::Packet& p) {
    if (p.data.empty()) return;
    // Bounded by both the frame count and the bytes: 480 stereo frames claim 960 samples, but 3000
    // bytes hold 750, so 750 are read.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(p.frames) * channels_, p.data.size() / sizeof(float));
    float top = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, p.data.data() + i * sizeof(float), sizeof v);
        v = std::fabs(v);
        if (v > top) top = v;  // NaN never compares greater
    }
    peak.raise(top);
}

void PeakCell::raise(float v) {
    // Written as a negation so that NaN is turned away along with zero and negatives.
    if (!(v > 0.0f)) return;
    float cur = value_.load();
    // A failed exchange reloads cur. Raising 0.5 over 0.3 while another thread stores 0.6 ends the
    // loop with 0.6 kept.
    while (v > cur && !value_.compare_exchange_weak(cur, v)) {
    }
}

// Reading and resetting are one atomic step, so a peak raised in between is not lost; 0 means
// nothing louder than zero came since the last take.
float PeakCell::take() { return value_.exchange(0.0f); }

MeterHandle::MeterHandle(std::unique_ptr<MeterSink> sink, std::unique_ptr<mivo::audio::CaptureStream> stream)
    : sink_(std::move(sink)), stream_(std::move(stream)) {}

MeterHandle& MeterHandle::operator=(MeterHandle&& o) noexcept {
    if (this != &o) {
        // The old stream must go before its sink is replaced, or it could still push into a freed
        // one.
        close();
        sink_ = std::move(o.sink_);
        stream_ = std::move(o.stream_);
    }
    return *this;
}

MeterHandle::~MeterHandle() { close(); }

// The capture goes before its sink.
void MeterHandle::close() { stream_.reset(); }

std::expected<MeterHandle, CaptureError> open_level_meters(std::shared_ptr<mivo::audio::Backend> be, const std::string& device_id) {
    using Reply = OneReply<Opened>;
    auto ch = Reply::make();
    auto sender = std::make_shared<Reply::Sender>(ch);
    // A meter that opens after its caller gave up goes with the channel, closed.
    auto thread = try_spawn_named("mivo-meter", [be, device_id, sender] { sender->send(open_meter(*be, device_id)); });
    // Leaves the thread's closure holding the sender, so its end without a reply need not wait out
    // the timeout.
    sender.reset();
    if (!thread) return std::unexpected(CaptureError{ErrorKind::plain, "no thread for a meter on " + device_id + ": " + thread.error()});
    // The thread may outlive this call; its closure owns the backend, the id and the sender.
    thread->detach();
    std::optional<Opened> answer;
    Clock& clock = be->clock();
    switch (ch->wait_until(clock, Clock::deadline_after(clock.awake(), std::chrono::seconds(1)), answer)) {
        case Reply::Outcome::reply:
            if (*answer) return std::move(**answer);
            return std::unexpected(CaptureError{ErrorKind::plain, std::move(answer->error())});
        case Reply::Outcome::closed:
            return std::unexpected(CaptureError{ErrorKind::plain, "a meter on " + device_id + " stopped before it opened"});
        case Reply::Outcome::timed_out: break;
    }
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

// A returned text is the reason to refuse; nullopt lets the device be metered. An unknown
// connection refuses too.
std::optional<std::string> meter_refusal(mivo::audio::Backend& be, const std::string& device_id) {
    if (!open_device_enumerator(be)) return std::string("Windows would not list its devices");
    // Looked up first because device_connection_text answers nullopt for a missing device and for
    // an empty connection alike.
    if (!find_active_device(be, device_id, mivo::audio::Flow::capture)) return std::string("not an input on this machine");
    auto text = device_connection_text(be, device_id);
    if (!text || text->empty()) return std::string("will not say how it is connected");
    if (text->find("bth") != std::string::npos) return std::string("Bluetooth");
    return std::nullopt;
}


}  // namespace mivo::capture::audio
