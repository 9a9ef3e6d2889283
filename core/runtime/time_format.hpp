// UTC calendar text of a moment given in milliseconds since the Unix epoch, such as
// "2000-02-29T00:00:00.000Z". No time-zone database and no system calls; proleptic Gregorian
// calendar without leap seconds.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mivo {

// 24 characters up to year 9999; later years widen to as many digits as they need.
std::string format_utc_ms(std::uint64_t ms);

// The same text written into `out` with no allocation (a log line's time); answers its length.
inline constexpr std::size_t kUtcTextMost = 32;
std::size_t format_utc_ms(std::uint64_t ms, std::span<char, kUtcTextMost> out);

// A signed count (a moment read from a clock or a file) before 1970 is formatted as the epoch itself,
// never wrapped around into a far-future year.
template <std::signed_integral S>
std::string format_utc_ms(S ms) {
    return format_utc_ms(ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms));
}

}  // namespace mivo
