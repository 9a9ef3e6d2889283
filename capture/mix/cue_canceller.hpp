// Takes Mivo's own cues (the dictation key's sounds) out of the meeting's half. The cue is played
// on the output whose monitor is that half, so the half hears it back: delayed by the server,
// scaled by the stream's and the output's volumes, and brought to 48 kHz mono. Its samples are
// known exactly, so the canceller looks for them near the time they were played (a normalised
// cross-correlation over a bounded window, then the fractional delay and the gain by least
// squares) and subtracts them. A match that is not plainly the cue changes nothing: the half's
// samples are then left as they were, bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mivo::mix {

inline constexpr std::uint32_t kCueOutRate = 48'000;
// The search window around the position a cue is expected at: the server plays a stream a few
// tens of milliseconds after it is handed over, later on a loaded machine.
inline constexpr std::uint64_t kCueSearchBefore = 2'400;   // 50 ms
inline constexpr std::uint64_t kCueSearchAfter = 19'200;   // 400 ms
// Pending cues kept at most; older ones are dropped.
inline constexpr std::size_t kCuesPending = 8;

// A cue as played: mono samples (the mean of its channels, full scale 1.0) at its own rate.
struct CueSamples {
    std::vector<float> samples;
    std::uint32_t rate = 0;
};

// The mono samples of a 16-bit PCM WAV image (the mean of its channels); none when it is not one.
std::shared_ptr<const CueSamples> cue_samples_of_wav(std::span<const std::uint8_t> wav);

// The cue brought to 48 kHz by band-limited interpolation: out[i] is the cue at the 48 kHz
// position begin + i, the cue's first sample lying at `offset` (a fractional position).
std::vector<float> render_cue(const CueSamples& cue, double offset, std::int64_t begin, std::size_t count);

struct CueFit {
    bool found = false;
    double offset = 0.0;     // where the cue's first sample lies in the searched samples
    double gain = 0.0;
    std::size_t begin = 0;   // the span subtracted, in the searched samples
    std::size_t length = 0;
    double explained = 0.0;  // the share of that span's energy the cue accounts for
};

// Looks for the cue anywhere in `heard` (it must lie wholly inside). A cue cut short by a newer
// one is matched over the part that played.
CueFit find_cue(std::span<const float> heard, const CueSamples& cue);

// Subtracts a found cue from the samples it was found in; a fit not found changes nothing.
void subtract_cue(std::span<float> heard, const CueSamples& cue, const CueFit& fit);

// Finds the cue in the window and subtracts it, and, where it stopped short and resumed later
// (its stream ran dry), its rest in pieces after that. Whether any of it was found.
bool take_out_pieces(std::span<float> window, std::shared_ptr<const CueSamples> cue);

// The cues played while a half records, each at its expected 48 kHz position on the half's time
// line; take_out looks for each once its search window has wholly arrived.
class CueCanceller {
public:
    void expect(std::shared_ptr<const CueSamples> cue, std::int64_t position);
    // `unmixed` holds the half's samples from `first` on that are not yet mixed (they may be
    // changed). Returns how many cues were found and subtracted.
    std::size_t take_out(std::uint64_t first, std::span<float> unmixed);
    std::size_t pending() const { return pending_.size(); }
    std::uint64_t taken_out() const { return taken_out_; }
    std::uint64_t not_found() const { return not_found_; }

private:
    struct Pending {
        std::shared_ptr<const CueSamples> cue;
        std::int64_t position;
    };
    std::vector<Pending> pending_;
    std::uint64_t taken_out_ = 0;
    std::uint64_t not_found_ = 0;
};

}  // namespace mivo::mix
