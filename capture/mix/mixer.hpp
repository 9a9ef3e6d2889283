// The mixer of a recording's two halves (index 0 the microphone, 1 the meeting's sound). It places
// each half's 48 kHz mono packets on one time line, keeps the unmixed tail of each half, and writes
// 20 ms stereo frames (microphone left, meeting's sound right), a second of them at a time, once
// both halves have delivered far enough, or once one half has fallen too far behind. There is no
// mixer thread: whoever holds the mixer lock and pushes audio also mixes, encodes and writes. Every
// function here expects the caller to hold that lock.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/half.hpp"
#include "capture/encode/frame_sink.hpp"
#include "capture/mix/placement.hpp"
#include "capture/mix/track.hpp"
#include "core/runtime/result.hpp"

namespace mivo::mix {

inline constexpr std::uint64_t kFrameSamples = 960;      // one 20 ms Opus frame
inline constexpr double kRate = 48'000.0;
inline constexpr std::uint64_t kBehindSlow = 48'000;     // mix stays 1 s behind the slower half …
inline constexpr std::uint64_t kBehindFast = 144'000;    // … but never more than 3 s behind the faster
// The mix encodes once a second of frames is due, not a frame or two at every packet: libopus
// then runs fifty frames at a time, its tables and state warm, where a frame at a time after a
// half's wake costs it about a third more.
inline constexpr std::uint64_t kEncodeBatch = 48'000;
inline constexpr std::uint64_t kGlueAfter = 1'440'000;   // a half more than 30 s ahead is glued on
inline constexpr std::uint64_t kLateRunMove = 96'000;    // 2 s of wholly late packets moves a half
inline constexpr float kPeakDecay = 0.55f;
inline constexpr std::size_t kMaxGapsListed = 12;     // "gapsAt" lists the first 12 gaps

class CueTaker;

struct Mixer {
    std::array<Track, 2> tracks;
    // Seconds of machine time at the time line's start: the instant the recording's halves were
    // opened, else the first packet's time. The time line keeps it through every rebuild of a half.
    std::optional<double> clock_origin;
    std::optional<double> pause_marker;   // seconds since the recording's start instant
    std::array<Placement, 2> placements;
    std::optional<std::uint64_t> noted_end;
    std::unique_ptr<capture::FrameSink> sink;      // encoder + the current file's stream (and pieces)
    std::filesystem::path path;
    std::vector<std::pair<double, double>> gaps_at;  // stalls (start, length), at most 12
    // The microphones that get no all-zero test when they are opened again in this recording: they
    // had it once, or delivered sound.
    std::vector<std::string> tested_microphones;
    std::string source_words;
    std::uint64_t written = 0;            // frames already mixed and encoded
    double clock_offset = 0.0;            // seconds subtracted from every packet's relative time
    std::uint64_t granule_total = 0;      // samples encoded since the recording began
    // Per half: its samples placed below it are dropped (where the half's audio reached before it
    // was opened again, so that a new stream never writes over the old one's).
    std::array<std::uint64_t, 2> floors{0, 0};
    std::uint64_t rebuilds_asked = 0;
    std::uint64_t rebuilds_applied = 0;
    std::uint64_t glue_count = 0;
    std::array<double, 2> glue_shift{0.0, 0.0};
    std::uint64_t longest_gap = 0;
    std::uint32_t gap_count = 0;
    std::array<float, 2> peaks{0.0f, 0.0f};  // [0] all audio pushed, [1] the microphone's audio
    std::uint32_t mic_rate = 0;
    std::uint32_t positions_counted = 0;
    std::uint32_t clocks_refused = 0;
    std::array<bool, 2> reopened{false, false};  // a half opened again that has not pushed since
    bool stopped = false;
    std::shared_ptr<CueTaker> cues;   // Mivo's own cues, taken out of the meeting's half; none: left in
    // Write failures are kept, never dropped silently: the latest text and how many pushes failed.
    std::optional<std::string> mix_failure;
    std::uint64_t mix_failures = 0;
};

struct RunFigures {
    std::string path;                                 // "path"
    std::vector<std::pair<double, double>> gaps_at;   // "gapsAt"
    std::string mic_lost;                             // "micLost"
    std::string sys_lost;                             // "sysLost"
    std::string sys_path;                             // "sysPath"
    std::uint64_t bytes = 0;                          // "bytes"
    double file_duration_sec = 0.0;                   // "fileDurationSec"
    double lost_sec = 0.0;                            // "lostSec"
    double write_lost_sec = 0.0;                      // "writeLostSec": what never reached the file
    double disk_slow_sec = 0.0;                       // "diskSlowSec": time in writes of a second or more
    double disk_slowest_sec = 0.0;                    // "diskSlowestSec": the longest write
    double longest_gap_sec = 0.0;                     // "longestGapSec"
    double mic_sec = 0.0;                             // "micSec"
    double sys_sec = 0.0;                             // "sysSec"
    std::uint64_t mic_buffers = 0;                    // "micBuffers"
    std::uint64_t sys_buffers = 0;                    // "sysBuffers"
    double mic_late_sec = 0.0;                        // "micLateSec"
    double sys_late_sec = 0.0;                        // "sysLateSec"
    std::uint32_t gaps = 0;                           // "gaps"
    float mic_mean_db = -120.0f;                      // "micMeanDb"
    float mic_peak_db = -120.0f;                      // "micPeakDb"
    float sys_mean_db = -120.0f;                      // "sysMeanDb"
    float sys_peak_db = -120.0f;                      // "sysPeakDb"
    std::uint32_t reanchors = 0;                      // "reanchors"
    std::uint32_t mic_rate = 0;                       // "micRate"
    std::uint32_t positions_counted = 0;              // "positionsCounted"
    std::uint32_t clocks_refused = 0;                 // "clocksRefused"
    std::uint32_t mic_sound_sec = 0;                  // "micSoundSec"
    std::uint32_t sys_sound_sec = 0;                  // "sysSoundSec"
};

// A mixer over the given sink, with empty tracks and every count at zero. The level counters of
// the two tracks may be replaced by the caller (Track::levels) before audio arrives.
std::unique_ptr<Mixer> create_mixer(std::filesystem::path path, std::unique_ptr<capture::FrameSink> sink);

// Places, stores and mixes one packet of half h (mono f32 at 48 kHz, first sample at time x
// seconds on the machine clock). `arrived`: when the packet reached the program, on the same clock,
// where its time came from the device (a packet placed by its arrival has none); what lies past it
// had not been heard yet. A failure of the mixing is kept in mix_failure; the next push tries again.
void push_half_audio(Mixer& m, capture::Half half, double x, std::span<const float> samples,
                     std::optional<double> arrived = std::nullopt);

// Encodes and writes every complete frame up to the mix bound once a batch (kEncodeBatch) of them
// is due (final: every frame up to the faster half's end, the last partial frame padded with silence).
Status mix_and_encode(Mixer& m, bool final);

// Once per recording, before the halves are joined: notes where the file ends, the larger track
// end, or the stop instant `stop_at` (seconds of machine time, as packets are placed) when it lies
// later: the time line runs to the stop, and what the halves had not delivered by then is
// silence counted as lost. Without an instant, or while paused, the track end.
void note_written_max(Mixer& m, std::optional<double> stop_at = std::nullopt);

// Flushes, closes the stream and gives the figures of the run. Called once, after the halves stopped.
Result<RunFigures> finish_recording(Mixer& m);

// The program is ending with the recording open, after the halves stopped: mixes and encodes everything
// pushed (up to the faster half's end, the last partial frame padded with silence) and writes it all
// out without ending the stream, so the file holds every sample captured. A failure is also kept in
// mix_failure. A later finish_recording still works (it has nothing more to write).
Status write_out_recording(Mixer& m);

// The larger track end in seconds.
double all_day_live_seconds(const Mixer& m);

// Appends word to the comma-separated source words unless it is already the last one.
void add_source_word(Mixer& m, std::string_view word);

// Pause: sets the pause marker (when empty) to the seconds since the recording's start instant.
void mixer_pause(Mixer& m, double secs_since_start);
// Resume: takes the pause marker and adds the paused seconds to the clock offset.
void mixer_resume(Mixer& m, double secs_since_start);

// Reads the two peaks {all audio, microphone}; with decay, multiplies both by 0.55 afterwards.
std::array<float, 2> read_peaks(Mixer& m, bool decay);

// The line that tells of failed writes: "writing the recording failed <n> time(s): <text>", or, when the
// latest failure said the disk had no room, "the disk was full: writing the recording failed <n> time(s)
// (<text>)". The pages tell the two apart by how the line begins.
inline constexpr std::string_view kDiskFullLine = "the disk was full: writing the recording failed ";
std::string write_failure_line(const std::string& text, std::uint64_t times);
// That line for the mixer's kept failures, or none when every write went through.
std::optional<std::string> write_failure_line(const Mixer& m);

// The halves are opened at `at` (seconds of machine time, as packets are placed): the time line
// of a new recording begins there. A half's audio then lands at its own time, and what a half did
// not deliver from that instant on is silence counted as lost; audio heard before it is left out.
// A time line already begun is kept: halves opened again land on it at their own time too.
void start_time_line(Mixer& m, double at);

// The given halves are opened again (a rebuild): each starts its placement afresh and can no
// longer reach below where its audio had reached; the time line and the other half stay as they
// are, so that the reopened half's gap is silence at its own place, counted as a hole. What the
// old stream delivered ahead of the instant it arrived (a sink's monitor renders up to a fragment
// ahead of what it plays; that sink then went, or the stream was stopped) is no audio that was
// heard: the half's gap begins where its audio had arrived, so that the new stream's first audio,
// heard after that, is neither laid under that stretch nor left without a hole before it. Counts
// one rebuild asked; the first push of a reopened half applies it.
void ask_reanchor(Mixer& m, bool mic = true, bool system = true);

// The shift (seconds) that the half's clock placement needs: 0 for a half opened again until it
// was moved forward.
double clock_shift_secs(const Mixer& m, capture::Half half);

}  // namespace mivo::mix
