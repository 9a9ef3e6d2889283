// Brings one half's packets to 48 kHz and stamps them with a time on the machine's clock.
// Positions come from the device's frame count (or, once it proved unusable, from counting
// packet lengths); the rate is corrected slowly so that a drifting device crystal stays in step
// with real time; time stamps that cannot be trusted switch the half to placement by arrival.
// Times are "boot time": the machine's boot clock in 100-nanosecond units.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/runtime/clock.hpp"

namespace mivo::mix {

struct HalfClock {
    explicit HalfClock(std::uint32_t configured_rate = 0);

    // previous packet
    bool prev_set = false;
    std::uint64_t prev_device = 0, prev_stream = 0, prev_length = 0;
    // clock anchor
    bool anchor_set = false;
    std::uint64_t anchor_device = 0, anchor_stream = 0, anchor_stamp = 0;
    std::uint64_t check_rate = 1;
    bool counting = false;
    // last sample
    bool last_set = false;
    std::uint64_t last_stream = 0;
    float last_sample = 0.0f;
    // rate map
    bool map_set = false;
    std::uint64_t map_base_out = 0;
    double map_base_src = 0.0;
    double map_step = 0.0;
    std::uint64_t next_out = 0;
    std::uint32_t device_rate = 1;
    // time anchor
    bool time_anchor_set = false;
    std::uint64_t time_anchor_out = 0;
    std::uint64_t time_anchor_frames = 0;  // 48 kHz frames of boot time
    bool time_anchor_stamped = false;      // the anchor is a time stamp of the device, not an arrival
    // drift anchor
    bool drift_anchor_set = false;
    std::uint64_t drift_anchor_stream = 0;
    std::uint64_t drift_anchor_stamp = 0;
    double nominal_rate = 1.0;
    std::uint64_t next_drift_check = 0;
    double last_end = 0.0;
    std::uint32_t configured_rate = 0;
    std::uint32_t fallbacks = 0;
    bool drift_on = false;
    bool by_arrival = false;
};

struct PlacedPacket {
    double time = 0.0;            // seconds of boot time of the first sample
    std::vector<float> samples;   // mono at 48 kHz
};

// The machine's boot clock in 100 ns units.
std::uint64_t boot_now_100ns(const Clock& clock);

// Places one packet (mono samples at the device rate). time_valid: the device gave a non-zero boot-clock
// position without a time-stamp error; shift: the mixer's shift of this half in seconds. `buffer`
// becomes the placed samples' storage (its contents are dropped), so that a caller handing back
// the samples of the packet before allocates nothing per packet.
PlacedPacket place_packet_on_clock(HalfClock& c, const Clock& clock, std::uint64_t device_position,
                                   std::span<const float> samples, bool time_valid, std::uint64_t stamp,
                                   double shift, std::vector<float> buffer = {});

// The same for a packet that reached the program at `now` (boot time in 100 ns units): the packet
// is placed as it would have been then, however late it is placed.
PlacedPacket place_packet_at(HalfClock& c, std::uint64_t now, std::uint64_t device_position,
                             std::span<const float> samples, bool time_valid, std::uint64_t stamp, double shift,
                             std::vector<float> buffer = {});

// One conversion step (used by place_packet_on_clock).
PlacedPacket resample_half(HalfClock& c, std::uint64_t device_position, std::span<const float> samples,
                           bool time_valid, std::uint64_t stamp, std::uint64_t anchor_time, std::uint64_t now,
                           double shift, std::vector<float> buffer = {});

// Stream position of the packet's first sample (used by resample_half).
std::uint64_t place_packet_frames(HalfClock& c, std::uint64_t device_position, std::uint64_t count,
                                  bool time_valid, std::uint64_t stamp);

}  // namespace mivo::mix
