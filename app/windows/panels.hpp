// The open and save panels of the pages: pick_file (one existing file), pick_audio (a sound file, or
// the sound track of a video copied into the imports folder), save_text (a text written where the
// user says) and dictation_save_audio (a copy of a dictation's kept audio). A save writes a temporary
// file beside the chosen one and renames it into place, so an interrupted write never leaves half a
// file under the chosen name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog/dialog.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "platform/decoder/decoder.hpp"
#include "service/client/local_paths.hpp"
#include "service/import/sound_copy.hpp"
#include "service/import/sound_judge.hpp"

namespace mivo::app::windows {

// What each panel is for: its title where the page asks for none.
inline constexpr std::string_view kImportTitle = "Import a sound file";
inline constexpr std::string_view kAttachTitle = "Attach a file";
inline constexpr std::string_view kSaveTextTitle = "Save the text";
inline constexpr std::string_view kSaveSoundTitle = "Save the dictation's sound";
// The title a page asked for (its own words for what the panel does, in its language), where it is
// one a title can be: not empty, at most 200 bytes of UTF-8, without a control character; else the
// English one.
std::string panel_title(const std::optional<std::string>& asked, std::string_view english);

struct ChosenFile {
    std::filesystem::path path;
    std::string name;
    std::uint64_t bytes = 0;
};

// Shows the open panel and waits on the blocking pool; none when nothing was chosen.
Result<std::optional<ChosenFile>> wait_open_panel(dialog::Panels& panels, std::optional<dialog::FileFilter> filter,
                                                  std::string title);
// The last component of a proposed file name ("../x/a.md" and "x\\a.md" give "a.md").
std::string proposed_base_name(std::string_view name);
// Shows the save panel with the proposed name's last component; none when nothing was chosen.
Result<std::optional<std::filesystem::path>> wait_save_panel(dialog::Panels& panels, std::string proposed_name,
                                                             std::string title);

// The chosen file's facts, or the failure texts of a vanished file or a folder.
Result<ChosenFile> chosen_file(const std::filesystem::path& path);
// The file a chosen path names: the path itself, or where its chain of symbolic links ends (the
// end may not exist yet); a loop of links is the failure text.
Result<std::filesystem::path> file_a_link_names(const std::filesystem::path& chosen);
// Writes `bytes` at `target` (at the file it names, when it is a symbolic link) through a temporary
// file beside that file.
Status write_beside_and_rename(const std::filesystem::path& target, std::string_view bytes);

// The failure of a copy that could not be written for the system's error number: "the disk is full:
// the file could not be written (…)" when the disk has no room, else "the file could not be written: …".
Status file_not_written(int error_number);

// The answer texts of pick_file ({"path","name","bytes"} or null) and save_text (true or false).
// The chosen file joins `picked`: it may be sent as an attachment in this run.
Result<std::string> pick_file(dialog::Panels& panels, service::PickedFiles& picked,
                              std::string title = std::string(kAttachTitle));
Result<bool> save_text(dialog::Panels& panels, const std::string& name, const std::string& text,
                       std::string title = std::string(kSaveTextTitle));

// ---- pick_audio ----

inline constexpr std::string_view kAudioFilterName = "Audio, video";
// Imports older than this are pruned at each video import.
inline constexpr std::int64_t kImportKeepMs = 172'800'000;

using CopySoundTrack = service::CopySoundTrack;

struct ImportParts {
    std::function<Result<std::filesystem::path>()> data_folder;  // default: the data folder
    Clock* clock = nullptr;                                      // default: the system clock
    CopySoundTrack copy_track;                                   // default: service::copy_sound_track
    decoder::DecodeSound decode;                                 // default: the libraries' decoder (libav)
    service::PickedFiles* picked = nullptr;                      // default: service::picked_files()
};

// The data folder's "imports" folder, made with its parents; "no data folder for мив: " and the
// reason, or the folder, ": " and the system's reason.
Result<std::filesystem::path> imports_folder(const Result<std::filesystem::path>& data);
// Deletes the plain files directly in `folder` last written more than 48 hours before `now_ms`.
// Folders, links and files from the future stay; nothing here ever fails.
void prune_old_imports(const std::filesystem::path& folder, std::int64_t now_ms);
// 24 lower-case hex digits from 12 secure random bytes, and ".m4a".
std::string fresh_import_name();
// The answer text of pick_audio: a PickedAudio or null. A sound file is decoded and judged
// (service/import/sound_judge.hpp) and answered as it is, with the length that decoded, and joins
// the picked files (upload_recording may send it in this run); one that holds no sound Mivo can
// read, or that does not decode, is refused as a video without sound is ("nosound", "unreadable: "
// and the reason; "the chosen file could not be read: " and the reason when reading failed), and
// joins nothing. A video is answered by the copy of its sound track in the imports folder, once the
// copy is judged so too.
Result<std::string> pick_audio(dialog::Panels& panels, const std::vector<std::string>& extensions,
                               const std::vector<std::string>& videos, const ImportParts& parts,
                               std::string title = std::string(kImportTitle));

// ---- dictation_save_audio ----

// The whole kept audio of one dictation (data folder, history id), or the reader's failure text.
using KeptAudioReader =
    std::function<Result<std::vector<std::uint8_t>>(const std::filesystem::path& data, const std::string& id)>;

// The answer of dictation_save_audio: the kept audio is read first (no panel for a dictation without
// one), then the save panel is shown with `name`; false when nothing was chosen.
Result<bool> save_kept_audio(dialog::Panels& panels, const Result<std::filesystem::path>& data,
                             const KeptAudioReader& read, const std::string& id, const std::string& name,
                             std::string title = std::string(kSaveSoundTitle));

}  // namespace mivo::app::windows
