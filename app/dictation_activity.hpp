// The program's dictation engine as the quit path reads it: its presses in flight, its current
// dictation and the time of its last one.
#pragma once
#include <memory>

#include "app/dictation_link.hpp"
#include "dictation/engine/commands.hpp"

namespace mivo::app {

class EngineActivity final : public DictationActivity {
public:
    explicit EngineActivity(std::shared_ptr<dictation::EngineSlot> engine) : engine_(std::move(engine)) {}
    std::uint64_t presses_in_flight(shell::App& app) override;
    bool dictation_current(shell::App& app) override;
    std::int64_t last_dictation_ms(shell::App& app) override;

private:
    std::shared_ptr<dictation::EngineSlot> engine_;
};

}  // namespace mivo::app
