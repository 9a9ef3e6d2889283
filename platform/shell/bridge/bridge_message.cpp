/*
 * Turns the text frames of a page into typed messages, and answers and events back into frame
 * text. Incoming text must pass a nesting check and a parse with exceptions off before its keys
 * are looked at; what does not fit comes back as a Refusal in place of a Message. Outgoing frames
 * are strings built around their JSON, and JSON text that is already serialized goes in without
 * being parsed again. The functions share no state and need no order of calls.
 */
#include "platform/shell/bridge/bridge_message.hpp"

#include <utility>

#include "core/json/writer.hpp"

#include <openssl/evp.h>

namespace mivo::shell::bridge {
namespace {

std::optional<nlohmann::json> read_object(std::string_view text) {
    // Depth is measured on the raw text, so a message nested too deeply is turned away before a
    // value of that depth is built.
    if (nests_deeper_than(text, kMaxDepth)) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The program's own JSON form (shortest floats with ".0", no "+" in exponents, NaN as null).
std::string dump(const nlohmann::json& j) {
    return json::write_value(j);
}

}  // namespace

// Counts brackets without matching them; malformed text is left to the parser. With max_depth 2,
// [[1]] passes, while [[[ answers true at the third bracket, closed or not.
bool nests_deeper_than(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // An escaped character cannot end the string: in "a\"[" the second quote is skipped,
            // so the bracket after it is still text and is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::variant<Message, Refusal> parse(std::string_view text) {
    auto j = read_object(text);
    if (!j) return Refusal{std::nullopt, "not a JSON object"};
    auto& o = *j;

    // Either key makes the message a call, even when it also carries "emit" or "listen"; the order
    // of these tests decides.
    if (o.contains("cmd") || o.contains("id")) {
        auto id = o.find("id");
        // The parser stores 7 as unsigned, -1 as signed and 7.0 as a float, so only the first is
        // usable. Without an id the refusal cannot be answered to the page.
        if (id == o.end() || !id->is_number_unsigned()) return Refusal{std::nullopt, "a call without a usable id"};
        std::uint64_t n = id->get<std::uint64_t>();
        auto cmd = o.find("cmd");
        if (cmd == o.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
            return Refusal{n, "the call names no command"};
        Call call{n, cmd->get<std::string>(), nlohmann::json::object()};
        // Arguments that are not an object reach the command as they are: its reading of each
        // argument decides (a required one is missing, an optional one absent).
        auto args = o.find("args");
        if (args != o.end() && !args->is_null()) call.args = std::move(*args);
        return Message{std::move(call)};
    }
    if (auto e = o.find("emit"); e != o.end()) {
        if (!e->is_string()) return Refusal{std::nullopt, "an event without a name"};
        Emit emit{e->get<std::string>(), nullptr, std::nullopt};
        if (auto p = o.find("payload"); p != o.end()) emit.payload = std::move(*p);
        // A missing target and a null one both leave emit.to empty, which means every window.
        if (auto t = o.find("to"); t != o.end() && !t->is_null()) {
            if (!t->is_string()) return Refusal{std::nullopt, "an event whose target is not a window label"};
            emit.to = t->get<std::string>();
        }
        return Message{std::move(emit)};
    }
    for (auto [key, on] : {std::pair{"listen", true}, std::pair{"unlisten", false}}) {
        if (auto l = o.find(key); l != o.end()) {
            if (!l->is_string()) return Refusal{std::nullopt, "a listen without an event name"};
            return Message{Listen{l->get<std::string>(), on}};
        }
    }
    return Refusal{std::nullopt, "an unknown kind of message"};
}

std::optional<std::string> parse_token(std::string_view text) {
    auto j = read_object(text);
    if (!j) return std::nullopt;
    auto t = j->find("token");
    if (t == j->end() || !t->is_string()) return std::nullopt;
    return t->get<std::string>();
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes. Four bytes give room for 9; the call returns 8, and the resize cuts
    // the NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

std::string encode_answer(std::uint64_t id, const Answer& answer) {
    std::string out = "{\"id\":" + std::to_string(id);
    switch (answer.kind) {
        case Answer::Kind::json:
            out += ",\"ok\":" + dump(answer.value);
            break;
        case Answer::Kind::json_text:
            // The 8 covers the six characters of the "ok" key with its comma and colon, and the
            // closing brace.
            out.reserve(out.size() + answer.text.size() + 8);
            out += ",\"ok\":";
            out += answer.text;
            break;
        case Answer::Kind::bytes:
            out += ",\"bytes\":\"" + base64(answer.bytes) + "\"";
            break;
        case Answer::Kind::failure:
            out += ",\"err\":" + dump(nlohmann::json(answer.failure));
            break;
    }
    out += "}";
    return out;
}

std::string encode_answer(std::uint64_t id, Answer&& answer) {
    if (answer.kind != Answer::Kind::json_text) return encode_answer(id, std::as_const(answer));
    std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    std::string out = std::move(answer.text);
    out.insert(0, head);
    out.push_back('}');
    return out;
}

std::string encode_event(std::string_view event, std::string_view payload_json) {
    std::string out = "{\"event\":";
    // The name is quoted and escaped here, while the payload must already be one complete JSON
    // value.
    json::append_string(out, event);
    out += ",\"payload\":";
    out += payload_json;
    out += "}";
    return out;
}

}  // namespace mivo::shell::bridge
