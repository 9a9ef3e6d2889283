/*
 * Turns the key hooks' counters and trigger refusals into JSON text for reporting.
 */
#include "core/records/key_hooks.hpp"

namespace mivo::records {

std::string serialize_key_hook_state(const KeysHeard& keys) { return json::write(keys); }
std::string serialize_trigger_refusal(const TriggerRefusal& refusal) { return json::write(refusal); }

}  // namespace mivo::records
