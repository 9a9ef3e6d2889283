// Paths of a recording on this computer: its stretch folder and the numbers of the stretch files
// in it, the list of files that make up the recording, the other place of a stored file, and the
// rule that a path handed over by the pages lies inside the data folder (or, for uploads of a
// recording or an attachment, is a file the user picked in this run).
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/file_stamp.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

// The file name's part after its last "." (a name whose only "." is its first character has
// none); none also when it is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The folder "segments" beside the recording, and in it the folder named by the recording's
// file name without its last extension: rec/m1.ogg gives rec/segments/m1. None for a path
// without a file name ("..", a root) or with a stem that is not valid UTF-8.
std::optional<std::filesystem::path> stretch_folder(const std::filesystem::path& recording);

// The stretch number of a file: its stem read as an unsigned 32-bit decimal with an optional
// "+"; 0 for any other stem; none for the stem "merged" or a path without a usable stem.
std::optional<std::uint32_t> stretch_number(const std::filesystem::path& file);

// The recording's files: the recording alone; or, when its stretch folder holds numbered files
// with the same extension (ASCII case ignored), the recording followed by them by ascending
// number; or the stretch folder's "merged" file alone. A stretch folder that exists but cannot
// be listed fails with "cannot read the pieces of {}: {}".
Result<std::vector<std::filesystem::path>> list_recording_files(const std::string& recording);

// Where a file stored under `path` lies now: $HOME (trailing "/" removed) + "/" + the part of
// the path from the "Library/" of its first "/Library/". None without "/Library/", without
// HOME, or when the result is the path itself.
std::optional<std::string> relocated_path(std::string_view path);

// Files the user picked with a file panel in this run; they may be uploaded (as an imported
// recording or an attachment) even outside the data folder. A sound file is added with the stamp it
// had when its sound was judged: what is uploaded of it must be what was judged. Safe to use from
// any thread.
class PickedFiles {
public:
    void add(const std::filesystem::path& file, std::optional<FileStamp> judged = std::nullopt);
    bool contains(const std::filesystem::path& file) const;
    // The stamp the file had when its sound was judged; none for a file added without one.
    std::optional<FileStamp> judged_stamp(const std::filesystem::path& file) const;
    void clear();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::optional<FileStamp>> files_;  // by absolute path with links resolved
};

// A picked sound file must still be the one whose sound was judged (its size and time): refused
// with "refused: {path} changed after Mivo checked its sound ({} bytes then, {} bytes now)…" when
// it is not. Nothing for a file without a judged stamp, or one that cannot be read now (the upload's
// own read then says so).
Status check_still_judged(const PickedFiles& picked, const std::filesystem::path& file);

// The process-wide list that the file panels fill.
PickedFiles& picked_files();

// A path from the pages must lie inside the data folder; for uploads a picked file is accepted
// too (the file it names now, links resolved, must be the one picked). The failure names the path.
Status check_recording_path(const std::filesystem::path& data, std::string_view path);
Status check_attachment_path(const std::filesystem::path& data, const PickedFiles& picked, std::string_view path);

// Where the file of an upload_recording lies by that rule: in the data folder, where the stretch
// files beside it belong to it, or outside it as a file picked in this run, which goes alone.
enum class UploadSource { DataFolder, Picked };
Result<UploadSource> check_upload_path(const std::filesystem::path& data, const PickedFiles& picked,
                                       std::string_view path);

}  // namespace mivo::service
