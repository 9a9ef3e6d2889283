/*
 * Walks the recordings folder once, sorted by name, and sorts each regular .ogg file into one of
 * three outcomes: mentioned in the inventory only, deleted as empty, or described in full as a
 * left-over. Held and fresh files are set aside before their tail is read, so the deletion cannot
 * reach them. Explanations are fetched during the walk, and the notes are pruned after it, once
 * the full inventory is known. The clock is passed in by the caller, and the two services can be
 * replaced or left empty.
 */
#include "capture/orphans/scan_orphans.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "capture/lastwords/last_words.hpp"
#include "capture/lastwords/path_text.hpp"
#include "capture/lastwords/session_end.hpp"
#include "capture/orphans/list_services.hpp"

namespace mivo::orphans {

namespace fs = std::filesystem;

namespace {

// Age in whole seconds from which a file is examined; a younger one may still be changing and only
// asks for a retry.
constexpr std::int64_t kFreshSecs = 10;
// A file this small whose tail says it holds no audio is a recording's header pages and nothing more.
constexpr std::uint64_t kNoAudioBytes = 4096;

// The wait until a file of the given age is old enough; nothing when it is old enough already.
std::optional<std::uint64_t> fresh_wait_ms(std::int64_t now_sec, std::uint32_t now_nanos, const DirEntry& e) {
    // Seconds times 10^9 can overflow 64 bits for extreme file times, so the sum is done in 128.
    // Now 100 s and modified 92.25 s give an age of 7.75 s: whole is 7, the remainder 750000000,
    // and a wait is returned.
    const __int128 now_ns = static_cast<__int128>(now_sec) * 1'000'000'000 + now_nanos;
    const __int128 mod_ns = static_cast<__int128>(e.modified_sec) * 1'000'000'000 + e.modified_nanos;
    // A write time ahead of the clock counts as age zero, which avoids a negative age.
    if (mod_ns > now_ns) return records::orphan_retry_wait_ms(0, 0);
    const __int128 age = now_ns - mod_ns;
    const auto whole = static_cast<std::int64_t>(age / 1'000'000'000);
    if (whole >= kFreshSecs) return std::nullopt;
    return records::orphan_retry_wait_ms(static_cast<std::uint64_t>(whole),
                                         static_cast<std::uint32_t>(age % 1'000'000'000));
}

bool holds_no_audio(const DirEntry& e, const Result<std::optional<codec::OggTail>>& tail) {
    // Both conditions guard the deletion: a larger file is kept even at granule 0, and a non-empty
    // file whose tail could not be read is kept as well.
    if (e.bytes >= kNoAudioBytes) return false;
    return e.bytes == 0 || (tail && *tail && (*tail)->granule == 0);
}

}  // namespace

ScanServices default_scan_services() {
    return ScanServices{
        [](const fs::path& r, std::string_view stem) { return lastwords::explain_session_end(r, stem); },
        [](const fs::path& r, const std::vector<std::string>& keep) { lastwords::prune_last_words(r, keep); }};
}

Result<records::Orphans> scan_orphans(const fs::path& recordings, const std::vector<std::string>& skip_paths,
                                      std::int64_t now_sec, std::uint32_t now_nanos, const ScanServices& services) {
    // Held files are matched by file name alone, so the folder part of a skip path plays no role.
    const std::vector<std::string> skip_names = held_file_names(skip_paths);
    auto listed = readable_dir_entries(recordings);
    if (!listed) return fail(listed.error());
    std::vector<DirEntry> entries = std::move(*listed);
    // Directory order is unspecified; sorting by the name's bytes makes the result repeatable.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
        return a.path.filename().native() < b.path.filename().native();
    });
    records::Orphans out;
    for (const DirEntry& e : entries) {
        const auto ext = lastwords::file_extension_bytes(e.path);
        if (!ext || *ext != "ogg") continue;
        if (e.type != fs::file_type::regular) continue;  // folders and links are no recordings
        const std::string name = e.path.filename().native();
        if (std::find(skip_names.begin(), skip_names.end(), name) != skip_names.end()) {
            // Staying in the inventory is what puts this file's stem on the keep list for the
            // pruning below.
            out.inventory.push_back(lastwords::path_text(e.path));
            continue;
        }
        if (auto wait = fresh_wait_ms(now_sec, now_nanos, e)) {
            out.inventory.push_back(lastwords::path_text(e.path));
            // The longest wait wins: waits of 3000 and 8000 ms give 8000, so one retry covers both
            // files.
            out.retry_in_ms = std::max(out.retry_in_ms.value_or(0), *wait);
            continue;
        }
        auto tail = codec::ogg_tail_duration(e.path);
        // A run that ended before its first audio page left its header pages and no audio (or nothing
        // at all): that is no recording. It is not listed but deleted, and its note goes with it.
        if (holds_no_audio(e, tail)) {
            std::error_code ec;
            fs::remove(e.path, ec);
            // If the deletion fails, the file falls through and is listed like any other
            // left-over.
            if (!ec) continue;
        }
        out.inventory.push_back(lastwords::path_text(e.path));
        const auto stem = lastwords::file_stem_bytes(e.path);
        // A stem that is not valid UTF-8 leaves the file in the inventory but without a record of
        // its own.
        if (!stem || !json::valid_utf8(*stem)) continue;
        records::OrphanFile f;
        if (tail && *tail) {
            f.duration_sec = (*tail)->duration_sec;
            f.sealed = (*tail)->end_of_stream;
        }
        // Only a file without its end-of-stream mark needs an explanation of how its session
        // ended. An unreadable tail leaves sealed as it was set by default.
        if (!f.sealed && services.explain) f.ended = services.explain(recordings, *stem);
        f.path = lastwords::path_text(e.path);
        f.name = *stem;
        f.bytes = e.bytes;
        f.modified_at = e.modified_sec < 0 ? 0.0
                                           : static_cast<double>(e.modified_sec) +
                                                 static_cast<double>(e.modified_nanos) / 1e9;
        out.files.push_back(std::move(f));
    }
    // Keeps the notes of everything in the inventory except sealed recordings. With a sealed, b
    // unsealed and c held, keep is b and c; a deleted file is in neither list.
    const std::vector<std::string> keep = file_stems_not_in(out.inventory, complete_orphan_names(out.files));
    if (services.prune) services.prune(recordings, keep);
    return out;
}

Result<records::Orphans> scan_orphans(const fs::path& recordings, const std::vector<std::string>& skip_paths,
                                      std::int64_t now_sec, std::uint32_t now_nanos) {
    return scan_orphans(recordings, skip_paths, now_sec, now_nanos, default_scan_services());
}

// Puts the open recording first, then the held paths; duplicates do no harm, since the scan only
// asks whether a name occurs.
std::vector<std::string> orphan_skip_list(const std::optional<std::string>& open_recording,
                                          const std::vector<std::string>& held) {
    std::vector<std::string> out;
    if (open_recording) out.push_back(*open_recording);
    out.insert(out.end(), held.begin(), held.end());
    return out;
}

}  // namespace mivo::orphans
