// Civil date from a day count (days from 0000-03-01, so leap days fall at the end of a year),
// then fixed-width fields.
#include "core/runtime/time_format.hpp"

namespace mivo {

namespace {

char* put2(char* out, std::uint64_t v) {
    *out++ = static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
    return out;
}

}  // namespace

std::size_t format_utc_ms(std::uint64_t ms, std::span<char, kUtcTextMost> text) {
    const std::uint64_t days = ms / 86'400'000;
    const std::uint64_t z = days + 719'468;
    const std::uint64_t era = z / 146'097;
    const std::uint64_t doe = z - era * 146'097;
    const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = doy < 306 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    const std::uint64_t s = (ms / 1'000) % 86'400;
    const std::uint64_t milli = ms % 1'000;

    // The year's digits, at least four (a uint64 of milliseconds has at most nine).
    char digits[20];
    std::size_t n = 0;
    for (std::uint64_t y = year; y > 0 || n < 4; y /= 10) digits[n++] = static_cast<char>('0' + y % 10);
    char* out = text.data();
    while (n > 0) *out++ = digits[--n];
    *out++ = '-';
    out = put2(out, month);
    *out++ = '-';
    out = put2(out, day);
    *out++ = 'T';
    out = put2(out, s / 3'600);
    *out++ = ':';
    out = put2(out, (s % 3'600) / 60);
    *out++ = ':';
    out = put2(out, s % 60);
    *out++ = '.';
    *out++ = static_cast<char>('0' + milli / 100);
    out = put2(out, milli % 100);
    *out++ = 'Z';
    return static_cast<std::size_t>(out - text.data());
}

std::string format_utc_ms(std::uint64_t ms) {
    char text[kUtcTextMost];
    return std::string(text, format_utc_ms(ms, text));
}

}  // namespace mivo
