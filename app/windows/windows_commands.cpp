/*
 * Declares the commands that the pages call for the tray, the pill, cards, helper windows,
 * permissions, file panels and notices, and gives them their bodies. windows_command_list says
 * which arguments a command takes and on which route it runs; register_windows_commands adds the
 * bodies to the registry under their names. A body reads its arguments through the typed keys
 * below, usually passes the work to the app's Desk, and answers through the Responder. Commands
 * without a counterpart on this desktop still answer, with a fixed value, so that the calling page
 * is not left waiting.
 */
#include "app/windows/windows_commands.hpp"

#include "app/launch_links.hpp"
#include "app/quit_path.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/geometry.hpp"
#include "app/windows/panels.hpp"
#include "core/json/writer.hpp"
#include "core/records/named_writers.hpp"
#include "core/records/window_answers.hpp"

namespace mivo::app::windows {

namespace {

using shell::App;
using shell::Args;
using shell::Responder;

// The arguments these commands read, by their keys in the command table.
constexpr shell::Arg<records::TrayWords> kWords{"words"};
// The type of each key has to agree with the kind the command table gives it: boolean here, number
// for the sizes, text, optional text or texts further down.
constexpr shell::Arg<bool> kOn{"on"};
constexpr shell::Arg<double> kWidth{"width"}, kHeight{"height"};
constexpr shell::Arg<std::string> kId{"id"}, kTitle{"title"}, kAppName{"appName"}, kAction{"action"}, kUrl{"url"},
    kKey{"key"}, kName{"name"}, kText{"text"};
// kPanelTitle reads the same key as kTitle, "title", but as an optional: a panel command may come
// without a title, while show_call_card declares its title as plain text.
constexpr shell::Arg<std::optional<std::string>> kMicUid{"micUid"}, kPanelTitle{"title"};
constexpr shell::Arg<std::vector<std::string>> kExtensions{"extensions"}, kVideos{"videos"};

// `use` with the Desk's panels as the calling window asks for them: each belongs to that window.
template <class Use>
auto with_window_panels(dialog::Panels& panels, const std::string& window, Use use) {
    // `own` lives until `use` returns, so `use` has to finish with the panels before then and must
    // not keep the reference. Where the window gets no panels of its own, the Desk's are used as
    // they are.
    auto own = panels.of_window(window);
    return use(own ? *own : panels);
}

}  // namespace

// The table the arguments are declared in. A name here has to be spelled as in
// register_windows_commands, and a key as in the constants above, since strings alone tie the
// three together. arg::window() marks a command that works on the window that called it, which its
// body reads as `a.window`.
shell::CommandList windows_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"windows_tray", {}, {
        {"tray_words", {arg::app(), arg::record<records::TrayWords>("words")}, R::sync},
        {"offer_state", {arg::app()}, R::task},
        {"pill_open", {arg::app()}, R::task},
        {"pill_record", {arg::app()}, R::task},
        {"pill_size", {arg::app(), arg::window(), arg::number("width"), arg::number("height")}, R::task},
        {"pill_fresh", {arg::app()}, R::task},
        {"pill_shown", {arg::app(), arg::boolean("on")}, R::task},
        {"show_call_card", {arg::app(), arg::text("id"), arg::text("title"), arg::text("appName")}, R::task},
        {"hide_call_card", {arg::app(), arg::text("id")}, R::task},
        {"card_answer", {arg::app(), arg::text("action"), arg::text("id")}, R::task},
        {"card_height", {arg::window(), arg::number("height")}, R::task},
        {"card_subject", {arg::window()}, R::task},
        {"helper_close", {arg::app(), arg::window()}, R::task},
        {"helper_tile",
         {arg::app(), arg::window(), arg::number("x"), arg::number("y"), arg::number("w"), arg::number("h")}, R::task},
        {"helper_height", {arg::window(), arg::number("height")}, R::task},
        {"helper_subject", {arg::window()}, R::task},
        {"permissions_read", {}, R::task_no_args},
        {"permissions_mic_check", {arg::app(), arg::opt_text("micUid")}, R::task},
        {"permissions_mic_switch", {}, R::sync},
        {"permissions_open", {arg::app(), arg::text("key")}, R::task},
        {"permissions_fix", {arg::text("key")}, R::task},
        // The panels' commands take their panel's title in the page's language ("title"; none: English).
        {"pick_file", {arg::app(), arg::opt_text("title")}, R::task},
        {"pick_audio", {arg::app(), arg::texts("extensions"), arg::texts("videos"), arg::opt_text("title")}, R::task},
        {"save_text", {arg::app(), arg::text("name"), arg::text("text"), arg::opt_text("title")}, R::task},
        {"update_probe", {arg::text("url")}, R::task},
        {"post_call_notice", {arg::text("id"), arg::text("title"), arg::text("body")}, R::task},
        {"withdraw_call_notice", {arg::text("id")}, R::task},
        {"post_update_notice", {arg::text("version"), arg::text("title"), arg::text("body")}, R::task},
        {"withdraw_update_notice", {arg::text("version")}, R::task},
        {"post_ask_notice", {arg::text("id"), arg::text("title"), arg::text("body")}, R::task},
        {"post_still_notice", {arg::text("title"), arg::text("body")}, R::task},
        {"withdraw_still_notice", {}, R::task},
        {"schedule_meeting_offers", {arg::record<std::vector<records::Scheduled>>("offers")}, R::task},
        {"withdraw_meeting_offers", {arg::texts("eventIds")}, R::task},
        {"notice_status", {}, R::task_no_args},
        {"request_notices", {}, R::task_no_args},
        {"open_notice_settings", {}, R::task_no_args},
    }};
}

// Adds the bodies one by one and hands back the first failure. The bodies capture nothing: what
// they need they look up in the app at the time of the call, so registering them needs no Desk
// yet.
Status register_windows_commands(shell::CommandRegistry& r) {
    // Each path through a body answers exactly once. The `return` in front of an early res.fail or
    // res.ok keeps the body from running on into a second answer.
    std::vector<std::pair<std::string_view, shell::CommandBody>> bodies = {
        {"tray_words",
         [](App& app, const Args& a, const Responder& res) {
             // Looked up with try_state, unlike the other commands, because a page may send its
             // words while no Desk is registered. The empty TrayParts has a null tray, so
             // tray_words then fails with kTrayNotUp instead of reaching for a Desk.
             auto* desk = app.try_state<Desk>();
             auto st = tray_words(app, desk ? desk->tray_parts() : TrayParts{}, a[kWords]);
             if (!st) return res.fail(st.error());
             res.ok(nullptr);
         }},
        {"pill_shown",
         [](App& app, const Args& a, const Responder& res) {
             // Two different outcomes: a Result without a value fails the command, while a value
             // of false is an ordinary answer that the pill is not being shown.
             auto shown = app.state<Desk>().pill.shown(app, a[kOn]);
             if (!shown) return res.fail(shown.error());
             res.ok(*shown);
         }},
        {"pill_fresh",
         [](App& app, const Args&, const Responder& res) {
             // The page's end of the reset handshake. The answer is null whether or not the pill
             // gets shown, so the page learns nothing about that here.
             app.state<Desk>().pill.fresh(app);
             res.ok(nullptr);
         }},
        {"pill_size",
         [](App& app, const Args& a, const Responder& res) {
             // The size is in the page's logical pixels and goes in unchecked, since Pill::size
             // clamps it. That call waits for the event loop to move and resize the window, so the
             // answer comes after the change.
             app.state<Desk>().pill.size(app, a.window, a[kWidth], a[kHeight]);
             res.ok(nullptr);
         }},
        {"pill_open",
         [](App& app, const Args&, const Responder& res) {
             show_main_window(app);
             res.ok(nullptr);
         }},
        {"pill_record",
         [](App& app, const Args&, const Responder& res) {
             // The pill's own way to the tray's "record" entry: the window is shown first, then
             // the same event is sent, here to the main window alone. No recording is started at
             // this point; that is left to the page that gets the event.
             show_main_window(app);
             (void)app.emit_to("main", kTrayEvent, "record");
             res.ok(nullptr);
         }},
        {"show_call_card",
         [](App& app, const Args& a, const Responder& res) {
             res.ok(app.state<Desk>().cards.show(app, a[kId], a[kTitle], a[kAppName]));
         }},
        {"hide_call_card",
         [](App& app, const Args& a, const Responder& res) {
             app.state<Desk>().cards.hide(app, a[kId]);
             res.ok(nullptr);
         }},
        {"card_answer",
         [](App& app, const Args& a, const Responder& res) {
             app.state<Desk>().cards.answer(app, a[kAction], a[kId]);
             res.ok(nullptr);
         }},
        {"card_subject",
         [](App& app, const Args& a, const Responder& res) {
             // The writer has already made the answer's JSON text, so it goes out through ok_text;
             // ok is for values still to be turned into an answer.
             res.ok_text(records::write_card_subject(app.state<Desk>().cards.subject(a.window)));
         }},
        {"card_height",
         [](App& app, const Args& a, const Responder& res) {
             // fit_height is static and works from the window's label, so this command needs no
             // Desk.
             CardDesk::fit_height(app, a.window, a[kHeight]);
             res.ok(nullptr);
         }},
        {"helper_close",
         [](App& app, const Args& a, const Responder& res) {
             (void)shell::Window(app, a.window).close();
             res.ok(nullptr);
         }},
        {"helper_height",
         [](App& app, const Args& a, const Responder& res) {
             shell::Window w(app, a.window);
             // A scale that cannot be read, or is zero or less, counts as 1, so the size below is
             // never worked out with a useless factor.
             auto scale = w.scale_factor();
             double s = scale && *scale > 0 ? *scale : 1.0;
             // Clamped while still in logical pixels, so the limits mean the same at every scale;
             // physical_size then applies the scale. The closure below copies the window, height
             // and scale because it may run after this body has ended, and the answer does not say
             // whether the resize succeeded.
             double h = clamp_helper_height(a[kHeight]);
             (void)app.run_on_main([w, h, s] { (void)w.set_size(physical_size(kHelperWidth, h, s)); });
             res.ok(nullptr);
         }},
        {"helper_tile", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        {"helper_subject", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        {"offer_state",
         [](App& app, const Args&, const Responder& res) {
             records::OfferState s;
             // Without a main window `front` keeps its default, and the recording state is still
             // reported. The three window questions are passed as calls, which leaves it to
             // offer_front to decide which of them to ask.
             if (auto main = app.window("main"))
                 s.front = records::offer_front([&] { return main->is_visible(); }, [&] { return main->is_minimized(); },
                                                [&] { return main->is_focused(); });
             s.recording = app.state<Desk>().recording();
             res.ok_text(records::write_offer_state_answer(s));
         }},
        {"update_probe",
         [](App& app, const Args& a, const Responder& res) {
             // There is no failing path here: whatever the probe finds, a failed fetch included,
             // has to be told inside the answer itself.
             res.ok(updater::probe_update(a[kUrl], updater::update_prefix(), app.state<Desk>().probe_fetch()));
         }},
        {"permissions_mic_check",
         [](App& app, const Args& a, const Responder& res) {
             auto& desk = app.state<Desk>();
             res.ok_text(records::write_mic_check_answer(capture::audio::mic_check(desk.mic(), desk.recording(), a[kMicUid])));
         }},
        {"permissions_open",
         [](App& app, const Args& a, const Responder& res) {
             // Answers "settings" only when the key has a settings page and that page was opened.
             // An unknown key and a page that would not open both give null, not an error, so the
             // caller has to look at the answer.
             auto page = capture::audio::settings_page(a[kKey]);
             if (page && app.state<Desk>().open_settings(*page)) return res.ok("settings");
             res.ok(nullptr);
         }},
        {"pick_file",
         [](App& app, const Args& a, const Responder& res) {
             auto* panels = app.state<Desk>().panels();
             // Without panels the command fails at once with a text naming the panel that was
             // needed; the other panel commands do the same.
             if (!panels) return res.fail(app.state<Desk>().no_panel_text("the open panel"));
             auto& imports = app.state<Desk>().imports();
             auto answer = with_window_panels(*panels, a.window, [&](dialog::Panels& own) {
                 // A `picked` set in the imports takes the place of the service's shared record of
                 // picked files. The closure may capture by reference because with_window_panels
                 // calls it before returning.
                 return pick_file(own, imports.picked ? *imports.picked : service::picked_files(),
                                  panel_title(a[kPanelTitle], kAttachTitle));
             });
             if (!answer) return res.fail(answer.error());
             res.ok_text(*answer);
         }},
        {"pick_audio",
         [](App& app, const Args& a, const Responder& res) {
             auto& desk = app.state<Desk>();
             if (!desk.panels())
                 return res.fail(app.state<Desk>().no_panel_text("the open panel"));
             auto answer = with_window_panels(*desk.panels(), a.window, [&](dialog::Panels& own) {
                 return pick_audio(own, a[kExtensions], a[kVideos], desk.imports(), panel_title(a[kPanelTitle], kImportTitle));
             });
             if (!answer) return res.fail(answer.error());
             res.ok_text(*answer);
         }},
        {"dictation_save_audio",
         [](App& app, const Args& a, const Responder& res) {
             auto& desk = app.state<Desk>();
             // Both conditions are checked before the panel opens, so nobody is asked to choose a
             // place for a sound that cannot be read.
             if (!desk.kept_audio_reader()) return res.fail("audio thread: the dictation history is not available");
             if (!desk.panels())
                 return res.fail(app.state<Desk>().no_panel_text("the save panel"));
             auto saved = with_window_panels(*desk.panels(), a.window, [&](dialog::Panels& own) {
                 return save_kept_audio(own, desk.data_folder(), desk.kept_audio_reader(), a[kId], a[kName],
                                        panel_title(a[kPanelTitle], kSaveSoundTitle));
             });
             if (!saved) return res.fail(saved.error());
             res.ok(*saved);
         }},
        {"permissions_mic_switch",
         [](App& app, const Args&, const Responder& res) {
             const auto& mic = app.state<Desk>().mic();
             // Where the microphone parts have no `privacy` function, an empty optional is written
             // instead of calling an empty std::function, which would throw. The type is spelled
             // out so that both arms of the conditional agree.
             res.ok_text(json::write(mic.privacy ? mic.privacy() : std::optional<records::MicSwitch>{}));
         }},
        {"save_text",
         [](App& app, const Args& a, const Responder& res) {
             auto* panels = app.state<Desk>().panels();
             if (!panels) return res.fail(app.state<Desk>().no_panel_text("the save panel"));
             auto saved = with_window_panels(*panels, a.window, [&](dialog::Panels& own) {
                 return save_text(own, a[kName], a[kText], panel_title(a[kPanelTitle], kSaveTextTitle));
             });
             if (!saved) return res.fail(saved.error());
             res.ok(*saved);
         }},
        {"permissions_fix", [](App&, const Args&, const Responder& res) { res.ok("failed"); }},
        {"permissions_read", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        // This desktop shows no system notices: the commands check their arguments and answer so.
        {"post_call_notice", [](App&, const Args&, const Responder& res) { res.ok(false); }},
        {"withdraw_call_notice", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        {"post_update_notice", [](App&, const Args&, const Responder& res) { res.ok(false); }},
        {"withdraw_update_notice", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        {"post_ask_notice", [](App&, const Args&, const Responder& res) { res.ok(false); }},
        {"post_still_notice", [](App&, const Args&, const Responder& res) { res.ok(false); }},
        {"withdraw_still_notice", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        {"schedule_meeting_offers",
         [](App&, const Args&, const Responder& res) { res.ok(nlohmann::json::array()); }},
        {"withdraw_meeting_offers", [](App&, const Args&, const Responder& res) { res.ok(nullptr); }},
        {"notice_status",
         [](App&, const Args&, const Responder& res) {
             // A default NoticeStatus goes through the usual writer, so the page gets an answer of
             // the normal shape. request_notices does the same with a default NoticeGrant.
             res.ok_text(records::write_permission_status(records::NoticeStatus{}));
         }},
        {"request_notices",
         [](App&, const Args&, const Responder& res) {
             res.ok_text(records::write_notice_request_answer(records::NoticeGrant{}));
         }},
        {"open_notice_settings", [](App&, const Args&, const Responder& res) { res.ok(false); }},
    };
    // Taken by reference so that each body can be moved into the registry. A failure ends the
    // loop, and nothing here takes back the commands already added.
    for (auto& [name, body] : bodies)
        if (auto st = r.add(name, std::move(body)); !st) return st;
    return {};
}

}  // namespace mivo::app::windows
