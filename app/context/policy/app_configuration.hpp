// The program's compiled-in configuration: identity, the one window opened at start, the updater's
// feed and key, the packaging icons and the package information. Built from constants; nothing is
// read at run time.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mivo_version.hpp"
#include "platform/shell/types.hpp"

namespace mivo::context {

inline constexpr std::string_view kProductName = "Mivo";
// The version comes from the build (project() in CMakeLists.txt): one version for the program,
// the update check, the build label and the desktop files.
inline constexpr std::string_view kVersion = MIVO_VERSION;
inline constexpr std::string_view kIdentifier = "app.mivo.desktop";
inline constexpr std::string_view kPackageDescription = "Mivo \xE2\x80\x94 meeting notes on a laptop";
inline constexpr std::string_view kCodePackageName = "desktop";
inline constexpr std::string_view kDevUrl = "http://localhost:1430/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::string_view kUpdatePathTemplate = "/updates/{{target}}/{{arch}}/{{current_version}}";

// The built-in minisign public key (base64 of the public-key file: the untrusted comment naming the
// key id, then the key line). A build may configure another one.
inline constexpr std::string_view kBuiltInUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDM5RUM5MUE0RjFEMkREQQpSV1RhTFIxUEdzbWVBMFo3S1hpUnBmTFY3THJEYkJRUlBIWDYxQUM1T05kOVZ6Y2dZdWF1WWIvWgo=";

// A colour with 8-bit channels.
using Rgba = shell::Rgba;

enum class BackgroundThrottling { disabled, suspend, throttle };
enum class TitleBarStyle { visible, transparent, overlay };

// The one declared window; the settings that differ from the shell's defaults.
struct MainWindowDefinition {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = std::string(kProductName);
    double width = 1100, height = 720;
    double min_width = 720, min_height = 520;
    Rgba background{0x1C, 0x1B, 0x19, 255};
    BackgroundThrottling background_throttling = BackgroundThrottling::disabled;
    TitleBarStyle title_bar_style = TitleBarStyle::overlay;
    bool hidden_title = true;
    bool create = true;
    bool visible = true;
};

// The semantic version "major.minor.patch" (no pre-release or build part).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const SemVer&) const = default;
    std::string text() const;
};
// Fails unless the text is three dot-separated decimal numbers without leading zeros.
bool parse_semver(std::string_view text, SemVer& out);

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // one feed address template
    std::string pubkey;                  // base64 minisign public-key file
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<MainWindowDefinition> windows;  // exactly one
    bool global_api = true;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    UpdaterSettings updater;

    // The plugin settings as JSON text: {"updater":{"endpoints":[...],"pubkey":"..."}}.
    std::string plugin_settings_json() const;
};

struct PackageInformation {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// The update host (https) of this build.
std::string_view update_host();
// The configured minisign public key: the build's setting, else the built-in key.
std::string_view updater_pubkey();

AppConfiguration make_app_configuration();
// Fails (with a sentence) only when a constant does not parse.
bool make_package_information(PackageInformation& out, std::string& error);

// The main window as the shell builds it.
shell::WindowConfig main_window_config(const MainWindowDefinition& def);

}  // namespace mivo::context
