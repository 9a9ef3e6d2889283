// What the dictation key hooks report: their counters, and a trigger they refused.
#pragma once
#include <cstdint>
#include <string>

#include "core/json/record.hpp"

namespace mivo::records {

// Every counter starts at zero, and being unsigned would wrap rather than go negative.
struct KeysHeard {
    std::uint64_t ctrl = 0;
    std::uint64_t win = 0;
    std::uint64_t both = 0;
    std::uint64_t unheard = 0;
    std::uint64_t rehooked = 0;
};
// The pointer only selects the overload by type and is never read, so a null one will do. The
// deduced return type means this body must be visible before any code that uses it.
inline const auto& record_info(const KeysHeard*) {
    using namespace mivo::json;
    // Built once, on the first call, and then shared by reference; the strings are the JSON keys.
    static const auto info = record<KeysHeard>("KeysHeard", field("ctrl", &KeysHeard::ctrl),
                                               field("win", &KeysHeard::win), field("both", &KeysHeard::both),
                                               field("unheard", &KeysHeard::unheard),
                                               field("rehooked", &KeysHeard::rehooked));
    return info;
}
std::string serialize_key_hook_state(const KeysHeard& keys);

struct TriggerRefusal {
    std::string why;  // "alone" or "altgr"
    std::string keys;
};
inline const auto& record_info(const TriggerRefusal*) {
    using namespace mivo::json;
    // Neither field has a skip rule, unlike optional members elsewhere.
    static const auto info = record<TriggerRefusal>("TriggerRefusal", field("why", &TriggerRefusal::why),
                                                    field("keys", &TriggerRefusal::keys));
    return info;
}
std::string serialize_trigger_refusal(const TriggerRefusal& refusal);

}  // namespace mivo::records
