// What the quit path reads of the dictation engine for an idle install: whether a dictation is
// current (under the lock of its current-dictation slot) and the wall time of the last dictation.
// The dictation engine fills this in when it lands; IdleDictation stands in until then.
#pragma once
#include <cstdint>

namespace mivo::app {

class DictationActivity {
public:
    virtual ~DictationActivity() = default;
    virtual bool dictation_current() = 0;
    // Milliseconds since the Unix epoch; 0 before any dictation.
    virtual std::int64_t last_dictation_ms() = 0;
};

class IdleDictation final : public DictationActivity {
public:
    bool dictation_current() override { return false; }
    std::int64_t last_dictation_ms() override { return 0; }
};

}  // namespace mivo::app
