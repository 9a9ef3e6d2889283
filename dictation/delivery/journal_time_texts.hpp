// Private to the journal folds (journal_folds.cpp and its parts), not for other code: the time
// texts of the answers, made without allocating.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/runtime/time_format.hpp"

namespace mivo::dictation::journal_parts {

// The text `format_utc_ms` gives for a moment of the years 1970 to 9999, made without allocating:
// the calendar date once per day, the time of day by hand.
class TimeTexts {
public:
    std::string_view operator()(std::uint64_t ms) {
        constexpr std::uint64_t kDay = 86'400'000;
        if (ms / kDay != day_) {
            day_ = ms / kDay;
            const std::string date = format_utc_ms(day_ * kDay);
            if (date.size() != sizeof text_) return cut_ = format_utc_ms(ms), day_ = UINT64_MAX, cut_;
            std::memcpy(text_, date.data(), sizeof text_);
        }
        const std::uint64_t rest = ms % kDay;
        put(11, 2, rest / 3'600'000);
        put(14, 2, rest / 60'000 % 60);
        put(17, 2, rest / 1'000 % 60);
        put(20, 3, rest % 1'000);
        return {text_, sizeof text_};
    }

private:
    void put(std::size_t at, std::size_t digits, std::uint64_t v) {
        for (std::size_t i = digits; i-- > 0; v /= 10) text_[at + i] = static_cast<char>('0' + v % 10);
    }
    std::uint64_t day_ = UINT64_MAX;
    char text_[24]{};
    std::string cut_;  // a year past 9999 (never a journal time of the canonical form)
};

// A time kind of the index (none, empty, canonical, text) that is no time to send.
inline bool is_empty_time(std::uint8_t kind) { return kind <= 1; }  // none or empty

}  // namespace mivo::dictation::journal_parts
