// The recorder operations of the capture plugin over its CaptureState: start and stop of a meeting
// recording, pause and resume, the live status, the device choice, the tray's immediate stop and
// the capture gate. Failures are the sentences the pages show.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "capture/encode/piece_files.hpp"
#include "capture/plugin/capture_state.hpp"
#include "core/records/device_choice.hpp"
#include "core/records/live_status.hpp"
#include "core/records/run_summary.hpp"
#include "core/records/start_request.hpp"

namespace mivo::capture::plugin {

// Opens a meeting recording: refuses "a recording is already open", "мив is installing an update"
// and "nothing to record: both channels are off" (in this order, before any file is made), then
// creates the file, opens the halves (waiting at most 2.5 s for them) and stores the recording.
// With a piece plan the recording writes numbered all-day pieces from `first` on in `folder` instead of
// one meeting file.
// The pieces are stamped by the state's clock.
struct PiecePlan {
    std::filesystem::path folder;
    std::uint32_t first = 0;
    std::uint64_t piece_samples = kPieceSamples;
    PieceCreate create;  // how the later pieces' files are made (create_piece_file when empty)
};
Result<records::Started> start_recording(CaptureState& state, const records::StartRequest& request,
                                         const std::optional<PiecePlan>& pieces = std::nullopt);

// A stop's answer once the program is ending (the recording stays as the end of the session left it).
inline constexpr std::string_view kProgramEnding = "the program is ending";

// Ends the open recording: the recorder is idle at once, the file is finished without the capture
// lock held (its path held meanwhile), and the run summary is built. "nothing is recording" when idle;
// kProgramEnding once the program is ending.
Result<records::Summary> stop_recording(CaptureState& state);

// "nothing is recording" when idle; otherwise changes what the state allows and succeeds.
Status pause_recording(CaptureState& state);
Status resume_recording(CaptureState& state);

// The live status of the open recording (running its status tick), or the idle answer.
records::LiveStatus capture_status(CaptureState& state);

// Records the wanted device of one half ("mic" or "output") in the open recording and wakes the
// watchdog. False when no recording is open; "no such device to choose: <which>" for another half.
Result<bool> choose_device(CaptureState& state, const std::string& which, const std::optional<std::string>& uid);

// The tray's stop: halts the open recording's audio at once and marks it as waiting for its stop.
void stop_capture_from_tray(CaptureState& state);

// Whether a recording is open (also after the tray's stop, until stop_recording ends it).
bool capture_is_active(CaptureState& state);
// Whether a recording is open and its capture not halted by the tray's stop: the tray's stop has
// something to stop.
bool capture_is_recording(CaptureState& state);

// The halves of the open recording that are down now (stopped delivering and not back); none when
// nothing is open. The watchers of on_recording_change hear when this changes.
struct HalvesDown {
    bool microphone = false;
    bool sound = false;
    friend bool operator==(const HalvesDown&, const HalvesDown&) = default;
};
HalvesDown capture_halves_down(CaptureState& state);

// Closes the capture gate when no recording is open; whether this call closed it.
bool set_capture_flag_once(CaptureState& state);

}  // namespace mivo::capture::plugin
