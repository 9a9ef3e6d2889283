// The speech-scan child: "<program> --mivo-scan <piece>" decodes one Ogg/Opus piece, scores both
// channels for speech and prints one Scanned line; nothing else of the program starts. The child
// runs on one thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/scan/speech_scores.hpp"
#include "core/records/scanned.hpp"

namespace mivo::capture {

inline constexpr std::string_view kScanSwitch = "--mivo-scan";

// Set to "1" in a child's environment by a parent that has a person waiting for the answer (the
// end of an all-day day): that child keeps the priority it was started at. Any other child lowers
// itself to the background, whoever started it.
inline constexpr std::string_view kScanForegroundVariable = "MIVO_SCAN_FOREGROUND";

// A piece decodes to at most the samples its granule positions claim (never more than the longest
// piece the capture writes) plus this margin; a piece that would decode further is cut there.
inline constexpr std::uint64_t kScanMarginSamples = 48'000;

// The scratch folder of the child with this process id: the system's temporary folder joined with
// "mivo-scan-<pid>".
std::filesystem::path scan_temp_dir(std::uint32_t pid);

// A piece's two channels decoded and decimated to 16 kHz, and how far it read.
struct DecodedPiece {
    std::vector<float> left, right;
    std::uint64_t frames = 0;  // decoded sample frames at 48 kHz
    std::string stop;          // why reading stopped before the end of the stream; empty when it did not
};

// Decodes one piece; fails with the why text of a piece whose audio could not be read at all.
Result<DecodedPiece> decode_piece(const std::filesystem::path& piece);

// Decodes and scores one piece. `model` is asked only when scoring starts.
records::Scanned scan_piece_file(const std::filesystem::path& piece, const std::function<const SpeechModelOutcome&()>& model);

// The Scanned line exactly as the child prints it, line feed included.
std::string scanned_line(const records::Scanned& s);

// False, having done nothing, unless args[1] is exactly "--mivo-scan". Otherwise prints the line for
// args[2] through `out` when that argument is present (at the lowest priority, see
// background_priority.hpp), and gives true. The child ends with its parent (parent_watch.hpp): when
// the parent is gone before it could ask for that, nothing is printed.
bool run_scan_child_if_asked(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out,
                             const std::function<const SpeechModelOutcome&()>& model);

}  // namespace mivo::capture
