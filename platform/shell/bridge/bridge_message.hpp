// The bridge's messages, one JSON object per WebSocket text frame.
//   page -> native: {"id":N,"cmd":"<name>","args":{...}}, {"emit":"<event>","payload":<json>,"to":"<label>"|null},
//                   {"listen":"<event>"}, {"unlisten":"<event>"}; the first message is {"token":"<hex>"}.
//   native -> page: {"id":N,"ok":<json>}, {"id":N,"bytes":"<base64>"}, {"id":N,"err":"<text>"},
//                   {"event":"<name>","payload":<json>}.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/shell/command.hpp"

namespace mivo::shell::bridge {

struct Call {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args;  // an object when the page sent one; {} when it sent none
};
struct Emit {
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> to;
};
struct Listen {
    std::string event;
    bool on = true;  // false: unlisten
};
using Message = std::variant<Call, Emit, Listen>;

// A message that was refused; id is set when the refused message was a call whose id could be read,
// so the page can be answered.
struct Refusal {
    std::optional<std::uint64_t> id;
    std::string reason;
};

// Deepest nesting of arrays and objects a message may have.
inline constexpr int kMaxDepth = 128;

// Reads one page message. Never throws.
std::variant<Message, Refusal> parse(std::string_view text);

// Reads the first message, {"token":"<hex>"}; answers the token text, or nothing.
std::optional<std::string> parse_token(std::string_view text);

// Encodes an answer or an event. Text that is not valid UTF-8 is replaced, never refused.
std::string encode_answer(std::uint64_t id, const Answer& answer);
// The same, taking the answer's JSON text over: the message is made around it in its own room (a
// long answer is not copied, and takes no second block of that size).
std::string encode_answer(std::uint64_t id, Answer&& answer);
// The payload is JSON text, put in as it is.
std::string encode_event(std::string_view event, std::string_view payload_json);

std::string base64(std::span<const std::uint8_t> bytes);

// Whether the JSON text nests arrays and objects deeper than max_depth (strings are skipped).
bool nests_deeper_than(std::string_view text, int max_depth);

}  // namespace mivo::shell::bridge
