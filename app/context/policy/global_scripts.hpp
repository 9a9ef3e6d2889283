// The five global API scripts every page receives while the configuration's global API switch is on,
// in the order the shell runs them: the shell's global object (window.__MIVO__), then the dialog, URL
// opener, updater and window-state additions to it. They are built with the pages (pages/dist-global in
// the build folder) and compiled in; each is a thin wrapper over the page bridge.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace mivo::context {

inline constexpr std::size_t kGlobalScriptCount = 5;

struct GlobalScript {
    std::string_view name;  // "shell", "dialog", "opener", "updater", "window_state"
    std::string_view text;
};

// Static texts, never freed.
const std::array<GlobalScript, kGlobalScriptCount>& global_api_scripts();

}  // namespace mivo::context
