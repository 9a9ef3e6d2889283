// The simulated application with the desktop surface: the shell's and the windows commands, a Desk
// on the fixture's virtual clock with a simulated tray and cue player, and helpers that keep the
// event loop turning while a command waits for it.
#pragma once
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "../app_fixture.hpp"
#include "platform/dialog/sim/sim_panels.hpp"
#include "platform/sound/sim/sim_cue_player.hpp"
#include "platform/tray/sim/sim_tray.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/windows_commands.hpp"
#include "platform/decoder/linux/libav_decoder.hpp"

namespace mivo::app::testing {

// A decoder for the MP4 files of tests/service/import/box_builder.hpp, whose packets are framed as
// AAC frames but hold counting bytes, not sound: an MP4 (a box named at byte 4) reads as one second
// of clean sound; any other file goes to the real decoder.
inline decoder::DecodeReport built_mp4_decodes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    const std::string_view type(head + 4, 4);
    if (type != "ftyp" && type != "moov" && type != "mdat") return decoder::decode_with_libav(file);
    decoder::DecodeReport r;
    r.opened = decoder::DecodeReport::Opened::sound;
    r.container = "mov,mp4,m4a,3gp,3g2,mj2";
    r.codec = "aac";
    r.rate = 44100;
    r.channels = 2;
    r.packets = 43;
    r.samples = 44100;
    return r;
}

inline shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                              std::uint32_t work_h = 0) {
    shell::Monitor m;
    m.name = "screen";
    m.position = {x, y};
    m.size = {w, h};
    m.work_position = {x, y};
    m.work_size = {w, work_h ? work_h : h};
    m.scale_factor = scale;
    return m;
}

struct DeskApp : SimApp {
    std::shared_ptr<tray::SimTray> tray = std::make_shared<tray::SimTray>();
    std::shared_ptr<sound::SimCuePlayer> cues = std::make_shared<sound::SimCuePlayer>();
    std::shared_ptr<dialog::SimPanels> panels = std::make_shared<dialog::SimPanels>();
    std::atomic<int> halts{0};
    // What the desk is told when a recording starts, ends or is halted (set once the tray is built).
    std::function<void()> recording_changed;
    std::atomic<bool> mic_down{false}, sound_down{false};  // the open recording's halves that are down
    std::atomic<int> saves{0};
    std::atomic<bool> save_fails{false};
    // The microphone as the permission tests play it.
    std::optional<records::MicSwitch> mic_switch;
    std::optional<capture::audio::ListenOutcome> heard = capture::audio::ListenOutcome{};
    std::vector<std::optional<std::string>> listened_uids;
    std::vector<std::string> opened_pages;
    bool settings_open = true;
    // The data folder as the panel tests play it, and the kept audio the history holds.
    std::filesystem::path data = dir / "data";
    std::optional<std::string> data_fails;
    windows::CopySoundTrack copy_track;  // none: the real copy
    decoder::DecodeSound decode;          // none: the real decoder
    service::PickedFiles picked;          // the files both open panels let the uploads read
    std::map<std::string, Result<std::vector<std::uint8_t>>> kept;
    std::atomic<int> kept_reads{0};
    std::weak_ptr<windows::Desk> desk_state;  // the managed one, for the parts that look at it

    // `more` adds bodies beside the windows commands.
    explicit DeskApp(std::function<void(shell::CommandRegistry&)> more = {})
        : SimApp([more](shell::CommandRegistry& r) {
              EXPECT_TRUE(windows::register_windows_commands(r).has_value());
              if (more) more(r);
          }) {
        windows::DeskParts parts;
        parts.clock = &clock;
        parts.tray = tray;
        parts.cues = cues;
        parts.icon = tray::IconImage{std::vector<std::uint8_t>(4 * 4 * 4, 255), 4, 4};
        parts.halt_recording = [this] { ++halts; };
        parts.recording = [this] { return capture->recording.load(); };
        parts.recording_runs = [this] { return capture->recording.load(); };
        parts.watch_recording = [this](std::function<void()> changed) { recording_changed = std::move(changed); };
        parts.halves_down = [this] { return windows::TrayHalves{mic_down.load(), sound_down.load()}; };
        parts.save_place = [this](shell::App&) -> Status {
            ++saves;
            if (save_fails.load()) return fail("the disk is full");
            return {};
        };
        parts.panels = panels;
        parts.mic.privacy = [this] { return mic_switch; };
        parts.mic.listen = [this](const std::optional<std::string>& uid) {
            listened_uids.push_back(uid);
            return heard;
        };
        parts.data_folder = [this]() -> Result<std::filesystem::path> {
            if (data_fails) return fail(*data_fails);
            return data;
        };
        parts.imports.data_folder = parts.data_folder;
        parts.imports.picked = &picked;
        parts.imports.copy_track = [this](const std::string& src, const std::string& dst) {
            return copy_track ? copy_track(src, dst) : service::copy_sound_track(src, dst);
        };
        parts.imports.decode = [this](const std::filesystem::path& file) {
            return decode ? decode(file) : decoder::decode_with_libav(file);
        };
        parts.read_kept_audio = [this](const std::filesystem::path& folder,
                                       const std::string& id) -> Result<std::vector<std::uint8_t>> {
            ++kept_reads;
            if (folder != data) return fail("read from the wrong folder");
            auto it = kept.find(id);
            if (it == kept.end()) return fail("this dictation has no kept audio");
            return it->second;
        };
        parts.open_settings = [this](const std::string& uri) {
            opened_pages.push_back(uri);
            return settings_open;
        };
        auto desk_made = std::make_shared<windows::Desk>(std::move(parts));
        desk_state = desk_made;
        app->manage(std::move(desk_made));
    }
    ~DeskApp() { app.reset(); }

    windows::Desk& desk() { return app->state<windows::Desk>(); }

    // Calls a command and turns the event loop until the answer comes (a body may wait for the loop).
    shell::Answer pumped(const std::string& label, const std::string& command,
                         nlohmann::json args = nlohmann::json::object()) {
        auto id = sim->call(label, command, std::move(args));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            app->run_pending();
            if (auto a = sim->answer(id)) {
                app->run_pending();
                return *a;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << command << " did not answer";
        return shell::Answer::fail("no answer");
    }

    // Turns the event loop until `done` holds (a real-time bound, not a timing check).
    template <class F>
    bool pump_until(F done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            app->run_pending();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

}  // namespace mivo::app::testing
