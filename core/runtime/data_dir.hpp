// Where the program keeps its files: the per-user data folder, the per-session runtime folder, the
// names of the data folder's entries, and the check that a path lies inside a folder.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/runtime/result.hpp"

namespace mivo {

inline constexpr std::string_view kAppIdentifier = "app.mivo.desktop";

// Names of the data folder's entries. Layout:
//   <data>/recordings/                 meeting recordings ("<meeting id>.ogg")
//   <data>/recordings/allday/          all-day capture: pieces/, meetings/, segments/, day.json
//   <data>/recordings/last-words/      one note per process
//   <data>/dictations/                 kept dictation audio
//   <data>/dictations.jsonl            the dictation journal
//   <data>/imports/                    sound tracks taken from picked videos
//   <data>/uploads/                    the pieces the service took of a recording not yet put together
namespace data_names {
inline constexpr std::string_view kRecordings = "recordings";
inline constexpr std::string_view kAllDay = "allday";
inline constexpr std::string_view kPieces = "pieces";
inline constexpr std::string_view kMeetings = "meetings";
inline constexpr std::string_view kSegments = "segments";
inline constexpr std::string_view kDayJournal = "day.json";
inline constexpr std::string_view kLastWords = "last-words";
inline constexpr std::string_view kDictations = "dictations";
inline constexpr std::string_view kDictationJournal = "dictations.jsonl";
inline constexpr std::string_view kImports = "imports";
inline constexpr std::string_view kUploads = "uploads";
}  // namespace data_names

// $XDG_DATA_HOME/app.mivo.desktop, or ~/.local/share/app.mivo.desktop when XDG_DATA_HOME is unset,
// empty or not absolute. Fails only when no home folder can be found.
Result<std::filesystem::path> data_dir();

// $XDG_RUNTIME_DIR/app.mivo.desktop, or /tmp/app.mivo.desktop-<uid> when XDG_RUNTIME_DIR is unset,
// empty or not absolute.
std::filesystem::path runtime_dir();

// Create the folder (and missing parents) with mode 0700 and give its path. The runtime folder is
// refused unless it is a real folder (not a link) owned by this user and closed to others.
Result<std::filesystem::path> ensure_data_dir();
Result<std::filesystem::path> ensure_runtime_dir();
Status ensure_private_dir(const std::filesystem::path& dir);

// Paths of the entries, given the data folder.
std::filesystem::path recordings_dir(const std::filesystem::path& data);
std::filesystem::path allday_dir(const std::filesystem::path& data);
std::filesystem::path allday_pieces_dir(const std::filesystem::path& data);
std::filesystem::path allday_meetings_dir(const std::filesystem::path& data);
std::filesystem::path allday_segments_dir(const std::filesystem::path& data);
std::filesystem::path day_journal_path(const std::filesystem::path& data);
std::filesystem::path last_words_dir(const std::filesystem::path& data);
std::filesystem::path dictations_dir(const std::filesystem::path& data);
std::filesystem::path dictation_journal_path(const std::filesystem::path& data);
std::filesystem::path imports_dir(const std::filesystem::path& data);
std::filesystem::path uploads_dir(const std::filesystem::path& data);

// Whether p lies strictly inside base once ".." and the links of the parts that exist are resolved
// (a relative p counts from the working folder). base itself is not inside base.
bool path_inside(const std::filesystem::path& base, const std::filesystem::path& p);

}  // namespace mivo
