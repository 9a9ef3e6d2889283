// What the quit path reads of the dictation engine for an idle install: the presses the engine is
// handling at this moment, whether a dictation is current (under the lock of its current-dictation
// slot) and the wall time of the last dictation. The program reads its engine (EngineActivity);
// IdleDictation stands for a program without one.
#pragma once
#include <cstdint>

namespace mivo::shell {
class App;
}

namespace mivo::app {

class DictationActivity {
public:
    virtual ~DictationActivity() = default;
    // Talk-trigger presses being handled now (sequentially consistent: the engine counts a press
    // before it reads whether an idle install is pending).
    virtual std::uint64_t presses_in_flight(shell::App& app) = 0;
    virtual bool dictation_current(shell::App& app) = 0;
    // Milliseconds since the Unix epoch; 0 before any dictation.
    virtual std::int64_t last_dictation_ms(shell::App& app) = 0;
};

class IdleDictation final : public DictationActivity {
public:
    std::uint64_t presses_in_flight(shell::App&) override { return 0; }
    bool dictation_current(shell::App&) override { return false; }
    std::int64_t last_dictation_ms(shell::App&) override { return 0; }
};

}  // namespace mivo::app
