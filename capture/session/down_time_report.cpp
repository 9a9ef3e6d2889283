/*
 * Writes the run summary's account of how long each half was down. down_time_report takes the
 * episodes that the session kept, gives each to probe_summary_text, and joins the halves with " |
 * ", microphone first. The result is empty when neither half has a longest episode.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "capture/session/down_episodes.hpp"
#include "capture/session/fixed_decimals.hpp"

namespace mivo::capture {

namespace {

// Names of the reasons for not rebuilding a down half, by reason code.
constexpr std::array<std::string_view, 5> kReasonNames = {
    "another rebuild ran",
    "paused",
    "\u0421\u043f\u0440\u0438 on its way",
    "waiting between tries",
    "it still looked delivering",
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::size_t len = 0;
    for (const auto& i : items) len += i.size();
    // The empty check keeps size() - 1 from wrapping around.
    if (!items.empty()) len += sep.size() * (items.size() - 1);
    std::string out;
    out.reserve(len);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Zero counts are left out: {0, 2, 0, 1, 0} gives "2 paused, 1 waiting between tries".
std::string reasons_text(const std::array<std::uint32_t, 5>& not_now) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < not_now.size(); ++i) {
        if (not_now[i] != 0) items.push_back(std::to_string(not_now[i]) + " " + std::string(kReasonNames[i]));
    }
    return items.empty() ? std::string("none") : join(items, ", ");
}

std::string two(double v) { return fixed_decimals(v, 2); }

}  // namespace

std::string probe_summary_text(const KeptEpisode& k) {
    const std::string went = k.first_answer
        ? "\u043c\u0438\u0432 went for it " + two(*k.first_answer) + "s after it died"
        : std::string("\u043c\u0438\u0432 never went for it");
    const std::string tail =
        k.ended == EpisodeEnd::still_down ? " until \u0421\u043f\u0440\u0438, never back" : "";
    std::string detail;
    // Counters appear for episodes longer than five seconds; one of exactly 5.0 shows the short
    // text.
    if (k.duration > 5.0) {
        // If the half came back, one reopen is taken as the one that worked: 3 probes give 2,
        // while a half still down keeps 3. With 0 probes the result stays 0 instead of wrapping.
        const std::uint32_t not_back =
            k.ended == EpisodeEnd::came_back ? (k.probes > 0 ? k.probes - 1 : 0) : k.probes;
        // The words, not the field names, tell what is counted: `answered` prints as test-opens
        // sent, `tries` as those answered, `probes` as real reopens.
        detail = " \u2014 while down: " + std::to_string(k.answered) + " test-opens (probe) sent, " +
                 std::to_string(k.tries) + " answered, " + std::to_string(k.failures) + " of them no (slowest " +
                 two(k.longest_try) + "s), " + std::to_string(k.unanswered) +
                 " checks found the last test-open still out; checks not asking: " + reasons_text(k.not_now) + "; " +
                 std::to_string(k.probes) + " real reopens, " + std::to_string(k.sound_events) +
                 " without the test-open's yes, " + std::to_string(not_back) + " that did not bring it back";
    }
    return "down " + two(k.duration) + "s" + tail + ": silent " + two(k.age_at_start) +
           "s before the machine said so, " + went + ", " + two(k.reopen_secs) + "s opening replacements" + detail;
}

std::string down_time_report(const RecordingSession& s) {
    std::vector<std::string> items;
    auto add = [&](std::string_view name, const std::optional<KeptEpisode>& longest,
                   const std::optional<KeptEpisode>& last) {
        if (!longest) return;
        std::string item = std::string(name) + " " + probe_summary_text(*longest);
        // An episode still open at stop can be both last and longest; comparing by value keeps it
        // from being printed twice.
        if (last && !(*last == *longest)) item += "; then " + probe_summary_text(*last);
        items.push_back(std::move(item));
    };
    add("microphone", s.longest_mic, s.last_mic);
    add("meeting's sound", s.longest_sys, s.last_sys);
    return join(items, " | ");
}

}  // namespace mivo::capture
