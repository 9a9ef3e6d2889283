#include "capture/mix/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "codec/ogg_opus/write_failures.hpp"
#include "capture/session/capture_log.hpp"
#include "capture/session/fixed_decimals.hpp"
#include "capture/mix/cue_taker.hpp"
#include "capture/mix/write_gaps.hpp"
#include "core/runtime/saturate.hpp"

namespace mivo::mix {

namespace {

std::uint64_t larger_end(const Mixer& m) { return std::max(m.tracks[0].end, m.tracks[1].end); }

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The largest magnitude among the samples (NaN never raises it) and whether every one is finite,
// in one pass.
struct SampleScan {
    float peak = 0.0f;
    bool finite = true;
};

SampleScan scan_samples(std::span<const float> s) {
    // Four running peaks, so that each comparison need not wait for the one before; the largest
    // of them is the same as one running peak over all the samples.
    constexpr float kMax = std::numeric_limits<float>::max();
    float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    bool finite = true;
    const std::size_t n = s.size();
    const float* x = s.data();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float a0 = std::fabs(x[i]), a1 = std::fabs(x[i + 1]), a2 = std::fabs(x[i + 2]), a3 = std::fabs(x[i + 3]);
        p0 = a0 > p0 ? a0 : p0;
        p1 = a1 > p1 ? a1 : p1;
        p2 = a2 > p2 ? a2 : p2;
        p3 = a3 > p3 ? a3 : p3;
        finite = finite & (a0 <= kMax) & (a1 <= kMax) & (a2 <= kMax) & (a3 <= kMax);
    }
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        p0 = a > p0 ? a : p0;
        finite = finite & (a <= kMax);
    }
    p0 = p1 > p0 ? p1 : p0;
    p2 = p3 > p2 ? p3 : p2;
    return SampleScan{p2 > p0 ? p2 : p0, finite};
}

void keep_failure(Mixer& m, const std::string& text) {
    ++m.mix_failures;
    if (!m.mix_failure || *m.mix_failure != text) capture::capture_log(LogLevel::error, "writing the recording failed: " + text);
    m.mix_failure = text;
}

}  // namespace

std::unique_ptr<Mixer> create_mixer(std::filesystem::path path, std::unique_ptr<capture::FrameSink> sink) {
    auto m = std::make_unique<Mixer>();
    m->path = std::move(path);
    m->sink = std::move(sink);
    return m;
}

void push_half_audio(Mixer& m, capture::Half half, double x, std::span<const float> samples,
                     std::optional<double> arrived) {
    if (half != capture::Half::mic && half != capture::Half::system) return;
    if (samples.empty() || m.stopped || m.pause_marker) return;
    if (!std::isfinite(x)) return;  // a time that is no number cannot be placed
    const std::size_t h = capture::half_index(half);
    Placement& pl = m.placements[h];
    // A sample that is no finite number (a faulty driver) is stored as silence, so that it can
    // neither reach the encoder nor turn the run's peaks and level figures into non-numbers. The
    // tracks therefore hold finite samples only.
    std::vector<float> cleaned;
    SampleScan scan = scan_samples(samples);
    if (!scan.finite) {
        cleaned.assign(samples.begin(), samples.end());
        for (float& v : cleaned)
            if (!std::isfinite(v)) v = 0.0f;
        samples = cleaned;
        scan = scan_samples(samples);
    }

    if (m.reopened[h]) {
        m.reopened[h] = false;
        m.rebuilds_applied = m.rebuilds_asked;
    }
    if (!m.clock_origin) m.clock_origin = x;

    const double r = x - *m.clock_origin - m.clock_offset - m.glue_shift[h];
    double f = r * kRate;
    const std::uint64_t larger = larger_end(m);
    if (!std::isfinite(r)) return;
    if (static_cast<double>(pl.shift) + f > static_cast<double>(larger) + static_cast<double>(kGlueAfter)) {
        const double k = static_cast<double>(minus_or_zero(larger, pl.shift)) / kRate;
        const double g = r - k;
        capture::capture_log(LogLevel::info, "a half came back " + capture::fixed_decimals(g, 0) +
                 "s past the audio written; gluing it on rather than writing that as silence");
        m.glue_shift[h] += g;
        ++m.glue_count;
        f = static_cast<double>(minus_or_zero(larger, pl.shift));
    } else if (r < 0) {
        return;
    }
    const std::uint64_t p = f > 0 ? saturating_cast<std::uint64_t>(std::round(f)) : 0;

    const std::uint64_t n = samples.size();
    Placed placed = place_against_written(pl, p, n, m.written, m.tracks[1 - h].end);
    if (placed.moved) m.tracks[h].allowance = pl.move;
    std::uint64_t P = placed.position;
    const std::uint64_t floor = m.floors[h];
    if (P < floor) {
        if (P + n <= floor) return;
        samples = samples.subspan(static_cast<std::size_t>(floor - P));
        P = floor;
        scan = scan_samples(samples);
    }

    const float peak = scan.peak;
    if (peak > m.peaks[0]) m.peaks[0] = peak;
    if (h == 0 && peak > m.peaks[1]) m.peaks[1] = peak;

    Track& track = m.tracks[h];
    const std::uint64_t end_before = track.end;
    track.store(P, samples);
    if (track.end > end_before) {
        track.arrived_end.reset();
        if (arrived && std::isfinite(*arrived)) {
            const double a = static_cast<double>(placed.position) + (*arrived - x) * kRate;
            track.arrived_end = std::min(track.end, a > 0 ? saturating_cast<std::uint64_t>(std::round(a)) : std::uint64_t{0});
        }
    }
    if (half == capture::Half::system && m.cues) take_cues_out(m);

    if (auto st = mix_and_encode(m, false); !st) keep_failure(m, st.error());
}

Status mix_and_encode(Mixer& m, bool final) {
    const std::uint64_t e0 = m.tracks[0].end, e1 = m.tracks[1].end;
    const std::uint64_t fast = std::max(e0, e1), slow = std::min(e0, e1);
    const std::uint64_t bound =
        final ? fast : std::max(minus_or_zero(slow, kBehindSlow), minus_or_zero(fast, kBehindFast));
    if (!final && m.written + kEncodeBatch > bound) return {};
    std::array<float, 2 * kFrameSamples> frame;
    for (;;) {
        if (m.written + kFrameSamples > bound && (!final || m.written >= bound)) break;
        if (!m.sink) return fail("no file is open for this recording");
        // Finite samples only: push_half_audio stores nothing else, and gaps read as silence.
        m.tracks[0].copy_out(m.written, frame.data(), kFrameSamples, 2);
        m.tracks[1].copy_out(m.written, frame.data() + 1, kFrameSamples, 2);
        auto packet = m.sink->encode(frame);
        if (!packet) return fail(packet.error());
        m.written += kFrameSamples;
        m.granule_total += kFrameSamples;
        // A write the disk refused keeps the packet: its page waits for the disk, and the failure is
        // kept for the status and the summary.
        if (auto st = m.sink->write_packet(*packet, m.granule_total); !st) keep_failure(m, st.error());
    }
    m.tracks[0].trim_below(m.written);
    m.tracks[1].trim_below(m.written);
    return {};
}

void note_written_max(Mixer& m, std::optional<double> stop_at) {
    if (m.noted_end) return;
    std::uint64_t end = larger_end(m);
    if (stop_at && std::isfinite(*stop_at) && m.clock_origin && !m.pause_marker && end > 0) {
        const double r = (*stop_at - *m.clock_origin - m.clock_offset) * kRate;
        // Never further than the mix may lag behind a half: a stop instant off the time line
        // (a clock that jumped) adds no more than that.
        if (r > static_cast<double>(end)) end = std::min(end + kBehindFast, saturating_cast<std::uint64_t>(std::round(r)));
    }
    m.noted_end = end;
}

Result<RunFigures> finish_recording(Mixer& m) {
    m.pause_marker.reset();
    const std::array<std::uint64_t, 2> heard_end{m.tracks[0].end, m.tracks[1].end};
    // The halves that delivered run to the noted end: silence for what they had not delivered.
    if (m.noted_end)
        for (Track& t : m.tracks)
            if (t.pushes > 0 && t.end < *m.noted_end) {
                t.gaps.end_frames += *m.noted_end - t.end;
                t.filled += *m.noted_end - t.end;
                t.end = *m.noted_end;
            }
    if (auto st = mix_and_encode(m, true); !st) return fail(st.error());
    if (!m.sink) return fail("no file is open for this recording");
    // A close the disk refuses is no failure of the stop: the file keeps its whole pages, and what it
    // lacks is counted as lost below.
    if (auto st = m.sink->close(m.granule_total); !st) keep_failure(m, st.error());

    std::uint64_t u = m.written;
    if (m.noted_end) u = std::min(u, *m.noted_end);
    for (Track& t : m.tracks) {
        if (t.pushes > 0 && t.end < u) {
            t.gaps.end_frames += u - t.end;
            t.filled += u - t.end;
            t.end = u;
        }
    }
    m.stopped = true;

    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(m.path, ec);
    const LevelTotals mic = m.tracks[0].levels ? m.tracks[0].levels->totals() : LevelTotals{};
    const LevelTotals sys = m.tracks[1].levels ? m.tracks[1].levels->totals() : LevelTotals{};

    RunFigures f;
    f.path = m.path.string();
    f.gaps_at = m.gaps_at;
    f.mic_lost = half_gap_report(m.tracks[0].gaps);
    f.sys_lost = half_gap_report(m.tracks[1].gaps);
    f.sys_path = m.source_words;
    f.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    // The file's own length: the audio encoded less what never reached it (given up while the disk
    // refused writes, or still waiting when the stop came). That is lost time, and a gap at its place.
    const capture::WriteState w = m.sink->write_state();
    const std::uint64_t in_file =
        std::min(m.granule_total, w.samples_in_file.value_or(m.granule_total - std::min(m.granule_total, w.given_up_samples)));
    const std::uint64_t not_written = m.granule_total - in_file;
    const auto write_gaps = file_write_gaps(w, m.granule_total);
    std::uint64_t longest = m.longest_gap;
    for (const auto& g : write_gaps) longest = std::max(longest, g.second);
    f.gaps = static_cast<std::uint32_t>(write_gaps.size());
    // The silence before a half's first audio (a sound server slow to start its stream) is a gap at
    // the file's start.
    std::vector<std::pair<double, double>> stalls = m.gaps_at;
    std::uint64_t start_gap = 0;
    for (const Track& t : m.tracks)
        if (t.pushes > 0) start_gap = std::max(start_gap, t.gaps.start_frames);
    if (start_gap >= kFrameSamples) {
        stalls.emplace_back(0.0, static_cast<double>(start_gap) / kRate);
        longest = std::max(longest, start_gap);
        ++f.gaps;
    }
    // A half's holes (the gap of a half opened again after it lost its device) are gaps at their
    // place; one that lies within a stall or a gap of the disk is that gap, not another one.
    for (const Track& t : m.tracks)
        for (const auto& [at, length] : t.holes) {
            const std::pair<double, double> hole{static_cast<double>(at) / kRate, static_cast<double>(length) / kRate};
            if (!touches_a_gap(hole, stalls, write_gaps, kRate)) ++f.gaps;
            stalls.push_back(hole);
            longest = std::max(longest, length);
        }
    f.gaps_at = summary_gaps(std::move(stalls), write_gaps, kRate, kMaxGapsListed);
    f.file_duration_sec = static_cast<double>(in_file) / kRate;
    f.lost_sec = static_cast<double>(std::max(m.tracks[0].filled, m.tracks[1].filled) + not_written) / kRate;
    f.write_lost_sec = static_cast<double>(not_written) / kRate;
    f.disk_slow_sec = w.slowness.slow_secs;
    f.disk_slowest_sec = w.slowness.longest_secs;
    f.longest_gap_sec = static_cast<double>(longest) / kRate;
    f.mic_sec = static_cast<double>(heard_end[0]) / kRate;
    f.sys_sec = static_cast<double>(heard_end[1]) / kRate;
    f.mic_buffers = m.tracks[0].pushes;
    f.sys_buffers = m.tracks[1].pushes;
    f.mic_late_sec = static_cast<double>(m.placements[0].late) / kRate;
    f.sys_late_sec = static_cast<double>(m.placements[1].late) / kRate;
    f.gaps += m.gap_count;
    f.mic_mean_db = mean_db(mic);
    f.mic_peak_db = peak_db(mic);
    f.sys_mean_db = mean_db(sys);
    f.sys_peak_db = peak_db(sys);
    f.reanchors = m.placements[0].moves + m.placements[1].moves;
    f.mic_rate = m.mic_rate;
    f.positions_counted = m.positions_counted;
    f.clocks_refused = m.clocks_refused;
    f.mic_sound_sec = mic.sound_seconds;
    f.sys_sound_sec = sys.sound_seconds;
    return f;
}

Status write_out_recording(Mixer& m) {
    Status st = mix_and_encode(m, true);
    if (st && !m.sink) st = fail("no file is open for this recording");
    if (st) st = m.sink->write_out(m.granule_total);
    if (!st) keep_failure(m, st.error());
    return st;
}

double all_day_live_seconds(const Mixer& m) { return static_cast<double>(larger_end(m)) / kRate; }

void add_source_word(Mixer& m, std::string_view word) {
    const std::size_t comma = m.source_words.rfind(',');
    const std::string_view last =
        comma == std::string::npos ? std::string_view(m.source_words) : std::string_view(m.source_words).substr(comma + 1);
    if (last == word) return;
    if (!m.source_words.empty()) m.source_words += ',';
    m.source_words += word;
}

void mixer_pause(Mixer& m, double secs_since_start) {
    if (!m.pause_marker) m.pause_marker = secs_since_start;
}

void mixer_resume(Mixer& m, double secs_since_start) {
    std::optional<double> marker = std::exchange(m.pause_marker, std::nullopt);
    if (marker && secs_since_start > *marker) m.clock_offset += secs_since_start - *marker;
}

std::array<float, 2> read_peaks(Mixer& m, bool decay) {
    std::array<float, 2> out = m.peaks;
    if (decay) {
        m.peaks[0] *= kPeakDecay;
        m.peaks[1] *= kPeakDecay;
    }
    return out;
}

std::string write_failure_line(const std::string& text, std::uint64_t times) {
    if (codec::write_failure_says_no_room(text))
        return std::string(kDiskFullLine) + std::to_string(times) + " time(s) (" + text + ")";
    return "writing the recording failed " + std::to_string(times) + " time(s): " + text;
}

std::optional<std::string> write_failure_line(const Mixer& m) {
    if (!m.mix_failure) return std::nullopt;
    return write_failure_line(*m.mix_failure, m.mix_failures);
}

void start_time_line(Mixer& m, double at) {
    if (std::isfinite(at) && !m.clock_origin) m.clock_origin = at;
}

void ask_reanchor(Mixer& m, bool mic, bool system) {
    ++m.rebuilds_asked;
    for (const capture::Half half : {capture::Half::mic, capture::Half::system}) {
        const std::size_t h = capture::half_index(half);
        if (!(half == capture::Half::mic ? mic : system)) continue;
        m.reopened[h] = true;
        Track& t = m.tracks[h];
        if (t.arrived_end && *t.arrived_end < t.end) {
            const std::uint64_t cut = std::max(*t.arrived_end, m.floors[h]);
            if (t.end - cut >= kFrameSamples)  // told from a frame up: less is the stamps' own jitter
                capture::capture_log(LogLevel::info, std::string(half == capture::Half::mic ? "the microphone's" : "the meeting's sound's") +
                                                         " last " + capture::fixed_decimals(static_cast<double>(t.end - cut) / kRate * 1000.0, 0) +
                                                         " ms came ahead of their time and were never heard: its gap begins before them");
            t.cut_from(cut);
        }
        m.floors[h] = std::max(m.floors[h], t.end);
        Placement& p = m.placements[h];
        p.shift = 0;
        p.late_run = 0;
        p.pending = 0;
    }
}

double clock_shift_secs(const Mixer& m, capture::Half half) {
    if (half != capture::Half::mic && half != capture::Half::system) return 0.0;
    return static_cast<double>(m.placements[capture::half_index(half)].shift) / kRate;
}

}  // namespace mivo::mix
