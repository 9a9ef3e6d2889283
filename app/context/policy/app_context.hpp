// The context the shell is built from: configuration, package information, the default window icon,
// the command gate (catalogue + resolved policy), the embedded UI files and the global API scripts.
// Made once per process.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "app/context/policy/app_configuration.hpp"
#include "app/context/policy/global_scripts.hpp"
#include "app/context/policy/policy_gate.hpp"

namespace mivo::ui {
class UiFiles;
}

namespace mivo::context {

inline constexpr std::uint32_t kIconSide = 32;

// 32 x 32 pixels, RGBA, rows top to bottom, every pixel opaque.
std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon();

struct AppContext {
    AppConfiguration config;
    PackageInformation package;
    std::span<const std::uint8_t, kIconSide * kIconSide * 4> icon = default_window_icon();
    std::shared_ptr<PolicyGate> gate;
    const ui::UiFiles* ui_files = nullptr;
    // Run in every page before its first script while config.global_api is on.
    std::span<const GlobalScript, kGlobalScriptCount> global_scripts = global_api_scripts();
};

// Fails only when a constant does not parse or a built-in grant does not resolve.
Result<AppContext> generate_app_context(const ui::UiFiles& files);

}  // namespace mivo::context
