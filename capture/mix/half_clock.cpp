/*
 * Turns packets of device samples into 48 kHz samples, each packet with a start time in seconds of
 * boot time. place_packet_at drives the work: resample_half gets the packet's stream position from
 * place_packet_frames, converts the samples, derives their time from a fixed anchor and may then
 * adjust the rate for what follows. HalfClock carries the state from one packet to the next, so a
 * half needs its own clock and must pass its packets in order. When a stamp or a result lies too
 * far from the present, that state is thrown away and the packet is placed again by its arrival.
 */
#include "capture/mix/half_clock.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>

#include "capture/session/capture_log.hpp"
#include "capture/session/fixed_decimals.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::mix {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr std::uint64_t kTicks = 10'000'000;  // boot-clock units per second
constexpr std::uint64_t kOut = 48'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Output indices beyond this are never produced (only absurd device positions reach them).
constexpr u128 kIndexLimit = u128(1) << 62;

// Clamps instead of wrapping, so an absurd position stays at the top rather than turning into a
// small one.
std::uint64_t sat64(u128 v) { return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v); }

// Source position (device frames) of output index k under the clock's current mapping, as an
// integer part and a fraction.
struct SourcePos {
    // Signed, because a set map can put an index before source position 0; resample_half then
    // reads it as position 0.
    i128 whole;
    double frac;
};

// k − base as a double, rounded as the exact difference is; without a 128-bit conversion where the
// difference fits 63 bits (every real case: it is the samples since the mapping was set).
double index_offset(std::uint64_t k, std::uint64_t base) {
    constexpr std::uint64_t kFits = std::uint64_t(1) << 63;
    if (k >= base && k - base < kFits) return static_cast<double>(static_cast<std::int64_t>(k - base));
    if (k < base && base - k < kFits) return -static_cast<double>(static_cast<std::int64_t>(base - k));
    return static_cast<double>(static_cast<i128>(k) - static_cast<i128>(base));
}

// With a map the position is a line through its base point; without one it is k * device_rate /
// 48000 in exact integers. At 44100 Hz, k = 100 gives 4410000 / 48000, so whole 91 and fraction
// 0.875.
SourcePos source_of(const HalfClock& c, std::uint64_t k) {
    if (c.map_set) {
        double s = index_offset(k, c.map_base_out) * c.map_step + c.map_base_src;
        // Casting a double outside the integer's range is undefined, and 1e30 still fits 128 bits.
        // A huge positive position stays beyond any packet's end and so stops the resampling loop.
        if (!(std::fabs(s) < 1e30)) return {s > 0 ? static_cast<i128>(1e30) : 0, 0.0};  // also NaN
        double w = std::floor(s);
        // A whole number below 2^62 converts through 64 bits exactly.
        const i128 whole = std::fabs(w) < 0x1p62 ? static_cast<i128>(static_cast<std::int64_t>(w)) : static_cast<i128>(w);
        return {whole, s - w};
    }
    u128 prod = u128(k) * c.device_rate;
    return {static_cast<i128>(prod / kOut), static_cast<double>(static_cast<std::uint64_t>(prod % kOut)) / kOut};
}

double source_value(const HalfClock& c, std::uint64_t k) {
    SourcePos s = source_of(c, k);
    return static_cast<double>(s.whole) + s.frac;
}

// The smallest output index whose source position is at least P.
u128 first_index_at(const HalfClock& c, std::uint64_t P) {
    // Rounds the division up. At 44100 Hz, position 442 falls at 481.09, so the answer is index
    // 482, whose source position is 442.84.
    if (!c.map_set) return (u128(P) * kOut + c.device_rate - 1) / c.device_rate;
    double guess = static_cast<double>(c.map_base_out) + std::ceil((static_cast<double>(P) - c.map_base_src) / c.map_step);
    if (!(guess > 0.0)) guess = 0.0;
    if (guess > static_cast<double>(kIndexLimit)) return kIndexLimit;
    std::uint64_t k = saturating_cast<std::uint64_t>(guess);
    // The inverse computed in doubles can miss by an index, so the guess is stepped down, then up,
    // using the same formula the resampler reads positions with.
    const double target = static_cast<double>(P);
    while (k > 0 && source_value(c, k - 1) >= target) --k;
    while (source_value(c, k) < target) ++k;
    return k;
}

}  // namespace

// A rate of 0 counts as 1 because device_rate is a divisor; configured_rate keeps the value as
// given, so that place_packet_at can rebuild the clock from it.
HalfClock::HalfClock(std::uint32_t configured)
    : check_rate(std::max<std::uint32_t>(configured, 1)),
      device_rate(std::max<std::uint32_t>(configured, 1)),
      nominal_rate(static_cast<double>(std::max<std::uint32_t>(configured, 1))),
      configured_rate(configured) {}

std::uint64_t boot_now_100ns(const Clock& clock) {
    const auto ns = clock.boot().count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 100);
}

// Returns the previous position plus the device's advance, so gaps are kept: after a packet of 480
// frames at 1000, a device position of 1500 leaves 20 frames missing. Once the device count is
// refused, packet lengths are added up instead.
std::uint64_t place_packet_frames(HalfClock& c, std::uint64_t D, std::uint64_t n, bool time_valid,
                                  std::uint64_t stamp) {
    std::uint64_t P;
    if (!c.prev_set) {
        P = D;
    } else {
        const std::uint64_t Dp = c.prev_device, Sp = c.prev_stream, Lp = c.prev_length;
        const bool usable = time_valid && c.anchor_set && stamp >= c.anchor_stamp;
        // Frames that should have passed since the anchor according to the stamps; 128 bits keep
        // the product from overflowing.
        const u128 predicted = usable ? u128(stamp - c.anchor_stamp) * c.check_rate / kTicks : 0;
        auto counted = [&]() -> std::uint64_t {
            u128 p = u128(Sp) + Lp;
            // Counting lengths cannot see lost packets, so a count more than 50 ms behind the
            // stamps (2400 frames at 48000 Hz) jumps forward to them. It is never moved back.
            if (usable && p + c.check_rate / 20 < u128(c.anchor_stream) + predicted) p = u128(c.anchor_stream) + predicted;
            return sat64(p);
        };
        if (c.counting) {
            P = counted();
        } else {
            // A position that went back or overlaps the previous packet is refused. The first test
            // also guards the unsigned subtraction in the second.
            bool refused = D < Dp || D - Dp < Lp;
            // Also refused when the device ran ahead of the stamps by over 2% plus 100 ms: 10 s
            // after the anchor at 48000 Hz, an advance above 494400 frames.
            if (!refused && usable && D >= c.anchor_device &&
                u128(D - c.anchor_device) > predicted + predicted / 50 + c.check_rate / 10)
                refused = true;
            if (!refused) {
                P = sat64(u128(Sp) + (D - Dp));
            } else {
                // Stays set until the clock is replaced, so the stream does not switch back and
                // forth between the two ways of counting.
                c.counting = true;
                capture::capture_log(LogLevel::info, "the device position moved " + std::to_string(static_cast<std::int64_t>(D - Dp)) +
                         " frames over a packet of " + std::to_string(Lp) + "; counting frames instead");
                P = counted();
            }
        }
    }
    // Set once, by the first packet with a valid stamp. Device and stream positions are kept
    // separately because they part once frames are counted.
    if (!c.anchor_set && time_valid) {
        c.anchor_set = true;
        c.anchor_device = D;
        c.anchor_stream = P;
        c.anchor_stamp = stamp;
    }
    c.prev_set = true;
    c.prev_device = D;
    c.prev_stream = P;
    c.prev_length = n;
    return P;
}

// The order matters: the samples and their time are made under the current map, and the drift step
// comes last, so a new map first affects the next packet.
PlacedPacket resample_half(HalfClock& c, std::uint64_t D, std::span<const float> samples, bool time_valid,
                           std::uint64_t stamp, std::uint64_t anchor_time, std::uint64_t now, double shift,
                           std::vector<float> buffer) {
    const std::uint64_t n = samples.size();
    const std::uint64_t P = place_packet_frames(c, D, n, time_valid, stamp);
    const u128 packet_end = u128(P) + n;  // one past the packet's last source position
    PlacedPacket out;
    out.samples = std::move(buffer);
    out.samples.clear();
    std::uint64_t r;

    // Without a map, output index and source position are the same number here, so samples are
    // copied unchanged. Setting a map ends this shortcut.
    if (c.device_rate == kOut && !c.map_set) {
        out.samples.assign(samples.begin(), samples.end());
        r = P;
        c.next_out = sat64(packet_end);
    } else {
        // A packet starting exactly where the last one ended goes on from next_out and may
        // interpolate from the last sample, so no index is skipped or made twice. After a gap,
        // output restarts at the first index at or after P.
        const bool continues = P > 0 && c.last_set && c.last_stream == P && c.next_out < kIndexLimit;
        const float before = continues ? c.last_sample : 0.0f;
        const u128 first = continues ? u128(c.next_out) : first_index_at(c, P);
        r = sat64(first);
        if (first < kIndexLimit && n > 0) {
            // The most samples n source frames can give at the slowest rate the mapping may take;
            // a safety net against a stale mapping ever walking on without end.
            const double slowest = std::max(1e-9, c.map_set ? c.map_step * kOut : double(c.device_rate));
            const std::size_t cap = saturating_cast<std::size_t>(std::min(static_cast<double>(n) * kOut / slowest + 4.0, 1e9));
            out.samples.reserve(std::min<std::size_t>(cap, 1u << 20));
            auto sample_at = [&](i128 i) -> float {
                if (i < static_cast<i128>(P)) return before;  // the sample just before the packet
                return samples[static_cast<std::size_t>(i - static_cast<i128>(P))];
            };
            const i128 end = static_cast<i128>(packet_end);
            std::uint64_t k = r;
            if (c.map_set) {
                for (;; ++k) {
                    SourcePos s = source_of(c, k);
                    i128 i = s.whole < 0 ? 0 : s.whole;
                    double f = s.whole < 0 ? 0.0 : s.frac;
                    if (i >= end || out.samples.size() >= cap) break;
                    float s0 = sample_at(i);
                    if (f != 0.0) {
                        // Interpolation needs a sample beyond this packet. Index k is left unmade
                        // and becomes next_out, for the next packet to make from `before` if it
                        // follows on.
                        if (i + 1 >= end) break;
                        float s1 = sample_at(i + 1);
                        s0 = static_cast<float>(s0 + f * (s1 - s0));
                    }
                    out.samples.push_back(s0);
                }
            } else {
                // Walk the source position k·rate/48000 as a whole part and a remainder. The whole
                // part is counted from the packet's first sample (-1: the sample just before it),
                // in 64 bits: it stays within the packet.
                const u128 prod = u128(k) * c.device_rate;
                const i128 whole = static_cast<i128>(prod / kOut);
                std::uint64_t rem = static_cast<std::uint64_t>(prod % kOut);
                const std::uint64_t rate = c.device_rate;
                const std::int64_t len = static_cast<std::int64_t>(n);
                // Outside this range nothing is made and k stays next. At 96000 Hz, a lone frame
                // at position 1 has index 1 as its first, which already lies at position 2.
                if (whole >= static_cast<i128>(P) - 1 && whole < end) {
                    std::int64_t j = static_cast<std::int64_t>(whole - static_cast<i128>(P));
                    const float* src = samples.data();
                    // The samples go straight into room made for as many as the packet can give (a
                    // push per sample costs more than the interpolation); the rest is cut off after.
                    out.samples.resize(cap);
                    float* dst = out.samples.data();
                    std::size_t made = 0;
                    for (;; ++k) {
                        if (j >= len || made >= cap) break;
                        float s0 = j < 0 ? before : src[j];
                        if (rem != 0) {
                            // At 44100 Hz, 441 frames from position 0 stop here at k = 479
                            // (position 440.08), with 479 samples made; the following packet then
                            // starts at j = -1.
                            if (j + 1 >= len) break;
                            const float s1 = src[j + 1];
                            const double f = static_cast<double>(rem) / kOut;
                            s0 = static_cast<float>(s0 + f * (s1 - s0));
                        }
                        dst[made++] = s0;
                        rem += rate;
                        // A loop, since rates above 48000 can carry more than once per output
                        // sample: 96000 moves j by two.
                        while (rem >= kOut) {
                            rem -= kOut;
                            ++j;
                        }
                    }
                    out.samples.resize(made);
                }
            }
            c.next_out = k;
        } else {
            c.next_out = r;
        }
    }

    // An empty packet leaves these alone, so continuity is judged against the last packet that had
    // samples.
    if (n > 0) {
        c.last_set = true;
        c.last_stream = sat64(packet_end);
        c.last_sample = samples.back();
    }

    // Ties the first output index to a boot time once, rounded to the nearest 48 kHz frame. Later
    // times follow from the distance in indices, so jitter in the stamps does not move packets.
    if (!c.time_anchor_set) {
        c.time_anchor_set = true;
        c.time_anchor_out = r;
        c.time_anchor_stamped = time_valid;
        c.time_anchor_frames = sat64((u128(time_valid ? stamp : anchor_time) * kOut + kTicks / 2) / kTicks);
    }
    out.time = (static_cast<double>(c.time_anchor_frames) +
                static_cast<double>(static_cast<i128>(r) - static_cast<i128>(c.time_anchor_out))) /
               static_cast<double>(kOut);

    if (time_valid || c.by_arrival) {
        const std::uint64_t T = c.by_arrival ? now : stamp;
        if (!c.drift_anchor_set) {
            c.drift_anchor_set = true;
            c.drift_anchor_stream = P;
            c.drift_anchor_stamp = T;
        }
        if (T >= c.next_drift_check) {
            c.next_drift_check = T > kU64Max - kTicks ? kU64Max : T + kTicks;
            // Positive when the output lags behind real time, negative when it runs ahead.
            const double error = static_cast<double>(T) / kTicks - (shift + out.time);
            // The first correction waits for an error of 50 ms; after that every check, at most
            // one per second of T, adjusts the rate again.
            if (std::fabs(error) >= 0.05 || c.drift_on) {
                c.drift_on = true;
                double measured = c.nominal_rate;
                // Uses the rate actually observed only after at least 10 s, as a shorter span
                // would let jitter dominate; until then the nominal rate serves.
                if (P > c.drift_anchor_stream && T >= c.drift_anchor_stamp && T - c.drift_anchor_stamp >= 10 * kTicks)
                    measured = static_cast<double>(P - c.drift_anchor_stream) /
                               (static_cast<double>(T - c.drift_anchor_stamp) / kTicks);
                // Aims to close the error over about 20 s. A lag of 0.1 s at 48000 Hz gives 47761
                // source frames per output second, so the same input yields slightly more output.
                double rate = measured * 20.0 / (error + 20.0);
                // Keeps the change of speed within 1%: from 47520 to 48480 at a nominal 48000 Hz.
                rate = std::min(std::max(rate, 0.99 * c.nominal_rate), 1.01 * c.nominal_rate);
                if (rate > 0.0 && std::isfinite(rate)) {
                    // Read under the old map before its fields change. Starting the new line at
                    // this very point alters the slope without a jump in position.
                    const double base_src = source_value(c, c.next_out);
                    c.map_set = true;
                    c.map_base_out = c.next_out;
                    c.map_base_src = base_src;
                    c.map_step = rate / kOut;
                }
            }
        }
    }
    return out;
}

PlacedPacket place_packet_on_clock(HalfClock& c, const Clock& clock, std::uint64_t D, std::span<const float> samples,
                                   bool time_valid, std::uint64_t stamp, double shift, std::vector<float> buffer) {
    return place_packet_at(c, boot_now_100ns(clock), D, samples, time_valid, stamp, shift, std::move(buffer));
}

PlacedPacket place_packet_at(HalfClock& c, std::uint64_t now, std::uint64_t D, std::span<const float> samples,
                             bool time_valid, std::uint64_t stamp, double shift, std::vector<float> buffer) {
    if (c.by_arrival) time_valid = false;
    // In seconds, negative for a stamp older than the arrival; the signed 128-bit difference keeps
    // an older stamp from wrapping.
    const double age =
        time_valid ? static_cast<double>(static_cast<i128>(stamp) - static_cast<i128>(now)) / kTicks : 0.0;
    const double now_s = static_cast<double>(now) / kTicks;
    double offending = age;
    if (age >= -600.0 && age <= 10.0) {
        PlacedPacket res = resample_half(c, D, samples, time_valid, stamp, now, now, shift, std::move(buffer));
        const double d = res.time - now_s;
        // The result is checked as well as the stamp, since a wrong frame count can carry the time
        // away while the stamps stay plausible.
        if (d >= -600.0 && d <= 10.0) {
            c.last_end = res.time + static_cast<double>(res.samples.size()) / kOut;
            return res;
        }
        offending = d;
        // Takes the storage back, as the first attempt moved it out of buffer.
        buffer = std::move(res.samples);
    }
    capture::capture_log(LogLevel::warning, "a packet was placed " + capture::fixed_decimals(offending, 1) +
             "s from the machine's clock; placing this stream by arrival from here");
    // Saved before the clock is replaced, because the new one starts with last_end and fallbacks
    // at 0.
    const double L = c.last_end;
    const std::uint32_t fallbacks = c.fallbacks;
    c = HalfClock(c.configured_rate);
    c.fallbacks = fallbacks + 1;
    c.by_arrival = true;
    // Taking off a positive shift makes shift plus time equal the arrival, so drift starts near
    // zero, but never before the last placed end. Arriving at 100 s with shift 0.5 gives 99.5 s; a
    // last end of 99.75 s wins.
    double a = std::max(static_cast<double>(now) - std::max(shift, 0.0) * kTicks, std::ceil(L * kTicks));
    const std::uint64_t A = saturating_cast<std::uint64_t>(a);  // never below 0
    PlacedPacket res = resample_half(c, D, samples, false, stamp, A, now, shift, std::move(buffer));
    c.last_end = res.time + static_cast<double>(res.samples.size()) / kOut;
    return res;
}

}  // namespace mivo::mix
