// The Desk: the state that the windows, the tray and their commands share, managed by the
// application: the tray, the pill, the call cards, the main window's placement saves, the cue
// player, the file panels and what they need from the rest. Its commands are in
// windows_commands.hpp, the setup step's side of the desktop in windows_desktop.hpp.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/app.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/sound/cue_player.hpp"
#include "platform/tray/tray.hpp"
#include "app/windows/card.hpp"
#include "app/windows/main_window.hpp"
#include "app/windows/panels.hpp"
#include "capture/audio/mic_check.hpp"
#include "app/windows/pill.hpp"
#include "app/windows/tray_menu.hpp"
#include "app/updater/update_probe.hpp"
#include "core/runtime/clock.hpp"

namespace mivo::app::windows {

// Why the pages' file panels cannot be shown: no display at all, or the browser shell, which shows
// none even when a display answers (only the GTK shell has them).
inline constexpr std::string_view kNoDisplayForPanels = "no panel can be shown without a display";
inline constexpr std::string_view kBrowserShellHasNoPanels =
    "the browser shell has no file chooser (the GTK shell, MIVO_SHELL=gtk, has one)";

struct DeskParts {
    Clock* clock = nullptr;                    // default: the system clock
    std::shared_ptr<tray::Tray> tray;          // none: the tray is not up
    std::shared_ptr<sound::CuePlayer> cues;    // none: cues are not played
    tray::IconImage icon;                      // the tray's picture
    std::function<void()> halt_recording;      // the tray's stop
    std::function<bool()> recording;           // a recording is open
    // A recording records now (open and not halted by the tray's stop), and how the desk is told
    // that this may have changed; none: nothing records.
    std::function<bool()> recording_runs;
    std::function<void(std::function<void()>)> watch_recording;
    std::function<TrayHalves()> halves_down;   // the open recording's halves that are down; none: never
    WindowPlace::Saver save_place;             // default: the window-state file of the data folder
    updater::UpdateFetch probe_fetch;          // default: one GET with a 20 s limit
    // The microphone's switches and its test (the program's start hands in the audio layer's);
    // default: a machine with no audio layer.
    capture::audio::MicProbe mic;
    // Opens a Settings page with the desktop's handler; default: this desktop has none (false).
    std::function<bool(const std::string& uri)> open_settings;
    std::shared_ptr<dialog::Panels> panels;    // none: no panel can be shown here
    // Why no panel can be shown, when there are none: the words after "… panel could not be waited on: ".
    std::string no_panels = std::string(kNoDisplayForPanels);
    ImportParts imports;                       // what pick_audio uses, and the picked files of both panels
    // The data folder of dictation_save_audio; default: the data folder.
    std::function<Result<std::filesystem::path>()> data_folder;
    // The kept audio of a dictation, read from the dictation journal's history; none: the history
    // is not part of this program, and dictation_save_audio answers so.
    KeptAudioReader read_kept_audio;
};

class Desk {
public:
    explicit Desk(DeskParts parts = {});
    Clock& clock() const { return *clock_; }
    TrayParts tray_parts() const;
    tray::Tray* tray() const { return parts_.tray.get(); }
    sound::CuePlayer* cues() const { return parts_.cues.get(); }
    bool recording() const { return parts_.recording && parts_.recording(); }
    const updater::UpdateFetch& probe_fetch() const { return parts_.probe_fetch; }
    const capture::audio::MicProbe& mic() const { return parts_.mic; }
    dialog::Panels* panels() const { return parts_.panels.get(); }
    // The failure of a panel asked for when none can be shown: "the open panel" or "the save panel".
    std::string no_panel_text(std::string_view which) const;
    const ImportParts& imports() const { return parts_.imports; }
    Result<std::filesystem::path> data_folder() const;
    const KeptAudioReader& kept_audio_reader() const { return parts_.read_kept_audio; }
    bool open_settings(const std::string& uri) const { return parts_.open_settings && parts_.open_settings(uri); }

private:
    Clock* clock_;

public:
    Pill pill;
    CardDesk cards;
    WindowPlace place;

private:
    DeskParts parts_;
    std::shared_ptr<TrayShown> tray_shown_ = std::make_shared<TrayShown>();  // what the tray's menu shows
};

}  // namespace mivo::app::windows
