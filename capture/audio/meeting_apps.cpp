/*
 * Finds the programs that play on the default output, folds their sessions into one row per
 * application and tells whether a known meeting application is in a call. walk_audio_sessions does
 * the reading: it collects the output sessions, then the processes active on input devices, and
 * hands both to group_sessions_by_app. Process ids link the two lists there, while
 * detect_meeting_app compares application labels. detect_meeting_app and list_sources_body each
 * make one walk and shape its answer, and nothing is kept between calls.
 */
#include "capture/audio/meeting_apps.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "capture/audio/devices.hpp"

namespace mivo::capture::audio {

std::optional<MeetingAppRow> meeting_app_for_program(std::string_view program) {
    // Only the argument is lowered, so a table entry has to be in lower case to be found.
    const std::string lower = lower_name(program);
    for (const auto& row : records::known_meeting_apps())
        if (row.executable == lower) return MeetingAppRow{row.name, row.group == 2};
    return std::nullopt;
}

std::optional<std::string_view> meeting_app_name(std::string_view program) {
    auto row = meeting_app_for_program(program);
    if (!row) return std::nullopt;
    return row->name;
}

std::string app_label_for_program(std::string_view program) {
    if (auto n = meeting_app_name(program)) return std::string(*n);
    return std::string(program);
}

// A name that ends in a backslash gives an empty string rather than none, so callers test for
// both.
std::optional<std::string> process_program_name(mivo::audio::Backend& be, std::uint32_t process_id) {
    auto path = be.process_program_name(process_id);
    if (!path) return std::nullopt;
    const auto slash = path->find_last_of('\\');
    if (slash == std::string::npos) return path;
    return path->substr(slash + 1);
}

std::vector<MicProcess> microphone_processes(mivo::audio::Backend& be) {
    std::vector<MicProcess> out;
    if (!be.reachable()) return out;
    auto inputs = be.endpoints(mivo::audio::Flow::capture);
    if (!inputs) return out;
    const std::uint32_t own = be.own_process_id();
    for (const auto& dev : *inputs) {
        auto sessions = be.sessions(dev);
        // An input whose sessions cannot be read is skipped, and the others still count.
        if (!sessions) continue;
        for (const auto& s : *sessions) {
            if (!s.active || s.process_id == 0 || s.process_id == own) continue;
            auto program = process_program_name(be, s.process_id);
            if (!program || program->empty()) continue;
            // A process active on several inputs is listed once, at its first place.
            if (std::none_of(out.begin(), out.end(), [&](const MicProcess& m) { return m.process_id == s.process_id; }))
                out.push_back(MicProcess{s.process_id, *program});
        }
    }
    return out;
}

std::vector<SourceApp> group_sessions_by_app(std::vector<SessionEntry> entries, const std::vector<MicProcess>& mics) {
    // A meeting application that holds a microphone but has no output entry is added as inactive,
    // so that it still gets a row. Other microphone holders are not added.
    for (const auto& m : mics) {
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const SessionEntry& e) { return e.process_id == m.process_id; });
        if (!listed && meeting_app_name(m.program)) entries.push_back(SessionEntry{m.program, m.process_id, false});
    }
    auto holds_mic = [&](std::uint32_t pid) {
        return std::any_of(mics.begin(), mics.end(), [&](const MicProcess& m) { return m.process_id == pid; });
    };
    // The meeting flag is part of the key, so an unknown program whose file name equals an
    // application's label keeps a row of its own.
    std::map<std::pair<bool, std::string>, SourceApp> groups;
    for (const auto& e : entries) {
        const auto row = meeting_app_for_program(e.program);
        const bool meeting = row.has_value();
        const std::string label = app_label_for_program(e.program);
        auto [it, fresh] = groups.try_emplace({meeting, label});
        SourceApp& app = it->second;
        if (fresh) {
            app.id = std::to_string(e.process_id);
            app.name = label;
            app.meeting_app = meeting;
        }
        // The id is that of the first active entry, or of the first entry when none is active.
        // With 10 silent, then 20 and 30 active, it moves from 10 to 20 and stays there. This has
        // to run before app.active is updated below.
        if (e.active && !app.active) app.id = std::to_string(e.process_id);
        app.active = app.active || e.active;
        app.in_call = app.in_call || (meeting && e.active);
        // A meeting process that holds a microphone is enough, except for a chat application,
        // where that same process must also be playing. If process 5 of a chat application holds
        // the microphone and only process 6 plays, the flag stays false.
        app.mic_open = app.mic_open || ((meeting && holds_mic(e.process_id)) && (row && row->chat ? e.active : true));
    }
    std::vector<SourceApp> out;
    for (auto& [k, v] : groups) out.push_back(std::move(v));
    // Rows in a call come first, then other meeting applications, then the rest, each part by name
    // without regard to case.
    std::stable_sort(out.begin(), out.end(), [](const SourceApp& a, const SourceApp& b) {
        if (a.in_call != b.in_call) return a.in_call;
        if (a.meeting_app != b.meeting_app) return a.meeting_app;
        return lower_name(a.name) < lower_name(b.name);
    });
    return out;
}

std::vector<std::string> label_processes_by_app(const std::vector<MicProcess>& mics) {
    std::vector<std::string> out;
    for (const auto& m : mics) out.push_back(app_label_for_program(m.program));
    return out;
}

std::vector<std::string> microphone_app_labels(const std::vector<MicProcess>& mics) {
    auto labels = label_processes_by_app(mics);
    // std::unique removes only neighbouring duplicates, so the labels must be sorted first.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::vector<std::string> collect_active_app_names(const std::vector<SourceApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps)
        if (a.active) out.push_back(a.name);
    return out;
}

// Case is ignored for ASCII letters only; other bytes must be equal.
bool matches_microphone_app(const SourceApp& app, const std::vector<std::string>& labels) {
    if (!app.active || !app.meeting_app || app.name.empty()) return false;
    auto eq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (l(a[i]) != l(b[i])) return false;
        }
        return true;
    };
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return eq(l, app.name); });
}

std::expected<SessionsAnswer, HalfFailure> walk_audio_sessions(mivo::audio::Backend& be) {
    auto plain = [](const mivo::audio::Error& e) { return std::unexpected(half_failure(layer_failure(e))); };
    if (auto s = be.reachable(); !s) return plain(s.error());
    auto output = be.default_endpoint(mivo::audio::Flow::render, mivo::audio::Role::general);
    if (!output) {
        // A machine without a default output is no failure: the answer is empty, and the
        // microphones are not looked at either.
        if (output.error().kind == mivo::audio::Error::Kind::no_device) return SessionsAnswer{};
        return plain(output.error());
    }
    auto sessions = be.sessions(*output);
    if (!sessions) return plain(sessions.error());
    const std::uint32_t own = be.own_process_id();
    std::vector<SessionEntry> entries;
    for (const auto& s : *sessions) {
        if (s.process_id == 0 || s.process_id == own) continue;
        auto program = process_program_name(be, s.process_id);
        if (!program || program->empty()) continue;
        // A silent session is kept only for a known meeting application; other programs must be
        // playing.
        if (meeting_app_name(*program) || s.active) entries.push_back(SessionEntry{*program, s.process_id, s.active});
    }
    // Trouble reading the inputs gives a shorter or empty list here, so it does not fail the walk.
    auto mics = microphone_processes(be);
    return SessionsAnswer{group_sessions_by_app(std::move(entries), mics), microphone_app_labels(mics)};
}

// A failed walk gives an empty detection, which a caller cannot tell from silence. The names cover
// every active application, meeting or not. The call test goes by label, so it also holds when one
// process of an application plays and another has the microphone.
Detection detect_meeting_app(mivo::audio::Backend& be) {
    Detection d;
    auto walk = walk_audio_sessions(be);
    if (!walk) return d;
    d.names = collect_active_app_names(walk->apps);
    d.in_call = std::any_of(walk->apps.begin(), walk->apps.end(),
                            [&](const SourceApp& a) { return matches_microphone_app(a, walk->mic_labels); });
    return d;
}

std::expected<std::vector<SourceApp>, HalfFailure> list_sources_body(mivo::audio::Backend& be) {
    auto walk = walk_audio_sessions(be);
    if (!walk) return std::unexpected(walk.error());
    return std::move(walk->apps);
}

}  // namespace mivo::capture::audio
