#include "platform/shell/command_table.hpp"

#include <unordered_map>

#include "core/records/delivery_measure.hpp"
#include "core/records/ticket.hpp"
#include "core/records/tray_words.hpp"
#include "core/records/upload_requests.hpp"
#include "core/runtime/fault.hpp"

namespace mivo::shell {
namespace {

template <class T>
Result<std::any> read_record(std::string_view command, std::string_view key, const json::CallArgs& args) {
    auto v = json::read_command_arg<T>(command, key, args);
    if (!v) return fail(v.error());
    return std::any(std::move(*v));
}

using K = ArgKind;
using R = Route;
using S = Subsystem;

ArgSpec app() { return {"", K::app}; }
ArgSpec window() { return {"", K::window}; }
ArgSpec text(std::string_view k) { return {k, K::text}; }
ArgSpec opt_text(std::string_view k) { return {k, K::opt_text}; }
ArgSpec boolean(std::string_view k) { return {k, K::boolean}; }
ArgSpec number(std::string_view k) { return {k, K::number}; }
ArgSpec u64(std::string_view k) { return {k, K::u64}; }
ArgSpec texts(std::string_view k) { return {k, K::texts}; }
ArgSpec u64s(std::string_view k) { return {k, K::u64s}; }
template <class T>
ArgSpec record(std::string_view k) {
    return {k, K::record, &read_record<T>};
}
// Missing or null: none; else a non-negative integer.
Result<std::any> read_optional_u64(std::string_view command, std::string_view key, const json::CallArgs& args) {
    auto v = json::read_command_arg_optional<std::uint64_t>(command, key, args);
    if (!v) return fail(v.error());
    return std::any(std::move(*v));
}
ArgSpec opt_u64(std::string_view k) { return {k, K::record, &read_optional_u64}; }

std::vector<CommandSpec> make_table() {
    return {
        // Application shell and quitting.
        {"early_take", {app(), text("event")}, R::dispatcher, S::shell, {}},
        {"show_window", {app()}, R::sync, S::shell, {}},
        {"request_quit", {app()}, R::sync, S::shell, {}},
        {"request_restart", {app()}, R::sync, S::shell, {}},
        {"request_update_install", {app()}, R::sync, S::shell, {}},
        {"request_idle_install", {app(), text("version")}, R::task, S::shell, {}},
        {"update_install_running", {app(), boolean("running")}, R::sync, S::shell, {}},
        {"set_update_armed", {boolean("armed")}, R::sync, S::shell, {}},
        {"update_blocked", {}, R::dispatcher, S::shell, {}},
        {"bundle_replaced", {}, R::dispatcher, S::shell, "update_blocked"},
        {"set_autostart", {boolean("on")}, R::sync, S::shell, {}},
        {"autostart_status", {}, R::sync, S::shell, {}},
        {"dictate_permitted", {}, R::sync, S::shell, {}},
        {"dictation_trusted", {}, R::sync, S::shell, "dictate_permitted"},
        // Dictation engine.
        {"dictate_arm", {app(), boolean("on")}, R::sync, S::dictation_engine, {}},
        {"dictate_triggers", {app(), boolean("fnOn"), u64s("mice"), texts("shortcuts")}, R::sync, S::dictation_engine, {}},
        {"dictate_choose", {app(), boolean("on")}, R::sync, S::shell, {}},
        {"dictate_tick", {app(), boolean("on")}, R::sync, S::dictation_engine, {}},
        {"dictate_keys_heard", {}, R::sync, S::dictation_engine, {}},
        {"dictate_connect", {app(), u64("id"), record<records::Ticket>("ticket"), text("fallback")}, R::sync,
         S::dictation_engine, {}},
        {"dictate_abandon", {app(), u64("id")}, R::sync, S::dictation_engine, {}},
        {"dictate_settled", {app(), u64("id")}, R::sync, S::dictation_engine, {}},
        {"dictate_conversation", {app(), u64("call"), boolean("on")}, R::sync, S::dictation_engine, {}},
        {"wake_set", {app(), boolean("on"), boolean("practice")}, R::dispatcher, S::dictation_engine, {}},
        {"wake_status", {app()}, R::sync, S::dictation_engine, {}},
        {"wake_clip", {u64("id")}, R::sync, S::dictation_engine, {}},
        // Dictation delivery and history.
        {"dictation_deliver",
         {app(), text("text"), text("said"), text("language"), u64("releasedAt"), opt_text("historyId")},
         R::task, S::dictation_delivery, {}},
        {"dictation_window_words", {}, R::task_no_args, S::dictation_delivery, {}},
        {"dictation_before_cursor", {}, R::task_no_args, S::dictation_delivery, {}},
        {"dictate_mics", {}, R::task_no_args, S::dictation_delivery, {}},
        {"dictation_history", {app(), opt_u64("newest")}, R::task, S::dictation_delivery, {}},
        {"dictation_forget", {app(), text("id")}, R::task, S::dictation_delivery, {}},
        {"dictation_audio", {app(), text("id")}, R::task, S::dictation_delivery, {}},
        {"dictation_save_audio", {app(), text("id"), text("name"), opt_text("title")}, R::task, S::dictation_delivery, {}},
        {"dictation_sound", {app(), text("audio")}, R::sync, S::dictation_delivery, {}},
        {"dictation_unsent", {app()}, R::sync, S::dictation_delivery, {}},
        {"dictation_mark", {app(), text("id"), text("kind")}, R::sync, S::dictation_delivery, {}},
        {"dictation_settled", {app(), text("id"), text("user"), record<records::Measured>("measured")}, R::sync,
         S::dictation_delivery, {}},
        {"dictation_set_owner", {opt_text("user")}, R::dispatcher, S::dictation_delivery, {}},
        {"dictation_quote", {app(), boolean("on")}, R::sync, S::shell, {}},
        {"discard_import", {app(), text("path")}, R::sync, S::dictation_delivery, {}},
        {"opens_scheme", {text("scheme")}, R::sync, S::dictation_delivery, {}},
        // Service client.
        {"sign_in", {app(), text("apiBase"), text("deviceName"), text("provider")}, R::dispatcher, S::service_client, {}},
        {"link_authorize", {app(), text("apiBase"), text("token"), text("provider")}, R::dispatcher, S::service_client, {}},
        {"calendar_authorize",
         {app(), text("apiBase"), text("token"), text("provider"), opt_text("hint"), opt_text("purpose"),
          opt_text("want")},
         R::dispatcher, S::service_client, {}},
        {"upload_recording", {app(), record<records::UploadRequest>("req")}, R::task, S::service_client, {}},
        {"upload_attachment", {record<records::AttachRequest>("req")}, R::task, S::service_client, {}},
        {"push_live", {record<records::LiveRequest>("req")}, R::task, S::service_client, {}},
        {"abandon_live", {record<records::LiveRequest>("req")}, R::task, S::service_client, {}},
        {"discard_local", {text("path")}, R::task, S::service_client, {}},
        // Windows, tray, notices and permissions.
        {"tray_words", {app(), record<records::TrayWords>("words")}, R::sync, S::windows_tray, {}},
        {"set_handover", {boolean("open")}, R::sync, S::shell, {}},
        {"offer_state", {app()}, R::task, S::windows_tray, {}},
        {"pill_open", {app()}, R::task, S::windows_tray, {}},
        {"pill_record", {app()}, R::task, S::windows_tray, {}},
        {"pill_size", {app(), window(), number("width"), number("height")}, R::task, S::windows_tray, {}},
        {"pill_fresh", {app()}, R::task, S::windows_tray, {}},
        {"pill_shown", {app(), boolean("on")}, R::task, S::windows_tray, {}},
        {"show_call_card", {app(), text("id"), text("title"), text("appName")}, R::task, S::windows_tray, {}},
        {"hide_call_card", {app(), text("id")}, R::task, S::windows_tray, {}},
        {"card_answer", {app(), text("action"), text("id")}, R::task, S::windows_tray, {}},
        {"card_height", {window(), number("height")}, R::task, S::windows_tray, {}},
        {"card_subject", {window()}, R::task, S::windows_tray, {}},
        {"helper_close", {app(), window()}, R::task, S::windows_tray, {}},
        {"helper_tile", {app(), window(), number("x"), number("y"), number("w"), number("h")}, R::task,
         S::windows_tray, {}},
        {"helper_height", {window(), number("height")}, R::task, S::windows_tray, {}},
        {"helper_subject", {window()}, R::task, S::windows_tray, {}},
        {"permissions_read", {}, R::task_no_args, S::windows_tray, {}},
        {"permissions_mic_check", {app(), opt_text("micUid")}, R::task, S::windows_tray, {}},
        {"permissions_mic_switch", {}, R::sync, S::windows_tray, {}},
        {"permissions_open", {app(), text("key")}, R::task, S::windows_tray, {}},
        {"permissions_fix", {text("key")}, R::task, S::windows_tray, {}},
        // The panels' commands take their panel's title in the page's language ("title"; none: English).
        {"pick_file", {app(), opt_text("title")}, R::task, S::windows_tray, {}},
        {"pick_audio", {app(), texts("extensions"), texts("videos"), opt_text("title")}, R::task, S::windows_tray, {}},
        {"save_text", {app(), text("name"), text("text"), opt_text("title")}, R::task, S::windows_tray, {}},
        {"update_probe", {text("url")}, R::task, S::windows_tray, {}},
        {"post_call_notice", {text("id"), text("title"), text("body")}, R::task, S::windows_tray, {}},
        {"withdraw_call_notice", {text("id")}, R::task, S::windows_tray, {}},
        {"post_update_notice", {text("version"), text("title"), text("body")}, R::task, S::windows_tray, {}},
        {"withdraw_update_notice", {text("version")}, R::task, S::windows_tray, {}},
        {"post_ask_notice", {text("id"), text("title"), text("body")}, R::task, S::windows_tray, {}},
        {"post_still_notice", {text("title"), text("body")}, R::task, S::windows_tray, {}},
        {"withdraw_still_notice", {}, R::task, S::windows_tray, {}},
        {"schedule_meeting_offers", {record<std::vector<records::Scheduled>>("offers")}, R::task, S::windows_tray,
         {}},
        {"withdraw_meeting_offers", {texts("eventIds")}, R::task, S::windows_tray, {}},
        {"notice_status", {}, R::task_no_args, S::windows_tray, {}},
        {"request_notices", {}, R::task_no_args, S::windows_tray, {}},
        {"open_notice_settings", {}, R::task_no_args, S::windows_tray, {}},
    };
}

Result<std::any> read_one(const CommandSpec& spec, const ArgSpec& a, const json::CallArgs& args) {
    auto wrap = [](auto r) -> Result<std::any> {
        if (!r) return fail(r.error());
        return std::any(std::move(*r));
    };
    switch (a.kind) {
        case K::app:
        case K::window:
            return std::any();
        case K::text:
            return wrap(json::read_command_arg<std::string>(spec.name, a.key, args));
        case K::opt_text:
            return wrap(json::read_command_arg_optional<std::string>(spec.name, a.key, args));
        case K::boolean:
            return wrap(json::read_command_arg<bool>(spec.name, a.key, args));
        case K::number:
            return wrap(json::read_command_arg<double>(spec.name, a.key, args));
        case K::u64:
            return wrap(json::read_command_arg<std::uint64_t>(spec.name, a.key, args));
        case K::texts:
            return wrap(json::read_command_arg<std::vector<std::string>>(spec.name, a.key, args));
        case K::u64s:
            return wrap(json::read_command_arg<std::vector<std::uint64_t>>(spec.name, a.key, args));
        case K::record:
            return a.reader(spec.name, a.key, args);
    }
    return std::any();
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

Result<Args> read_args(const CommandSpec& spec, const std::string& window, const json::CallArgs& call_args) {
    Args out;
    out.command = std::string(spec.name);
    out.window = window;
    out.keys.reserve(spec.args.size());
    out.values.reserve(spec.args.size());
    for (const auto& a : spec.args) {
        auto v = read_one(spec, a, call_args);
        if (!v) return fail(v.error());
        out.keys.push_back(a.key);
        out.values.push_back(std::move(*v));
    }
    return out;
}

const std::any& Args::slot_of(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (!key.empty() && keys[i] == key) return values[i];
    program_fault("the command " + command + " has no argument " + std::string(key) + " in its table entry");
}

void Args::wrong_kind(std::string_view key) const {
    program_fault("the command " + command + " reads its argument " + std::string(key) +
                  " as another type than its table entry's kind");
}

json::CallArgs call_args_of(const shell::CommandCall& call) {
    if (const auto* bytes = call.raw_args()) return json::CallArgs(*bytes);
    if (const auto* j = call.json_args()) return json::CallArgs(*j);
    return json::CallArgs();
}

Status CommandRegistry::add(std::string_view name, CommandBody body, Blocks blocks) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return fail("no command " + std::string(name) + " in the table");
    if (!spec->alias_of.empty()) return fail("register " + std::string(spec->alias_of) + " instead of its alias");
    if (bodies_.contains(name)) return fail("the command " + std::string(name) + " has a body already");
    const bool long_wait = blocks == Blocks::yes;
    if (long_wait && (spec->route == Route::sync || spec->route == Route::dispatcher))
        return fail("the command " + std::string(name) + " is answered on the calling thread and cannot block");
    bodies_.emplace(std::string(name), body);
    blocking_.emplace(std::string(name), long_wait);
    for (const auto& other : command_table())
        if (other.alias_of == name) {
            bodies_.emplace(std::string(other.name), body);
            blocking_.emplace(std::string(other.name), long_wait);
        }
    return {};
}

bool CommandRegistry::blocks(std::string_view name) const {
    auto it = blocking_.find(name);
    return it != blocking_.end() && it->second;
}

const CommandBody* CommandRegistry::body(std::string_view name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandRegistry::missing() const {
    std::vector<std::string_view> out;
    for (const auto& spec : command_table())
        if (!bodies_.contains(spec.name)) out.push_back(spec.name);
    return out;
}

}  // namespace mivo::shell
