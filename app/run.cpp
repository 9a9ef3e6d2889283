#include "app/run.hpp"

#include <atomic>
#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "capture/plugin/capture_commands.hpp"
#include "capture/plugin/capture_link.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "capture/plugin/recorder.hpp"
#include "platform/audio/audio.hpp"
#include "platform/input/sim/sim_input.hpp"
#include "platform/desktop/linux/x11_clipboard_keeper.hpp"
#include "platform/shell/browser/browser_backend.hpp"
#include "platform/dialog/gtk/gtk_panels.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "app/cues_told.hpp"
#include "app/shell_choice.hpp"
#include "app/audio_choice.hpp"
#include "app/app_events.hpp"
#include "app/program_end.hpp"
#include "app/tray_after_update_marker.hpp"
#include "app/input_choice.hpp"
#include "platform/sound/linux/pulse_cue_player.hpp"
#include "platform/tray/linux/indicator_tray.hpp"
#include "platform/tray/sim/sim_tray.hpp"
#include "platform/shell/runtime_folder.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/relaunch.hpp"
#include "platform/shell/url_scheme.hpp"
#include "platform/shell/app_icon.hpp"
#include "app/context/policy/app_configuration.hpp"
#include "app/context/policy/build_label.hpp"
#include "app/context/policy/logo.hpp"
#include "app/big_stack_thread.hpp"
#include "app/command_lists.hpp"
#include "app/accessibility_for_run.hpp"
#include "app/delivery_desktop.hpp"
#include "app/dispatcher.hpp"
#include "app/dictation_journal_commands.hpp"
#include "app/help_and_version.hpp"
#include "app/log_switch.hpp"
#include "app/launch_links.hpp"
#include "app/second_copy.hpp"
#include "app/page_scripts.hpp"
#include "app/platform_switch.hpp"
#include "app/quit_path.hpp"
#include "app/scan_child.hpp"
#include "app/session_end.hpp"
#include "app/signin_keeper.hpp"
#include "platform/machine_news/end_signals.hpp"
#include "app/setup.hpp"
#include "app/shell_commands.hpp"
#include "app/url_opener.hpp"
#include "app/updater/updater.hpp"
#include "app/windows/desk.hpp"
#include "app/windows/windows_commands.hpp"
#include "app/windows/windows_desktop.hpp"
#include "app/context/embedded/ui_files.hpp"
#include "app/context/policy/app_context.hpp"
#include "core/runtime/data_dir.hpp"
#include "platform/shell/browser/kept_port.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/open_file_limit.hpp"
#include "core/runtime/private_files.hpp"
#include "dictation/delivery/commands.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/history_ahead.hpp"
#include "app/dictation_activity.hpp"
#include "app/dictation_engine_parts.hpp"
#include "dictation/engine/commands.hpp"
#include "dictation/triggers/commands.hpp"
#include "service/commands/register_service_commands.hpp"
#include "service/signin/signin_commands.hpp"

namespace mivo::app {
namespace {

constexpr int kLargeBlockBytes = 256 * 1024;
// To every page, each time a recording (a meeting's or all day's) opens, ends or is halted.
constexpr std::string_view kRecordingChangedEvent = "mivo://recording-changed";
// To every page when the sound layer tells that its devices, defaults or streams may have changed:
// the device lists and the call offers look again (a burst of news makes one event a loop turn).
constexpr std::string_view kSoundChangedEvent = "mivo://sound-changed";

shell::Plugin bare_plugin(std::string name) {
    shell::Plugin p;
    p.name = std::move(name);
    return p;
}

PluginSlots plugin_slots() {
    PluginSlots s;
    s.dialog = [] { return bare_plugin("dialog"); };
    s.window_state = [] { return windows::window_state_plugin(); };
    return s;
}

// The pages' files; a browser asks every page's origin for /favicon.ico, which is the logo.
std::optional<shell::Asset> embedded_asset(std::string_view path) {
    if (path == "/favicon.ico")
        return shell::Asset{std::span(reinterpret_cast<const std::uint8_t*>(context::kLogoSvg.data()), context::kLogoSvg.size()),
                            "image/svg+xml", false};
    auto a = ui::find_asset(path);
    if (!a) return std::nullopt;
    return shell::Asset{a->compressed, std::string(a->mime), a->is_brotli};
}

// `first_copy`: this copy runs on (a later one only hands its launch over and ends).
std::shared_ptr<shell::Backend> make_backend(const std::string& identifier, bool first_copy) {
    const char* wanted = std::getenv("MIVO_SHELL");
    std::optional<std::string_view> choice;
    if (wanted) choice = std::string_view(wanted);
    auto chosen = choose_shell(choice, shell::gtk_display_answers(), /*gtk_built=*/true);
    if (chosen.note) log_warning("shell", *chosen.note);
    if (chosen.kind == ShellKind::gtk) {
        shell::GtkOptions options;
        options.identifier = identifier;
        options.assets = embedded_asset;
        options.application_name = std::string(context::kProductName);
        options.icon_name = std::string(shell::kAppIconName);
        return std::make_shared<shell::GtkBackend>(std::move(options));
    }
    shell::take_gl_settings_back();
    shell::BrowserOptions options;
    options.identifier = identifier;
    options.write_shell_file = first_copy;
    const BrowserPortChoice port = browser_port_choice(std::getenv("MIVO_BROWSER_PORT"));
    if (port.note) log_warning("bridge", *port.note);
    options.port = port.port;
    // The port is kept in the data folder, which outlives the session: the browser's sign-in for
    // the pages' address holds from one start to the next.
    if (first_copy && port.port == 0)
        if (auto data = data_dir()) options.port_file = *data / shell::kKeptPortFile;
    options.assets = embedded_asset;
    return std::make_shared<shell::BrowserBackend>(std::move(options));
}

// The tray: the desktop's own where windows are real; else one kept in memory (nothing shows it).
std::shared_ptr<tray::Tray> make_tray(const shell::Backend& backend, const std::string& identifier) {
    if (backend.name() == "gtk")
        return std::make_shared<tray::IndicatorTray>(
            shell::runtime_folder(identifier).value_or(std::filesystem::temp_directory_path()),
            std::string(context::kProductName), std::string(shell::kAppIconName),
            shell::user_data_home() ? *shell::user_data_home() / "icons" : std::filesystem::path());
    return std::make_shared<tray::SimTray>();
}

}  // namespace

std::vector<CommandRegistration> command_registrations(const RegistrationParts& parts) {
    const std::shared_ptr<input::InputLayer> keys =
        parts.keys ? parts.keys : std::make_shared<input::SimInput>(system_clock());
    const auto delivery = parts.delivery ? parts.delivery : delivery_host_from_environment(keys);
    const auto sign_in_keeper = parts.sign_in_keeper ? parts.sign_in_keeper : std::make_shared<SignInKeeper>();
    const auto engine =
        parts.engine ? parts.engine : std::make_shared<dictation::EngineSlot>(dictation::triggers::engine_parts());
    const auto triggers = parts.triggers ? parts.triggers : std::make_shared<dictation::triggers::TriggerSlot>(engine, keys);
    const auto events = parts.events ? parts.events : std::make_shared<AppEvents>();
    service::ServiceEnv service_env;
    service_env.all_day_owns = parts.all_day_owns;
    return {
        register_shell_commands,
        [service_env, events](shell::CommandRegistry& r) {
            return service::register_service_commands(r, service_env, std::make_shared<UploadEvents>(events));
        },
        [sign_in_keeper, events](shell::CommandRegistry& r) {
            service::BrowserFlowHooks hooks;
            hooks.browser = std::make_shared<platform::XdgUrlLauncher>();
            hooks.show_main_window = [events] { events->show_main_window(); };
            auto ports = service::callback_ports_choice(std::getenv("MIVO_CALLBACK_PORTS"));
            if (ports.note) log_warning("signin", *ports.note);
            hooks.base.ports = std::move(ports.ports);
            hooks.tell_main_page = [events](std::string_view event, const std::string& url) {
                events->emit_to("main", event, nlohmann::json(url));
            };
            // The sign-in's address is kept by the program too, for a main page built while it waits.
            hooks.address_shown = [sign_in_keeper](std::string_view event, const std::string& url) {
                if (event == service::kSignInAddressEvent) sign_in_keeper->address_shown(url);
            };
            return service::register_browser_flow_commands(r, std::move(hooks));
        },
        [sign_in_keeper](shell::CommandRegistry& r) { return register_sign_in_keeping(r, sign_in_keeper); },
        [engine](shell::CommandRegistry& r) { return dictation::register_dictation_engine_commands(r, engine); },
        [triggers](shell::CommandRegistry& r) { return dictation::triggers::register_trigger_commands(r, triggers); },
        [delivery, engine, events](shell::CommandRegistry& r) {
            dictation::DeliveryEnv env;
            env.delivery = delivery;
            env.emit = value_events(events);
            env.emit_text = text_events(events);
            env.set_owner = [engine](std::optional<std::string> owner) { engine->get().dictate->set_owner(std::move(owner)); };
            return dictation::register_delivery_commands(r, std::move(env));
        },
        [events](shell::CommandRegistry& r) {
            JournalWrapperParts journal;
            journal.sink = journal_file_sink();
            journal.emit = value_events(events);
            return register_journal_wrappers(r, std::move(journal));
        },
        windows::register_windows_commands,
        [capture = parts.capture](shell::CommandRegistry& r) {
            return capture.state ? capture::plugin::register_capture_commands(r, capture) : Status{};
        },
        [](shell::CommandRegistry& r) { return register_opener_commands(r, std::make_shared<XdgUrlLauncher>()); },
        [updater = parts.updater, events, end = parts.end](shell::CommandRegistry& r) {
            return updater::register_updater_commands(
                r, updater ? updater : std::make_shared<updater::Updater>(updater::UpdaterSettings{}), {events, end});
        },
        // Later subsystems add their registration here, one line each.
    };
}

void on_main_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event) {
    windows::on_main_window_event(app, window, event);
}

int app_main(const std::vector<std::string>& args) {
    // Asked for the usage text or the version: that, and nothing else starts or is written.
    if (auto text = help_or_version_text(args)) {
        const bool written = std::fputs(text->c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? 0 : 1;
    }
    if (run_scan_child_if_asked(args, [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }))
        return 0;
    // The keeper of the person's clipboard after the program's end: that, and nothing else.
    if (args.size() >= 2 && args[1] == desktop::kKeepClipboardSwitch) return desktop::run_x11_clipboard_keeper(0);
    // Where no clipboard manager runs, the program itself keeps the person's clipboard after its end,
    // started again as its keeper (the file that runs now, even once an update replaced it).
    keep_clipboard_with("/proc/self/exe");
    // What the log prints, before anything logs.
    LogSwitch chosen_log = log_switch(std::getenv("MIVO_LOG"));
    set_log_filter(std::move(chosen_log.filter));
    if (chosen_log.note) log_warning("app", *chosen_log.note);
    // Large blocks (the answer of a long history and its copies on the way to the page) come from
    // the system and go back to it when they are freed: a fixed threshold keeps the allocator from
    // raising it after the first such block and then keeping the next ones.
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    // Connections that others open to the program's doors must not take the descriptors its own
    // recordings and pages need.
    if (auto raised = raise_open_file_limit(); !raised) log_warning("app", raised.error());
    shell::keep_gl_out_of_this_process();  // while the process has one thread
    (void)shell::started_program_file();    // while the file is the one that was started
    // Started again in place of a copy that had the web engine's processes as children: they end now
    // that it is gone, and this process, their parent, collects them.
    (void)shell::reap_inherited_children();
    catch_session_end_signals();
    RunHooks hooks;
    hooks.choose_platform = []() -> DeviceLayers {
        const char* platform = std::getenv("MIVO_PLATFORM");
        if (auto note = platform_switch_note(platform)) log_warning("app", *note);
        const auto asked = platform ? std::optional<std::string_view>(platform) : std::nullopt;
        auto sound = choose_audio(asked, audio_layers());
        if (sound.note) log_warning("audio", *sound.note);
        auto keys = choose_input(asked, input_layers());
        if (keys.note) log_warning("input", *keys.note);
        return {std::move(sound.backend), std::move(keys.layer)};
    };
    return run(args, hooks);
}

int run(const std::vector<std::string>& args, const RunHooks& hooks) {
    // 1. The context, on its own thread with a large stack.
    std::optional<context::AppContext> ctx;
    std::string failure;
    auto started = run_on_big_stack(kContextStackBytes, "mivo-app-context", [&] {
        try {
            auto made = hooks.make_context ? hooks.make_context() : context::generate_app_context(ui::embedded_ui_files());
            if (made)
                ctx = std::move(*made);
            else
                failure = made.error();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
    });
    if (!started) {
        log_error("app", started.error());
        std::abort();
    }
    if (!ctx) {
        log_error("app", "the generated context panicked during its creation: " + failure);
        return kExitContextFailed;
    }
    const std::string identifier = ctx->config.identifier;
    // The logo where the tray, the windows and the desktop entry look for it by name.
    if (auto home = shell::user_data_home())
        if (auto st = shell::install_app_icon(*home, shell::kAppIconName, context::kLogoSvg); !st) log_warning("app", st.error());

    // 2. One copy per session. Without a run-time folder there is no guard.
    std::shared_ptr<shell::SingleInstance> instance;
    if (auto folder = shell::runtime_folder(identifier)) {
        if (auto si = shell::SingleInstance::open(*folder)) instance = std::shared_ptr<shell::SingleInstance>(std::move(*si));
    }
    std::error_code ec;
    shell::Launch launch{args, std::filesystem::current_path(ec).string()};
    if (instance && !instance->first()) {
        if (!instance->wait_for_first(hooks.clock ? *hooks.clock : system_clock())) return 0;
        // A later copy hands its launch over and ends, before it builds anything: no window, no
        // sound server, no keys.
        std::string main_page;
        if (instance->hand_over(launch, std::chrono::seconds(5), &main_page)) {
            // The person's own terminal only: the address carries the page's token.
            if (!main_page.empty()) {
                const std::string line = shell::already_runs_line(main_page);
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            }
            return 0;
        }
    }
    // This copy runs on: only now are the sound server and the keys asked for.
    DeviceLayers layers = hooks.choose_platform ? hooks.choose_platform() : DeviceLayers{};
    std::shared_ptr<audio::Backend> sound = layers.sound ? layers.sound : audio::no_backend();
    std::shared_ptr<input::InputLayer> keys = layers.keys;
    if (!keys) keys = std::make_shared<input::SimInput>(system_clock());
    // What an older run left open to other users of the machine is the person's alone again. Then
    // its dictation journal is read, on the blocking pool while the windows are being built: the
    // Dictation tab's first rows (and the first look at what waits to be sent) find it folded.
    if (auto data = data_dir()) {
        if (auto closed = close_to_others(*data); !closed) log_warning("app", closed.error());
        (void)dictation::read_history_ahead(blocking_pool(), *data);
    }

    // 3. Registration, in order.
    PluginSlots slots = plugin_slots();
    shell::AppBuilder builder;
    builder.identifier(identifier).args(args).restart_args(restart_arguments(args));
    if (ctx->config.global_api)
        for (const auto& script : ctx->global_scripts) builder.global_script(std::string(script.text));
    if (instance)
        builder.plugin(shell::single_instance_plugin(
            instance, launch, [](shell::App& app, shell::Launch later) { on_second_copy(app, later); }));
    builder.plugin(device_plugin());
    builder.plugin(flavour_plugin());
    builder.plugin(build_plugin());
    builder.plugin(run_plugin());
    auto pool = std::make_shared<TaskPool>(4);
    capture::plugin::CapturePluginParts capture_parts;
    capture_parts.sound = sound;
    capture::plugin::CapturePlugin capture_plugin(std::move(capture_parts));
    builder.plugin(capture_plugin.plugin());
    builder.plugin(slots.dialog());
    builder.plugin(slots.window_state());
    builder.manage(std::make_shared<Early>());
    QuitPathParts quit_parts;
    quit_parts.capture = std::make_shared<capture::plugin::PluginCaptureLink>(capture_plugin.state());
    quit_parts.version = ctx->package.version.text();
    auto quit = std::make_shared<QuitPath>(std::move(quit_parts));
    builder.manage(quit);
    // The application's events for the parts made before it: bound once it is built.
    auto events = std::make_shared<AppEvents>();

    auto backend = hooks.make_backend ? hooks.make_backend(identifier)
                                      : make_backend(identifier, !instance || instance->first());
    std::shared_ptr<windows::Desk> desk_state;
    {
        windows::DeskParts desk;
        desk.clock = hooks.clock;
        desk.mic = capture::audio::system_mic_probe(sound);
        desk.tray = make_tray(*backend, identifier);
        desk.cues = std::make_shared<CuesToldToCapture>(std::make_shared<sound::PulseCuePlayer>(), capture_plugin.state()->cues,
                                                        capture_plugin.state()->clock());
        if (backend->name() == "gtk") {
            // Each panel belongs to the window that asked for it.
            std::weak_ptr<shell::GtkBackend> gtk = std::dynamic_pointer_cast<shell::GtkBackend>(backend);
            desk.panels = std::make_shared<dialog::GtkPanels>([gtk](const std::string& label) -> GtkWindow* {
                auto shell = gtk.lock();
                return shell ? shell->toplevel(label) : nullptr;
            });
        }
        // The browser shell shows no panel even where a display answers: the page says so, and how
        // to import a file all the same.
        else if (shell::gtk_display_answers()) desk.no_panels = std::string(windows::kBrowserShellHasNoPanels);
        desk.icon = tray::IconImage{std::vector<std::uint8_t>(ctx->icon.begin(), ctx->icon.end()), context::kIconSide,
                                    context::kIconSide};
        auto capture_state = capture_plugin.state();
        desk.halt_recording = [capture_state] { capture::plugin::stop_capture_from_tray(*capture_state); };
        desk.recording = [capture_state] { return capture::plugin::capture_is_active(*capture_state); };
        desk.recording_runs = [capture_state] { return capture::plugin::capture_is_recording(*capture_state); };
        desk.watch_recording = [capture_state](std::function<void()> changed) {
            capture_state->on_recording_change(std::move(changed));
        };
        desk.halves_down = [capture_state] {
            const auto down = capture::plugin::capture_halves_down(*capture_state);
            return windows::TrayHalves{down.microphone, down.sound};
        };
        desk.read_kept_audio = [](const std::filesystem::path& data, const std::string& id) -> Result<std::vector<std::uint8_t>> {
            auto bytes = dictation::read_kept_audio(data, id);
            if (!bytes) return fail(bytes.error());
            return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
        };
        desk_state = std::make_shared<windows::Desk>(std::move(desk));
        builder.manage(desk_state);
    }
    // The one dictation engine (built at its first use) and the triggers over it and the chosen keys;
    // the quit path reads the engine's activity.
    auto engine = std::make_shared<dictation::EngineSlot>(dictation_engine_parts(desk_state, quit, sound, events));
    quit->set_dictation(std::make_shared<EngineActivity>(engine));
    auto triggers = std::make_shared<dictation::triggers::TriggerSlot>(engine, keys);

    // What dictated texts go to, over the chosen keys: lent to the delivery's commands and the pill
    // card, and at the end handed the person's clipboard.
    const auto delivery = hooks.make_delivery ? hooks.make_delivery(keys) : delivery_host_from_environment(keys);
    shell::CommandRegistry registry(command_table());
    RegistrationParts registration;
    registration.keys = keys;
    registration.delivery = delivery;
    registration.sign_in_keeper = std::make_shared<SignInKeeper>();
    registration.engine = engine;
    registration.triggers = triggers;
    registration.events = events;
    // The program's end after an install: the come-back marker of the quit path while it lives.
    const auto end = std::make_shared<ProgramEnd>([q = std::weak_ptr<QuitPath>(quit)] {
        auto path = q.lock();
        return path ? path->marker_path() : come_back_to_tray();
    });
    registration.end = end;
    registration.all_day_owns = [days = capture_plugin.days()](const std::filesystem::path& file) {
        return days && allday::all_day_owns(*days, file);
    };
    registration.capture = {capture_plugin.state(), capture_plugin.meters(), capture_plugin.days()};
    {
        updater::UpdaterSettings u;
        u.endpoint = ctx->config.updater.endpoints.empty() ? std::string() : ctx->config.updater.endpoints.front();
        u.pubkey = ctx->config.updater.pubkey;
        u.current_version = ctx->package.version.text();
        registration.updater = std::make_shared<updater::Updater>(std::move(u));
    }
    for (const auto& reg : command_registrations(registration)) {
        if (auto st = reg(registry); !st) {
            log_error("app", "building the application failed: " + st.error());
            return kExitBuildFailed;
        }
    }
    auto dispatcher = std::make_shared<Dispatcher>(std::move(registry), pool);
    builder.invoke_handler(invoke_handler(dispatcher));

    SetupParts parts;
    parts.owns_single_instance = [instance] { return !instance || instance->serving(); };
    parts.version = ctx->package.version.text();
    parts.desktop = std::make_shared<windows::WindowsDesktop>(delivery, engine);
    parts.register_url_scheme = [] { shell::register_url_scheme(); };
    if (args.size() > 1) parts.launch_args.assign(args.begin() + 1, args.end());
    builder.setup([parts](shell::App& app) { return setup_app(app, parts); });
    builder.on_window_event(on_main_window_event);
    builder.command_gate(ctx->gate);
    for (const auto& w : ctx->config.windows)
        if (w.create) builder.window(context::main_window_config(w));

    // 4. Build (plugin setup hooks run now), 5. run the event loop.
    auto app = builder.build(backend);
    if (!app) {
        log_error("app", "building the application failed: " + app.error());
        return kExitBuildFailed;
    }
    events->bind(app->get());
    end->bind(app->get());
    // A page that holds no recording learns at once of one that opens or ends elsewhere (another
    // page, the tray, a link, all day), instead of asking on a timer.
    {
        shell::App* a = app->get();
        capture_plugin.state()->add_recording_watcher([a] {
            (void)a->run_on_main([a] { (void)a->emit(kRecordingChangedEvent, nullptr); });
        });
        auto queued = std::make_shared<std::atomic<bool>>(false);
        capture_plugin.state()->sound_watched = sound->watch_changes([a, queued] {
            if (queued->exchange(true)) return;
            if (!a->run_on_main([a, queued] {
                    queued->store(false);
                    (void)a->emit(kSoundChangedEvent, nullptr);
                }))
                queued->store(false);
        });
    }
    keep_accessibility_on_for_run(*delivery);
    int code = 0;
    {
        // A signal that ends the session ends this loop as a quit does, so both leave through the
        // steps below.
        SessionEndScope session_end(**app, SessionEndParts{capture_plugin.state(), capture_plugin.days()});
        // So does the session bus closing under the program (as at a log-out), said as what it is.
        if (auto watched = news::watch_session_bus_end(); !watched) log_debug("session", watched.error());
        code = (*app)->run();
    }
    // The commands stop first, then the deliveries, and only then does the clipboard leave with
    // the person's content: a paste after the hand-off would leave the dictated text behind.
    pool->stop();
    (void)keep_clipboard_after_exit(*delivery);
    give_accessibility_back();
    // The triggers and the engine go before the application they tell, as its own states did.
    triggers->reset();
    engine->reset();
    end->bind(nullptr);
    events->bind(nullptr);
    return code;
}

}  // namespace mivo::app
