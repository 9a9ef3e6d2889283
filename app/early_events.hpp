// Start-up events that pages may not hear yet ("mivo://opened" links, "mivo://second-copy", the
// tray's "mivo://check-updates") are held in Early, at most 8 in all, until a page asks for their
// name with early_take; from then on events of that name are emitted at once.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/shell/app.hpp"

namespace mivo::app {

inline constexpr std::size_t kEarlyHoldLimit = 8;
inline constexpr std::string_view kOpenedEvent = "mivo://opened";
inline constexpr std::string_view kSecondCopyEvent = "mivo://second-copy";

// The managed state. Lock order: none (held only for the list and set work).
class Early {
public:
    // Holds the event unless its name is wanted (then answers true: the caller emits it now). A full
    // hold drops the event silently (answers false).
    bool hold_or_release(std::string_view name, std::string payload);
    // Marks the name wanted and takes every held payload of it, oldest first.
    std::vector<std::string> take(std::string_view name);
    std::size_t held_count() const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> held_;
    std::unordered_set<std::string> wanted_;
};

// Holds or emits (to every page and native listener, payload as a JSON string); a failed emit is dropped.
void emit_early_event(shell::App& app, std::string_view name, std::string payload);
// The body of the command early_take.
std::vector<std::string> early_take(shell::App& app, std::string_view name);

}  // namespace mivo::app
