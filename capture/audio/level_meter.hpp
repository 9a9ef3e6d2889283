// Live level meters on input devices: each listens through a capture of its own, opened on the
// thread "mivo-meter", and keeps the highest absolute sample value it saw until its owner closes
// it. Bluetooth inputs and inputs that will not say how they are connected are never metered.
#pragma once
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "capture/audio/capture_failure.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

// The peak cell: raised by the meter (atomic maximum), taken and reset by the owner.
class PeakCell {
public:
    void raise(float v);
    float take();  // gives the peak and resets it to 0
    float peek() const { return value_.load(); }

private:
    std::atomic<float> value_{0.0f};
};

// Where a meter's packets go: the highest absolute 32-bit float sample of each raises the peak
// (never reading past the bytes a packet holds; NaN raises nothing).
class MeterSink final : public mivo::audio::CaptureSink {
public:
    explicit MeterSink(std::size_t channels) : channels_(channels) {}
    void packet(const mivo::audio::Packet& p) override;
    void ended(const mivo::audio::Error&) override { gone.store(true); }

    PeakCell peak;
    std::atomic<bool> gone{false};  // the capture ended by itself (its device went away or failed)

private:
    std::size_t channels_;
};

// An open meter; closing it (destroying it) stops its capture.
class MeterHandle {
public:
    MeterHandle(std::unique_ptr<MeterSink> sink, std::unique_ptr<mivo::audio::CaptureStream> stream);
    MeterHandle(MeterHandle&&) noexcept = default;
    MeterHandle& operator=(MeterHandle&&) noexcept;
    ~MeterHandle();

    float take_peak() { return sink_->peak.take(); }
    // The capture ended without being asked to (its device went away or failed).
    bool ended_by_itself() const { return sink_->gone.load(); }

private:
    void close();
    std::unique_ptr<MeterSink> sink_;
    std::unique_ptr<mivo::audio::CaptureStream> stream_;
};

// Opens a meter on an input device; answers within about 1 s.
std::expected<MeterHandle, CaptureError> open_level_meters(std::shared_ptr<mivo::audio::Backend> be, const std::string& device_id);

// Why a device must not be metered ("Windows would not list its devices", "not an input on this
// machine", "will not say how it is connected", "Bluetooth"); none when it may be metered.
std::optional<std::string> meter_refusal(mivo::audio::Backend& be, const std::string& device_id);

// The lower-cased enumerator part of what the device is connected to; none when unknown.
std::optional<std::string> device_connection_text(mivo::audio::Backend& be, const std::string& device_id);
// The rule on its own: "\\?\" prefix → the part after it up to the first "#".
std::string connection_enumerator(std::string_view connected_to);

}  // namespace mivo::capture::audio
