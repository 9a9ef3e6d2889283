// Live level meters on input devices: each listens through a stream of its own on the thread
// "mivo-meter" and keeps the highest absolute sample value it saw, until its owner stops it.
// Bluetooth inputs and inputs that will not say how they are connected are never metered.
#pragma once
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/audio/capture_failure.hpp"
#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

// The fixed session every meter stream joins: {6D69766F-0735-4C65-7665-6C7300000001}.
mivo::audio::SessionGuid meter_session_guid();

// The peak cell: raised by the meter (atomic maximum), taken and reset by the owner.
class PeakCell {
public:
    void raise(float v);
    float take();  // gives the peak and resets it to 0
    float peek() const { return value_.load(); }

private:
    std::atomic<float> value_{0.0f};
};

struct MeterShared {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    PeakCell peak;
};

class MeterHandle {
public:
    MeterHandle(std::shared_ptr<MeterShared> shared, std::thread thread);
    MeterHandle(MeterHandle&&) noexcept = default;
    MeterHandle& operator=(MeterHandle&&) noexcept;
    // Closing: sets stop and waits for the thread (it notices within one 200 ms wait).
    ~MeterHandle();

    float take_peak() { return shared_->peak.take(); }
    bool ended() const { return shared_->ended.load(); }
    // The thread ended without being asked to stop (its device went away or failed).
    bool ended_by_itself() const { return shared_->ended.load() && !shared_->stop.load(); }
    MeterShared& shared() { return *shared_; }

private:
    void close();
    std::shared_ptr<MeterShared> shared_;
    std::thread thread_;
};

// Opens a meter on an input device; answers within about 1 s.
std::expected<MeterHandle, CaptureError> open_level_meters(const std::string& device_id);

// Why a device must not be metered ("Windows would not list its devices", "not an input on this
// machine", "will not say how it is connected", "Bluetooth"); none when it may be metered.
std::optional<std::string> meter_refusal(mivo::audio::Backend& be, const std::string& device_id);
std::optional<std::string> meter_refusal(const std::string& device_id);

// The lower-cased enumerator part of what the device is connected to; none when unknown.
std::optional<std::string> device_connection_text(mivo::audio::Backend& be, const std::string& device_id);
// The rule on its own: "\\?\" prefix → the part after it up to the first "#".
std::string connection_enumerator(std::string_view connected_to);

}  // namespace mivo::capture::audio
