// The level meters of the microphone choice: the pages ask about once a second for the levels of a
// list of inputs; each input gets a meter of its own, kept open while it is asked for, and opened
// afresh when its thread ended by itself. A keeper thread closes every meter once nobody has asked
// for 2 s, then ends.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/audio/level_meter.hpp"
#include "core/records/device_lists.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"

namespace mivo::capture::plugin {

// One open meter: its peak, taken by each answer.
class OpenMeter {
public:
    virtual ~OpenMeter() = default;
    virtual float take_peak() = 0;
    // Its thread ended by itself (the device went away or failed) without being asked to stop.
    virtual bool ended() const = 0;
};

// How meters open; tests replace it.
struct MeterOpener {
    // Why the device must not be metered; none when it may.
    std::function<std::optional<std::string>(const std::string&)> refusal;
    std::function<Result<std::unique_ptr<OpenMeter>>(const std::string&)> open;
};
// The audio layer's meters.
MeterOpener default_meter_opener(std::shared_ptr<mivo::audio::Backend> be);

struct MeterBook {
    std::optional<Nanos> last_asked;
    std::map<std::string, std::unique_ptr<OpenMeter>> open;
    std::map<std::string, std::string> refusals;
    std::set<std::string> shut;
    bool keeper_running = false;
};

class Meters {
public:
    explicit Meters(MeterOpener opener, Clock* clock = nullptr);
    ~Meters();

    // The microphone levels of the listed inputs; never fails.
    records::MicLevels measure(const std::vector<std::string>& uids);

    // One round of the keeper: closes everything once the last ask is 2 s old; whether it goes on.
    bool keeper_round();
    bool keeper_running();

private:
    void start_keeper();

    MeterOpener opener_;
    Clock* clock_;
    std::shared_ptr<Guarded<MeterBook>> book_;
    std::shared_ptr<std::atomic<bool>> ending_;
};

}  // namespace mivo::capture::plugin
