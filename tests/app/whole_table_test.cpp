// The whole table of the commands the pages call, as the program puts it together: every name with
// the subsystem that declares it, how it runs and which windows the gate lets call it, and the
// arguments of each. The listings below are what the pages rely on; a change to them is a change
// of the contract with the pages, never a side effect of moving code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/context/policy/command_policy.hpp"
#include "app/context/policy/permission_catalogue.hpp"
#include "app/command_lists.hpp"
#include "app/run.hpp"
#include "capture/plugin/capture_plugin.hpp"
#include "platform/shell/command_table.hpp"

namespace mivo::app {
namespace {

// One window of each kind the program builds.
constexpr std::string_view kWindows[] = {"main", "pill", "card-1", "helper-1"};

// Names a route as the listing writes it. The switch has no default, so a compiler that warns
// about unhandled enumerators points here when a route is added; until a case is written the
// listing would show "?".
std::string_view route_name(shell::Route r) {
    switch (r) {
        case shell::Route::sync: return "sync";
        case shell::Route::task: return "task";
        case shell::Route::task_no_args: return "task_no_args";
    }
    return "?";
}

// Names an argument's kind as kArguments writes it, built like route_name. The names are part of
// the expected text below, so a changed spelling here breaks each line that holds the kind.
std::string_view kind_name(shell::ArgKind k) {
    switch (k) {
        case shell::ArgKind::app: return "app";
        case shell::ArgKind::window: return "window";
        case shell::ArgKind::text: return "text";
        case shell::ArgKind::opt_text: return "opt_text";
        case shell::ArgKind::boolean: return "boolean";
        case shell::ArgKind::number: return "number";
        case shell::ArgKind::u64: return "u64";
        case shell::ArgKind::texts: return "texts";
        case shell::ArgKind::u64s: return "u64s";
        case shell::ArgKind::record: return "record";
    }
    return "?";
}

// Asks the gate about one command for each window of kWindows, in that order, and joins the labels
// that pass: a command let through for main and pill alone gives "main pill". The fixed order
// keeps the column the same from run to run. None passing gives "no window", as for the updater's
// commands.
std::string access_of(const context::CommandPolicy& policy, std::string_view key) {
    std::string out;
    for (auto w : kWindows)
        if (context::check_call(policy, w, key)) out.append(out.empty() ? "" : " ").append(w);
    return out.empty() ? "no window" : out;
}

// Lists the arguments in the order the spec holds them, so swapping two of them fails the listing
// too. A kind without a key stands alone: app followed by a text argument action gives "app, text
// action".
std::string args_of(const shell::CommandSpec& spec) {
    std::string out;
    for (const auto& a : spec.args) {
        if (!out.empty()) out += ", ";
        out += kind_name(a.kind);
        if (!a.key.empty()) out.append(" ").append(a.key);
    }
    // An empty text would leave a line ending in a bare colon; "none" makes a command without
    // arguments readable in the listing.
    return out.empty() ? "none" : out;
}

// One line of kWholeTable before it is joined with " | "; key alone tells whether a command came
// twice.
struct Row {
    std::string key, subsystem, runs, access;
};

// Every command a page can call, with the bodies the program registers (the capture's over a
// capture plugin's states, as the program gives them).
std::vector<Row> whole_table() {
    auto catalogue = context::make_permission_catalogue();
    auto policy = context::resolve_builtin_policy(catalogue);
    EXPECT_TRUE(policy.has_value());
    shell::CommandRegistry registry(command_table());
    capture::plugin::CapturePlugin capture;
    RegistrationParts parts;
    // The capture's states are the one part given; the other parts are left as declared, since
    // bodies are registered here and not called.
    parts.capture = {capture.state(), capture.meters(), capture.days()};
    // All registrations go into one registry, so that missing() afterwards speaks of the whole
    // table and not of one subsystem.
    for (const auto& reg : command_registrations(parts)) EXPECT_TRUE(reg(registry).has_value());
    // missing() holds the commands of the table that no registration gave a body. The message is
    // built only when the expectation fails, so front() isn't called on an empty list.
    EXPECT_TRUE(registry.missing().empty()) << "a command without a body: " << registry.missing().front();
    std::vector<Row> rows;
    for (const auto& command : registry.table().commands()) {
        const shell::CommandSpec& spec = command.spec;
        // Grows from the route into the listing's third column: update_blocked stays "sync", a
        // blocking command becomes "task blocking", and bundle_replaced ends as "sync alias of
        // update_blocked".
        std::string runs(route_name(spec.route));
        // Whether a body blocks is asked of the registry and not read from the spec, which is why
        // the bodies have to be registered before this loop.
        if (registry.blocks(command.key)) runs += " blocking";
        if (!spec.alias_of.empty()) runs += " alias of " + std::string(spec.alias_of);
        // The gate is asked by the command's full key, plugin prefix included.
        rows.push_back({command.key, std::string(command.subsystem), runs, access_of(*policy, command.key)});
    }
    return rows;
}

// Each command the pages can call: name | subsystem | how it runs | the windows that may call it.
constexpr std::string_view kWholeTable = R"(
abandon_live | service_client | task blocking | main pill card-1 helper-1
autostart_status | shell | sync | main pill card-1 helper-1
bundle_replaced | shell | sync alias of update_blocked | main pill card-1 helper-1
calendar_authorize | service_client | sync | main pill card-1 helper-1
card_answer | windows_tray | task | main pill card-1 helper-1
card_height | windows_tray | task | main pill card-1 helper-1
card_subject | windows_tray | task | main pill card-1 helper-1
dictate_abandon | dictation_engine | sync | main pill card-1 helper-1
dictate_arm | dictation_engine | sync | main pill card-1 helper-1
dictate_choose | shell | sync | main pill card-1 helper-1
dictate_connect | dictation_engine | sync | main pill card-1 helper-1
dictate_conversation | dictation_engine | sync | main pill card-1 helper-1
dictate_keys_heard | dictation_engine | sync | main pill card-1 helper-1
dictate_mics | dictation_delivery | task_no_args blocking | main pill card-1 helper-1
dictate_permitted | shell | sync | main pill card-1 helper-1
dictate_settled | dictation_engine | sync | main pill card-1 helper-1
dictate_tick | dictation_engine | sync | main pill card-1 helper-1
dictate_triggers | dictation_engine | sync | main pill card-1 helper-1
dictation_audio | dictation_delivery | task blocking | main pill card-1 helper-1
dictation_before_cursor | dictation_delivery | task_no_args blocking | main pill card-1 helper-1
dictation_deliver | dictation_delivery | task blocking | main pill card-1 helper-1
dictation_forget | dictation_delivery | task blocking | main pill card-1 helper-1
dictation_history | dictation_delivery | task blocking | main pill card-1 helper-1
dictation_mark | dictation_delivery | sync | main pill card-1 helper-1
dictation_quote | shell | sync | main pill card-1 helper-1
dictation_save_audio | dictation_delivery | task | main pill card-1 helper-1
dictation_set_owner | dictation_delivery | sync | main pill card-1 helper-1
dictation_settled | dictation_delivery | sync | main pill card-1 helper-1
dictation_sound | dictation_delivery | sync | main pill card-1 helper-1
dictation_trusted | shell | sync alias of dictate_permitted | main pill card-1 helper-1
dictation_unsent | dictation_delivery | sync | main pill card-1 helper-1
dictation_window_words | dictation_delivery | task_no_args blocking | main pill card-1 helper-1
discard_import | dictation_delivery | sync | main pill card-1 helper-1
discard_local | service_client | task blocking | main pill card-1 helper-1
early_take | shell | sync | main pill card-1 helper-1
helper_close | windows_tray | task | main pill card-1 helper-1
helper_height | windows_tray | task | main pill card-1 helper-1
helper_subject | windows_tray | task | main pill card-1 helper-1
helper_tile | windows_tray | task | main pill card-1 helper-1
hide_call_card | windows_tray | task | main pill card-1 helper-1
link_authorize | service_client | sync | main pill card-1 helper-1
notice_status | windows_tray | task_no_args | main pill card-1 helper-1
offer_state | windows_tray | task | main pill card-1 helper-1
open_notice_settings | windows_tray | task_no_args | main pill card-1 helper-1
opens_scheme | dictation_delivery | sync | main pill card-1 helper-1
permissions_fix | windows_tray | task | main pill card-1 helper-1
permissions_mic_check | windows_tray | task | main pill card-1 helper-1
permissions_mic_switch | windows_tray | sync | main pill card-1 helper-1
permissions_open | windows_tray | task | main pill card-1 helper-1
permissions_read | windows_tray | task_no_args | main pill card-1 helper-1
pick_audio | windows_tray | task | main pill card-1 helper-1
pick_file | windows_tray | task | main pill card-1 helper-1
pill_fresh | windows_tray | task | main pill card-1 helper-1
pill_open | windows_tray | task | main pill card-1 helper-1
pill_record | windows_tray | task | main pill card-1 helper-1
pill_shown | windows_tray | task | main pill card-1 helper-1
pill_size | windows_tray | task | main pill card-1 helper-1
plugin:capture|all_day_ack | capture | task | main
plugin:capture|all_day_live | capture | task_no_args | main
plugin:capture|all_day_status | capture | task_no_args | main
plugin:capture|capture_status | capture | task_no_args | main
plugin:capture|choose_device | capture | task | main
plugin:capture|list_devices | capture | task_no_args | main
plugin:capture|list_sources | capture | task_no_args | main
plugin:capture|mic_levels | capture | task | main
plugin:capture|orphan_recordings | capture | task_no_args blocking | main
plugin:capture|pause_capture | capture | task_no_args | main
plugin:capture|resume_capture | capture | task_no_args | main
plugin:capture|start_all_day | capture | task | main
plugin:capture|start_capture | capture | task blocking | main
plugin:capture|stop_all_day | capture | task blocking | main
plugin:capture|stop_capture | capture | task_no_args blocking | main
plugin:opener|open_url | opener | task | main
plugin:opener|reveal_item_in_dir | opener | task | main
plugin:updater|check | updater | task_no_args blocking | no window
plugin:updater|download | updater | task blocking | no window
plugin:updater|download_and_install | updater | task blocking | no window
plugin:updater|install | updater | task blocking | no window
post_ask_notice | windows_tray | task | main pill card-1 helper-1
post_call_notice | windows_tray | task | main pill card-1 helper-1
post_still_notice | windows_tray | task | main pill card-1 helper-1
post_update_notice | windows_tray | task | main pill card-1 helper-1
push_live | service_client | task blocking | main pill card-1 helper-1
request_idle_install | shell | task | main pill card-1 helper-1
request_notices | windows_tray | task_no_args | main pill card-1 helper-1
request_quit | shell | sync | main pill card-1 helper-1
request_restart | shell | sync | main pill card-1 helper-1
request_update_install | shell | sync | main pill card-1 helper-1
save_text | windows_tray | task | main pill card-1 helper-1
schedule_meeting_offers | windows_tray | task | main pill card-1 helper-1
set_autostart | shell | sync | main pill card-1 helper-1
set_handover | shell | sync | main pill card-1 helper-1
set_update_armed | shell | sync | main pill card-1 helper-1
show_call_card | windows_tray | task | main pill card-1 helper-1
show_window | shell | sync | main pill card-1 helper-1
sign_in | service_client | sync | main pill card-1 helper-1
sign_in_join | signin_keeper | sync | main pill card-1 helper-1
sign_in_waiting | signin_keeper | sync | main pill card-1 helper-1
tray_words | windows_tray | sync | main pill card-1 helper-1
update_blocked | shell | sync | main pill card-1 helper-1
update_install_running | shell | sync | main pill card-1 helper-1
update_probe | windows_tray | task | main pill card-1 helper-1
upload_attachment | service_client | task blocking | main pill card-1 helper-1
upload_recording | service_client | task blocking | main pill card-1 helper-1
wake_clip | dictation_engine | sync | main pill card-1 helper-1
wake_set | dictation_engine | sync | main pill card-1 helper-1
wake_status | dictation_engine | sync | main pill card-1 helper-1
withdraw_call_notice | windows_tray | task | main pill card-1 helper-1
withdraw_meeting_offers | windows_tray | task | main pill card-1 helper-1
withdraw_still_notice | windows_tray | task | main pill card-1 helper-1
withdraw_update_notice | windows_tray | task | main pill card-1 helper-1
)";

// The arguments of each command of the table, in reading order: kind and key.
constexpr std::string_view kArguments = R"(
abandon_live: record req
autostart_status: none
bundle_replaced: none
calendar_authorize: text apiBase, text token, text provider, opt_text hint, opt_text purpose, opt_text want
card_answer: app, text action, text id
card_height: window, number height
card_subject: window
dictate_abandon: u64 id
dictate_arm: boolean on
dictate_choose: boolean on
dictate_connect: u64 id, record ticket, text fallback
dictate_conversation: u64 call, boolean on
dictate_keys_heard: none
dictate_mics: none
dictate_permitted: none
dictate_settled: u64 id
dictate_tick: boolean on
dictate_triggers: boolean fnOn, u64s mice, texts shortcuts
dictation_audio: text id
dictation_before_cursor: none
dictation_deliver: text text, text said, text language, u64 releasedAt, opt_text historyId
dictation_forget: text id
dictation_history: record newest
dictation_mark: text id, text kind
dictation_quote: app, boolean on
dictation_save_audio: app, text id, text name, opt_text title
dictation_set_owner: opt_text user
dictation_settled: text id, text user, record measured
dictation_sound: text audio
dictation_trusted: none
dictation_unsent: none
dictation_window_words: none
discard_import: text path
discard_local: text path
early_take: app, text event
helper_close: app, window
helper_height: window, number height
helper_subject: window
helper_tile: app, window, number x, number y, number w, number h
hide_call_card: app, text id
link_authorize: text apiBase, text token, text provider
notice_status: none
offer_state: app
open_notice_settings: none
opens_scheme: text scheme
permissions_fix: text key
permissions_mic_check: app, opt_text micUid
permissions_mic_switch: none
permissions_open: app, text key
permissions_read: none
pick_audio: app, texts extensions, texts videos, opt_text title
pick_file: app, opt_text title
pill_fresh: app
pill_open: app
pill_record: app
pill_shown: app, boolean on
pill_size: app, window, number width, number height
plugin:capture|all_day_ack: record payload
plugin:capture|all_day_live: none
plugin:capture|all_day_status: none
plugin:capture|capture_status: none
plugin:capture|choose_device: text which, opt_text uid
plugin:capture|list_devices: none
plugin:capture|list_sources: none
plugin:capture|mic_levels: texts uids
plugin:capture|orphan_recordings: none
plugin:capture|pause_capture: none
plugin:capture|resume_capture: none
plugin:capture|start_all_day: record payload
plugin:capture|start_capture: record payload
plugin:capture|stop_all_day: record payload
plugin:capture|stop_capture: none
plugin:opener|open_url: text url, opt_text with
plugin:opener|reveal_item_in_dir: text path
plugin:updater|check: none
plugin:updater|download: window, opt_text onEvent
plugin:updater|download_and_install: window, opt_text onEvent, record restartAfterInstall
plugin:updater|install: record restartAfterInstall
post_ask_notice: text id, text title, text body
post_call_notice: text id, text title, text body
post_still_notice: text title, text body
post_update_notice: text version, text title, text body
push_live: record req
request_idle_install: app, text version
request_notices: none
request_quit: app
request_restart: app
request_update_install: app
save_text: app, text name, text text, opt_text title
schedule_meeting_offers: record offers
set_autostart: boolean on
set_handover: boolean open
set_update_armed: boolean armed
show_call_card: app, text id, text title, text appName
show_window: app
sign_in: text apiBase, text deviceName, text provider
sign_in_join: none
sign_in_waiting: none
tray_words: app, record words
update_blocked: none
update_install_running: app, boolean running
update_probe: text url
upload_attachment: record req
upload_recording: record req
wake_clip: u64 id
wake_set: boolean on, boolean practice
wake_status: none
withdraw_call_notice: text id
withdraw_meeting_offers: texts eventIds
withdraw_still_notice: none
withdraw_update_notice: text version
)";

// Joins the lines into the form of the raw strings above. Those start with a line break right
// after the opening bracket and end with one, hence the leading "\n" and the one after each line.
// Sorting makes the order of registration irrelevant.
std::string listing(std::vector<std::string> lines) {
    // Byte order, which the expected texts must follow too: sign_in stands before sign_in_join
    // because the space or colon after the key sorts below the underscore.
    std::sort(lines.begin(), lines.end());
    std::string out = "\n";
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Compares the whole listing as one text, so a command added, dropped or given another route or
// other windows fails here until its line in kWholeTable is changed as well.
TEST(WholeTable, EveryCommandKeepsItsSubsystemItsRunAndWhoMayCallIt) {
    std::vector<std::string> lines;
    std::set<std::string> keys;
    for (const auto& r : whole_table()) {
        // insert() tells whether the key was new. A double would also upset the listing, but here
        // it is named.
        EXPECT_TRUE(keys.insert(r.key).second) << "twice: " << r.key;
        lines.push_back(r.key + " | " + r.subsystem + " | " + r.runs + " | " + r.access);
    }
    EXPECT_EQ(listing(lines), kWholeTable);
}

// The arguments stand in the specs, so this test reads the table directly and needs no registry
// and no bodies.
TEST(WholeTable, EveryCommandKeepsItsArguments) {
    std::vector<std::string> lines;
    const auto table = command_table();
    for (const auto& command : table->commands()) lines.push_back(command.key + ": " + args_of(command.spec));
    EXPECT_EQ(listing(lines), kArguments);
}

// The command names the pages call: the list of them in the pages' sources (ui/src/commands.ts).
// The pages call a command only by a name of that list (their invoke takes nothing else, and the
// pages' build checks it), so a name they compute is in it as a written one is.
std::vector<std::string> page_command_names() {
    // MIVO_SOURCE_DIR is set by the build, so the test finds the file from whatever folder it runs
    // in. If the file can't be opened, source stays empty and the two expectations below fail.
    std::ifstream in(std::filesystem::path(MIVO_SOURCE_DIR) / "ui" / "src" / "commands.ts");
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    const auto begin = source.find("PAGE_COMMANDS = [");
    // Searched from begin, so an earlier "] as const" in the file isn't taken for the end. If
    // begin is npos, this search finds nothing either.
    const auto end = source.find("] as const", begin);
    EXPECT_NE(begin, std::string::npos) << "ui/src/commands.ts holds no PAGE_COMMANDS";
    EXPECT_NE(end, std::string::npos) << "the list of ui/src/commands.ts has no end";
    // EXPECT doesn't stop the function, and substr from npos would throw, so the function leaves
    // here with an empty list.
    if (begin == std::string::npos || end == std::string::npos) return {};
    // One name a line, as `"name",`; the list's comments are left out.
    std::vector<std::string> names;
    // The whole line has to match: `"card_height",` gives card_height, with blanks allowed on
    // either side of it. A line with two names, a name without its comma or a comment behind it
    // doesn't match and is passed over.
    const std::regex entry(R"re(\s*"([^"]+)",\s*)re");
    // The cut starts at the mark itself; that first line isn't a quoted name, so it drops out like
    // the comments.
    std::istringstream list(source.substr(begin, end - begin));
    std::smatch m;
    // m points into line, so the name is copied into names before the next getline overwrites it.
    for (std::string line; std::getline(list, line);)
        if (std::regex_match(line, m, entry)) names.push_back(m[1]);
    return names;
}

// The check goes one way: a command in the table that the pages don't list passes, a listed name
// without a command fails.
TEST(WholeTable, EveryCommandThePagesCallIsInTheTable) {
    const auto names = page_command_names();
    // A set drops repeats, so a smaller size than the vector's means a name was written twice. An
    // empty list would pass this and the lookup at the end; the fixed names asked for in between
    // catch that case.
    const std::set<std::string> known(names.begin(), names.end());
    EXPECT_EQ(known.size(), names.size()) << "a name is twice in the pages' list";
    // The list holds calls of every shape the pages write: plain, a facility's, and the names the
    // pages compute (the queue's discard, the recording's pause and resume).
    for (const char* seen : {"card_height", "plugin:capture|start_capture", "plugin:updater|install", "dictation_history",
                             "discard_import", "discard_local", "plugin:capture|pause_capture", "plugin:capture|resume_capture"})
        EXPECT_TRUE(known.contains(seen)) << "the pages' list misses " << seen;
    const auto table = command_table();
    // find() gives a null pointer for a key the table lacks. EXPECT goes on after a failure, so
    // one run reports each missing name.
    for (const auto& name : names) EXPECT_NE(table->find(name), nullptr) << "the pages call " << name << ", which is not in the table";
}

}  // namespace
}  // namespace mivo::app
