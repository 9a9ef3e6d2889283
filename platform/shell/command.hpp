// A command call from a page and its one-time answer.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mivo::shell {

using Bytes = std::vector<std::uint8_t>;

// What a command answers: a JSON value, JSON text written by a record's own writer (sent to the page
// exactly as written, so the record's key order stays), raw bytes (the page receives a byte buffer) or
// a failure text.
struct Answer {
    enum class Kind { json, json_text, bytes, failure };
    Kind kind = Kind::json;
    nlohmann::json value;   // json (json_text is not read: a long answer would cost its size many times over)
    std::string text;       // json_text
    Bytes bytes;            // bytes
    std::string failure;    // failure: one plain-English sentence

    static Answer ok(nlohmann::json v);
    // `json_text` must be one well-formed JSON value.
    static Answer ok_text(std::string json_text);
    static Answer raw(Bytes b);
    static Answer fail(std::string text);
};

// The one-time answer slot of a call. Copies share the slot; only the first answer counts, later ones
// are dropped. When the last copy goes away unanswered, the page gets the failure
// "command <name> was dropped without an answer", so no page waits forever.
// Safe to use from any thread.
class Responder {
public:
    using Sink = std::function<void(Answer)>;
    Responder() = default;  // answers nowhere
    Responder(std::string command, Sink sink);

    void ok(nlohmann::json value) const;
    void ok_text(std::string json_text) const;
    void bytes(Bytes value) const;
    void fail(std::string text) const;
    // Answers once; answers whether this was the answer that counted.
    bool answer(Answer a) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One command call as the shell hands it to the command handler.
struct CommandCall {
    std::string window;     // label of the calling window
    std::string command;    // "start_capture", or "plugin:<facility>|<command>"
    std::variant<nlohmann::json, Bytes> args = nlohmann::json::object();
    std::uint64_t id = 0;   // the page's id of this call
    // What the command gate resolved for the call (for example URL scopes); null when nothing.
    nlohmann::json scopes;
    Responder responder;

    // The JSON arguments, or nullptr when the page sent raw bytes.
    const nlohmann::json* json_args() const { return std::get_if<nlohmann::json>(&args); }
    const Bytes* raw_args() const { return std::get_if<Bytes>(&args); }
};

// "plugin:<facility>|<command>" split in two; empty facility when the name has another form.
struct FacilityCommand {
    std::string facility;
    std::string command;
};
FacilityCommand split_facility_command(const std::string& name);

// What a page is told when a command's body throws: a plain sentence that names the command ("The
// command start_capture failed inside Mivo; the details are in Mivo's log.", the facility's command
// for a "plugin:" name). The exception's text, `what` (empty when the exception is not a
// std::exception), goes to standard error with the command's name, never to a page.
std::string command_threw(const std::string& command, std::string_view what);

}  // namespace mivo::shell
