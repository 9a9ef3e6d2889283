/*
 * Adapts the engine's model and session to the SpeechModel and SpeechSession interfaces. Model
 * bytes become one shared, read-only model, which hands out sessions that run the sample windows;
 * failures travel back as Result values.
 */
#include "capture/scan/speech_model.hpp"

#include <vector>

namespace mivo::capture {
namespace {

class EngineSession final : public SpeechSession {
public:
    explicit EngineSession(engine::Session s) : s_(std::move(s)) {}
    Result<std::span<const engine::Output>> run(std::span<const float> window) override { return s_.run(window); }

private:
    engine::Session s_;
};

class EngineModel final : public SpeechModel {
public:
    explicit EngineModel(std::shared_ptr<const engine::Model> m) : m_(std::move(m)) {}
    Result<std::unique_ptr<SpeechSession>> new_session() const override {
        auto s = m_->new_session();
        if (!s) return fail(s.error());
        // Converted to the interface pointer by name, since the Result holds a SpeechSession and
        // not the concrete type.
        return std::unique_ptr<SpeechSession>(std::make_unique<EngineSession>(std::move(*s)));
    }

private:
    // Shared ownership: the engine's model lives at least as long as this adapter.
    std::shared_ptr<const engine::Model> m_;
};

}  // namespace

SpeechModelOutcome load_speech_model_from(std::span<const std::uint8_t> bytes) {
    auto m = engine::Model::load(bytes, {static_cast<std::int64_t>(kScanWindow)});
    if (!m) return fail("the speech model would not load: " + m.error());
    return std::shared_ptr<const SpeechModel>(std::make_shared<EngineModel>(std::move(*m)));
}

SpeechModelOutcome load_speech_model() { return load_speech_model_from(embedded_speech_model()); }

// A load that fails without throwing is kept like a success: later calls in this process get the
// same error and do not load again.
const SpeechModelOutcome& speech_model() {
    // Thread-safe once-only initialisation; a load that throws leaves it empty for the next caller.
    static const SpeechModelOutcome outcome = load_speech_model();
    return outcome;
}

}  // namespace mivo::capture
