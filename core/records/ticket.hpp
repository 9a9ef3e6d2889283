// The connection ticket of one dictation: which speech-to-text engine, the key for this one
// connection, an optional model and endpoint, and the key terms. The pages fetch it from the service
// and hand it to `dictate_connect` as the argument "ticket". It lives in memory for that one
// connection only; the key is never written anywhere (the record has no writer at all).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"
#include "core/records/secret_text.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct Ticket {
    std::string engine;                // used unchanged; compared exactly with "soniox" / "elevenlabs"
    SecretText key;                    // the engine credential for this one connection
    std::optional<std::string> model;  // absent: the engine's built-in model
    std::optional<std::string> url;    // absent: the engine's built-in endpoint
    std::vector<std::string> terms;
};

// Object form: only `engine` and `key` are required. Array form: two to five elements, the fields
// after the end taking their missing-key values.
inline const auto& record_info(const Ticket*) {
    using namespace mivo::json;
    static const auto info =
        record<Ticket>("Ticket", field("engine", &Ticket::engine), field("key", &Ticket::key),
                       field("model", &Ticket::model).or_default(std::nullopt),
                       field("url", &Ticket::url).or_default(std::nullopt),
                       field("terms", &Ticket::terms).or_default({}));
    return info;
}

Result<Ticket> read_ticket(const json::Value& v);
// The argument "ticket" of `dictate_connect` (required).
Result<Ticket> read_command_arg_ticket(const json::CallArgs& args);

// The engines this program speaks. The comparison is exact and case-sensitive: "Soniox" is none.
enum class SpeechEngine { Soniox, ElevenLabs };
std::optional<SpeechEngine> speech_engine(std::string_view engine);

// The model a ticket asks for: its own, else the engine's built-in one ("stt-rt-v6" for Soniox,
// "scribe_v2_realtime" for ElevenLabs).
std::string ticket_model(const Ticket& ticket, SpeechEngine engine);

}  // namespace mivo::records
