// What the quit path needs of the capture: whether a recording is open, and the capture gate (one
// process-wide byte that, once closed, makes every recording start fail). The capture plugin fills
// this in when it lands; until then GateOnlyCapture stands in: it never has a recording open and
// keeps the gate byte itself.
#pragma once
#include <atomic>

namespace mivo {

class CaptureLink {
public:
    virtual ~CaptureLink() = default;
    // A recording is open (read without the capture lock).
    virtual bool capture_is_active() = 0;
    // Under the capture lock: closes the gate when no recording is open; answers whether this call closed it.
    virtual bool set_capture_flag_once() = 0;
    // Whether the gate is closed.
    virtual bool capture_busy() = 0;
    // Opens the gate again.
    virtual void take_capture_busy() = 0;
};

// A capture with no recording ever open: the gate byte alone.
class GateOnlyCapture final : public CaptureLink {
public:
    bool capture_is_active() override { return false; }
    bool set_capture_flag_once() override {
        bool expected = false;
        return closed_.compare_exchange_strong(expected, true);
    }
    bool capture_busy() override { return closed_.load(); }
    void take_capture_busy() override { closed_.store(false); }

private:
    std::atomic<bool> closed_{false};
};

}  // namespace mivo
