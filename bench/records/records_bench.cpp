// Writes and reads the large records (run summary, live status, day journal) with our record code and,
// in the same run, has nlohmann-json dump and parse the same values. Prints the time per operation of
// both and their ratio (ours / nlohmann; below 1 means ours is faster).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support/bench_args.hpp"
#include "capture/allday/day_records.hpp"
#include "core/records/live_status.hpp"
#include "core/records/run_summary.hpp"

using namespace mivo;

namespace {

// Each timed call stores a result here. A volatile write counts as an observable effect, so the
// compiler may not drop the work that produced the value.
volatile std::size_t sink;

// Best of five rounds, nanoseconds per call.
double time_ns(int calls, const std::function<void()>& op) {
    // Larger than any real measurement, so the first round always replaces it.
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) op();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
    }
    return best;
}

records::Summary make_summary() {
    records::Summary s;
    s.path = "/home/user/.local/share/app.mivo.desktop/recordings/0b8e7c1a-meeting.ogg";
    s.file_duration_sec = 3612.34;
    s.wall_clock_sec = 3613.0017;
    s.bytes = 21734567;
    s.stalls = 3;
    s.gaps = 14;
    // Twelve entries of growing size: i = 0 gives {0, 0.02} and i = 11 gives {3313.75, 0.24},
    // still inside the file's duration.
    for (int i = 0; i < 12; ++i) s.gaps_at.push_back({i * 301.25, 0.02 * (i + 1)});
    s.mic_sec = 3612.3;
    s.sys_sec = 3611.9;
    s.mic_rate = 48000;
    s.stall_heard = "stall 1: the machine said nothing; audio came back after 3.2 s | stall 2: output device changed";
    s.half_back = "microphone down 4.1 s from 00:12:03, back after one rebuild";
    s.mic_buffers = 361234;
    s.sys_buffers = 361190;
    s.mic_lost = "0.02 s at the start · 2 holes, 0.04 s, worst 0.02 s";
    // A float widened to double keeps the float's rounding: -31.7f becomes about -31.70000076,
    // which takes more digits to write than the literal -31.7. Values such as -2.5f and -1.25f are
    // exact and stay short.
    s.mic_mean_db = static_cast<double>(-31.7f);
    s.mic_peak_db = static_cast<double>(-2.5f);
    s.sys_mean_db = static_cast<double>(-28.1f);
    s.sys_peak_db = static_cast<double>(-1.25f);
    s.microphone = s.system = s.sys_heard = true;
    s.mic_speech_db = static_cast<double>(-22.0f);
    s.mic_floor_db = static_cast<double>(-61.0f);
    s.mic_speech_sec = 2100;
    s.sys_path = "output";
    s.os = "Linux 6.1";
    s.outputs = "Speakers [default] · Headset [calls]";
    return s;
}

records::LiveStatus make_status() {
    records::LiveStatus st;
    st.recording = true;
    st.elapsed_sec = 1234.56;
    st.written_sec = 1234.5;
    st.level = 0.4312;
    st.mic_level = 0.21875;
    st.recovering = true;
    // Filled by position, so the values must follow the member order of the type. Reordering
    // members of the same type there would shift values here without a compile error. The nullopt
    // leaves one optional value empty.
    st.sources = {true, true, true, true, false, false, true, true, 1234.48, std::nullopt, 812};
    st.devices.mic.name = "Built-in Microphone";
    st.devices.mic.uid = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    st.devices.output.name = "Built-in Speakers";
    st.devices.output.uid = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    st.meeting_id = "0b8e7c1a-4d2f-4c1e-9a3b-5f6e7d8c9b0a";
    // Thirteen digits do not fit in 32 bits, so this field exercises 64-bit integers; the journal
    // below holds its times as fractional seconds instead.
    st.started_at = 1765900000123u;
    st.path = "/home/user/.local/share/app.mivo.desktop/recordings/0b8e7c1a.ogg";
    return st;
}

allday::Journal make_journal() {
    allday::Journal j;
    j.day.started_at = 1765900000.25;
    j.day.running = true;
    j.day.next_index = 721;
    j.day.limit_sec = 43200.0;
    j.day.faults = {"closing the capture: the device went away"};
    // 720 pieces spaced 60 s apart span 43200 s, the same as limit_sec.
    for (std::uint32_t i = 0; i < 720; ++i) {
        allday::Piece p;
        p.index = i;
        p.started_at = 1765900000.25 + i * 60.0;
        p.ended_at = p.started_at + 60.0;
        p.duration_sec = 59.98;
        // Every third piece is speech and carries a meeting id: 240 speech and 480 silent. The
        // totals at the end are typed in by hand to agree: 240 * 59.98 = 14395.2 and 480 * 59.98 =
        // 28790.4. Change them together with this loop.
        p.verdict = i % 3 ? allday::Verdict::Silent : allday::Verdict::Speech;
        if (i % 3 == 0) p.meeting = "0b8e7c1a-4d2f-4c1e-9a3b-5f6e7d8c9b0a";
        j.plan.pieces.push_back(p);
    }
    for (int m = 0; m < 12; ++m) {
        allday::Meeting mt;
        mt.id = allday::new_meeting_id();
        mt.started_at = 1765900000.25 + m * 3600.0;
        // Meeting m lists the first 20 piece indexes of its hour: m = 3 gives 180 to 199.
        for (std::uint32_t i = 0; i < 20; ++i) mt.pieces.push_back(m * 60 + i);
        mt.closed_by = "silence";
        mt.closed_at = mt.started_at + 1800.0;
        // Creates the empty list inside the optional; without it the push_back below would
        // dereference an optional that holds nothing.
        mt.spans.emplace();
        for (std::uint32_t i = 0; i < 20; ++i) mt.spans->push_back({mt.started_at + i * 60.0, 59.98});
        j.plan.closed.push_back(mt);
    }
    j.plan.kept_sec = 14395.2;
    j.plan.silent_sec = 28790.4;
    j.plan.kept_pieces = 240;
    j.plan.silent_pieces = 480;
    j.plan.meetings_closed = 12;
    return j;
}

// Callers name T explicitly, since it cannot be deduced from a lambda or function passed as a
// std::function. The value is written once up front, and both readers then parse that same text.
template <class T>
void compare(const char* name, const T& value, const std::function<std::string(const T&)>& write, int calls) {
    std::string text = write(value);
    // The ordered variant keeps the keys in the order of our text, so its dump does not sort them
    // differently from our writer.
    nlohmann::ordered_json same = nlohmann::ordered_json::parse(text);
    double ours_write = time_ns(calls, [&] { sink = write(value).size(); });
    double theirs_write = time_ns(calls, [&] { sink = same.dump().size(); });
    // Our reader fills a T, while nlohmann builds a generic tree, so the read ratio compares the
    // two ways of getting at the data, not just the scanning of text.
    double ours_read = time_ns(calls, [&] { sink = json::read_text<T>(text).has_value(); });
    double theirs_read = time_ns(calls, [&] { sink = nlohmann::ordered_json::parse(text).size(); });
    std::printf("%-12s %7zu bytes  write %9.0f ns vs %9.0f ns  ratio %.2f   read %9.0f ns vs %9.0f ns  ratio %.2f\n",
                name, text.size(), ours_write, theirs_write, ours_write / theirs_write, ours_read, theirs_read,
                ours_read / theirs_read);
}

}  // namespace

int main(int argc, char** argv) {
    mivo::bench::BenchArgs("records_bench (no arguments)").parse_or_exit(argc, argv);
    std::printf("records: ours vs nlohmann-json (dump / parse of the same values); ratio = ours / nlohmann\n");
    compare<records::Summary>("summary", make_summary(),
                              [](const records::Summary& s) { return records::write_capture_summary(s); }, 20000);
    compare<records::LiveStatus>("live status", make_status(), records::write_capture_live_status, 20000);
    // Far fewer calls, because the journal with its 720 pieces is much larger than the other
    // records; five rounds still make 1500 runs per figure.
    compare<allday::Journal>("day journal", make_journal(), allday::write_day_journal, 300);
    return 0;
}
