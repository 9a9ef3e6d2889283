/*
 * Turns the in-memory day into the JSON object that the all-day commands answer with. day_status
 * reads DayState without changing it and builds each closed meeting through closed_meeting_entry,
 * which in turn uses span_to_json_pair for the spans. Clock times go through secs_to_ms and come
 * out as whole numbers; measured lengths go through number_or_null, because JSON has no NaN or
 * infinity.
 */
#include "capture/allday/day_status.hpp"

#include <cmath>

#include "capture/lastwords/path_text.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::allday {
namespace {

json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

}  // namespace

// Fractions of a millisecond are cut, not rounded: 12.3459 s is 12345.9 ms and comes out as 12345.
std::uint64_t secs_to_ms(double secs) { return saturating_cast<std::uint64_t>(secs * 1000.0); }

json::Value span_to_json_pair(const std::array<double, 2>& span) {
    return json::Value::array({json::Value(secs_to_ms(span[0])), number_or_null(span[1])});
}

std::optional<json::Value> closed_meeting_entry(const std::optional<std::filesystem::path>& meetings_dir,
                                                const Meeting& m) {
    // Without the folder there is no path to give, so day_status leaves the meeting out and
    // answers an empty "closed" array.
    if (!meetings_dir) return std::nullopt;
    json::Value e = json::Value::object();
    e["id"] = m.id;
    e["path"] = lastwords::path_text(*meetings_dir / (m.id + ".ogg"));
    e["startedAt"] = secs_to_ms(m.started_at);
    e["pieces"] = static_cast<std::uint64_t>(m.pieces.size());
    e["fileDurationSec"] = number_or_null(m.duration_sec);
    e["wallClockSec"] = number_or_null(m.wall_sec);
    e["rate"] = 48000.0;
    e["closedBy"] = m.closed_by ? json::Value(*m.closed_by) : json::Value(nullptr);
    e["closedAt"] = m.closed_at ? json::Value(secs_to_ms(*m.closed_at)) : json::Value(nullptr);
    // Spans that are not known become null, which keeps them apart from a known but empty list.
    if (m.spans) {
        json::Value spans = json::Value::array();
        for (const auto& s : *m.spans) spans.push_back(span_to_json_pair(s));
        e["spans"] = std::move(spans);
    } else {
        e["spans"] = nullptr;
    }
    return e;
}

json::Value day_status(const DayState& days) {
    std::optional<std::filesystem::path> meetings;
    // day_meetings_dir dereferences day_folder, so it may be called only once the folder is set.
    if (days.day_folder) meetings = day_meetings_dir(days);
    json::Value st = json::Value::object();
    json::Value closed = json::Value::array();
    for (const Meeting& m : days.plan.closed) {
        // A meeting that is not placed yet has no finished file at the path the entry would name,
        // so it is held back.
        if (!m.placed) continue;
        if (auto e = closed_meeting_entry(meetings, m)) closed.push_back(std::move(*e));
    }
    st["closed"] = std::move(closed);
    st["running"] = days.day.running;
    st["stopping"] = days.day.running && days.stopping;
    st["unjournaled"] = days.unjournaled;
    st["unjournaledCount"] = static_cast<std::uint64_t>(days.unjournaled.size());
    st["logSeq"] = 0;
    // Without a start time above 0 the members below are left out entirely, not sent as null.
    if (days.day.started_at > 0) {
        const Plan& plan = days.plan;
        st["startedAt"] = secs_to_ms(days.day.started_at);
        st["keptSec"] = number_or_null(plan.kept_sec);
        st["silentSec"] = number_or_null(plan.silent_sec);
        st["keptPieces"] = plan.kept_pieces;
        st["silentPieces"] = plan.silent_pieces;
        st["meetingsClosed"] = plan.meetings_closed;
        st["faults"] = days.day.faults;
        if (const auto& h = days.day.halves) {
            json::Value halves = json::Value::object();
            halves["micDown"] = h->mic_down;
            halves["sysDown"] = h->sys_down;
            halves["halvesDied"] = h->halves_died;
            halves["halvesBack"] = h->halves_back;
            halves["micLost"] = h->mic_lost;
            halves["sysLost"] = h->sys_lost;
            halves["lostSec"] = number_or_null(h->lost_sec);
            json::Value gaps = json::Value::array();
            for (const auto& g : h->gaps_at) gaps.push_back(json::Value::array({number_or_null(g[0]), number_or_null(g[1])}));
            halves["gapsAt"] = std::move(gaps);
            st["halves"] = std::move(halves);
        }
        // An unfinished day lacks these two keys, while a closed meeting always carries "closedBy"
        // and "closedAt", null when unset.
        if (days.day.stopped_at) st["stoppedAt"] = secs_to_ms(*days.day.stopped_at);
        if (days.day.ended_by) st["endedBy"] = *days.day.ended_by;
        if (plan.open) {
            json::Value open = json::Value::object();
            open["id"] = plan.open->id;
            open["startedAt"] = secs_to_ms(plan.open->started_at);
            open["pieces"] = static_cast<std::uint64_t>(plan.open->pieces.size());
            st["open"] = std::move(open);
        }
    }
    return st;
}

}  // namespace mivo::allday
