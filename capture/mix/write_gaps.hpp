// Where a recording's file lacks audio, as the stop's summary lists it ("gapsAt"): the stretches that
// were given up while the disk refused writes and the audio that never reached the file at all (still
// waiting when the stop came), beside the capture's own stalls. Positions are seconds of the audio the
// mixer encoded, so that every gap lies where the file lacks the audio and the disk's gaps add up to
// what never reached the file.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "capture/encode/frame_sink.hpp"

namespace mivo::mix {

// (where, how long) in encoded samples: the disk's gaps of a recording that encoded `granule_total`
// samples, in order, none overlapping; they add up to what the file lacks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> file_write_gaps(const capture::WriteState& w, std::uint64_t granule_total);

// Whether the gap (start, length in seconds) touches or overlaps one of `gaps` (in seconds) or of the
// disk's gaps `writes` (in samples at `rate`): then it is that gap, not another one.
bool touches_a_gap(std::pair<double, double> gap, const std::vector<std::pair<double, double>>& gaps,
                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& writes, double rate);

// The summary's list: the stalls and the disk's gaps (both in seconds) in order of place, gaps that
// touch or overlap made one, at most `most` of them.
std::vector<std::pair<double, double>> summary_gaps(std::vector<std::pair<double, double>> stalls,
                                                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& writes,
                                                    double rate, std::size_t most);

}  // namespace mivo::mix
