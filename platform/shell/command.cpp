/*
 * Builds the answers to page commands and delivers each through a slot that takes one answer. The
 * Responder's named methods wrap their value in an Answer and go through answer, which marks the
 * shared state done under its lock and then calls the sink. The state's destructor uses the same
 * sink for a slot left unanswered. The last two functions take command names apart and word the
 * failure for a body that threw.
 */
#include "platform/shell/command.hpp"

#include <mutex>

#include "core/runtime/log.hpp"

namespace mivo::shell {

Answer Answer::ok(nlohmann::json v) {
    Answer a;
    a.kind = Kind::json;
    a.value = std::move(v);
    return a;
}

Answer Answer::ok_text(std::string json_text) {
    Answer a;
    a.kind = Kind::json_text;
    a.text = std::move(json_text);
    return a;
}

Answer Answer::raw(Bytes b) {
    Answer a;
    a.kind = Kind::bytes;
    a.bytes = std::move(b);
    return a;
}

Answer Answer::fail(std::string text) {
    Answer a;
    a.kind = Kind::failure;
    a.failure = std::move(text);
    return a;
}

struct Responder::State {
    std::string command;
    Sink sink;
    std::mutex lock;
    bool done = false;

    ~State() {
        // No lock is needed, as no Responder holds the state any more. An exception leaving a
        // destructor would end the program, so the sink's are swallowed.
        if (!done && sink) {
            try {
                sink(Answer::fail("command " + command + " was dropped without an answer"));
            } catch (...) {
            }
        }
    }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

bool Responder::answer(Answer a) const {
    if (!state_) return false;
    Sink sink;
    {
        std::lock_guard lk(state_->lock);
        if (state_->done) return false;
        state_->done = true;
        // The sink is copied here and called after the lock is released, so a sink that calls
        // answered or answer on the same slot does not deadlock.
        sink = state_->sink;
    }
    if (sink) {
        try {
            sink(std::move(a));
        } catch (...) {
        }
    }
    // True even when the sink threw or is empty: the slot is used up either way.
    return true;
}

void Responder::ok(nlohmann::json value) const { answer(Answer::ok(std::move(value))); }
void Responder::ok_text(std::string json_text) const { answer(Answer::ok_text(std::move(json_text))); }
void Responder::bytes(Bytes value) const { answer(Answer::raw(std::move(value))); }
void Responder::fail(std::string text) const { answer(Answer::fail(std::move(text))); }

bool Responder::answered() const {
    if (!state_) return false;
    std::lock_guard lk(state_->lock);
    return state_->done;
}

FacilityCommand split_facility_command(const std::string& name) {
    static constexpr std::string_view prefix = "plugin:";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return {};
    // The first bar after the prefix splits the name: "plugin:a|b|c" gives "a" and "b|c", while
    // "plugin:|b" and "plugin:a|" give two empty strings.
    auto bar = name.find('|', prefix.size());
    if (bar == std::string::npos || bar == prefix.size() || bar + 1 == name.size()) return {};
    return {name.substr(prefix.size(), bar - prefix.size()), name.substr(bar + 1)};
}

std::string command_threw(const std::string& command, std::string_view what) {
    log_error("shell", "the command " + command + " failed: " + (what.empty() ? std::string("an exception that is not a std::exception") : std::string(what)));
    const FacilityCommand fc = split_facility_command(command);
    return "The command " + (fc.facility.empty() ? command : fc.command) + " failed inside Mivo; the details are in Mivo's log.";
}

}  // namespace mivo::shell
