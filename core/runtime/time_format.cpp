// Civil date from a day count (days from 0000-03-01, so leap days fall at the end of a year),
// then fixed-width fields.
#include "core/runtime/time_format.hpp"

namespace mivo {

namespace {

void put2(std::string& out, std::uint64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_utc_ms(std::uint64_t ms) {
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

    std::string y = std::to_string(year);
    std::string out;
    out.reserve(24 + (y.size() > 4 ? y.size() - 4 : 0));
    if (y.size() < 4) out.append(4 - y.size(), '0');
    out += y;
    out += '-';
    put2(out, month);
    out += '-';
    put2(out, day);
    out += 'T';
    put2(out, s / 3'600);
    out += ':';
    put2(out, (s % 3'600) / 60);
    out += ':';
    put2(out, s % 60);
    out += '.';
    out += static_cast<char>('0' + milli / 100);
    put2(out, milli % 100);
    out += 'Z';
    return out;
}

}  // namespace mivo
