/*
 * Reads a dictation ticket, either as a bare value or as a command argument, then settles its
 * engine and model.
 */
#include "core/records/ticket.hpp"

namespace mivo::records {

Result<Ticket> read_ticket(const json::Value& v) { return json::read_value<Ticket>(v); }

Result<Ticket> read_command_arg_ticket(const json::CallArgs& args) {
    return json::read_command_arg<Ticket>("dictate_connect", "ticket", args);
}

std::optional<SpeechEngine> speech_engine(std::string_view engine) {
    if (engine == "soniox") return SpeechEngine::Soniox;
    if (engine == "elevenlabs") return SpeechEngine::ElevenLabs;
    return std::nullopt;
}

std::string ticket_model(const Ticket& ticket, SpeechEngine engine) {
    // A model that is present wins even when its text is empty.
    if (ticket.model) return *ticket.model;
    // Every engine but Soniox lands on the second name, so a new enumerator needs its own case.
    return engine == SpeechEngine::Soniox ? "stt-rt-v6" : "scribe_v2_realtime";
}

}  // namespace mivo::records
