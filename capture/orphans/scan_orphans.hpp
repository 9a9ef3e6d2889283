// The scan of left-over recordings: the ".ogg" files of the recordings folder that no running
// recording and no stop in progress claims, how long each is, whether it was closed properly, and for
// each one that was not, how the run that wrote it ended. Files written less than 10 s before the
// scan are left for a later scan (retryInMs). A file that holds no audio (the run that wrote it ended
// before its first audio page) is no recording: it is deleted rather than listed. The scan then tidies
// the last-words folder.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/orphans.hpp"
#include "core/runtime/result.hpp"

namespace mivo::orphans {

struct ScanServices {
    // How the run that wrote <recordings>/<stem>.ogg ended (from its last-words note).
    std::function<std::optional<records::Ended>(const std::filesystem::path&, std::string_view)> explain;
    // Deletes the notes whose stems are neither kept nor the active note's.
    std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> prune;
};

// The process's services: explain_session_end and prune_last_words.
ScanServices default_scan_services();

// now: wall-clock time in Unix seconds and nanoseconds.
Result<records::Orphans> scan_orphans(const std::filesystem::path& recordings, const std::vector<std::string>& skip_paths,
                                      std::int64_t now_sec, std::uint32_t now_nanos, const ScanServices& services);
Result<records::Orphans> scan_orphans(const std::filesystem::path& recordings, const std::vector<std::string>& skip_paths,
                                      std::int64_t now_sec, std::uint32_t now_nanos);

// The body of orphan_recordings after the held list was copied: the open recording's path (when one
// is open) followed by every held path.
std::vector<std::string> orphan_skip_list(const std::optional<std::string>& open_recording,
                                          const std::vector<std::string>& held);

}  // namespace mivo::orphans
