/*
 * Assembles the program's configuration and package information from compile-time constants and
 * build settings. The configuration carries the version as plain text, while the package
 * information needs it parsed, so only the latter can fail. The window definition held in the
 * configuration is translated separately into the shell's own window type.
 */
#include "app/context/policy/app_configuration.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace mivo::context {

std::string SemVer::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Cuts the text at its dots in three rounds and checks each piece before converting it. `out` is
// written only after all three pieces pass, so a failure leaves it unchanged.
bool parse_semver(std::string_view text, SemVer& out) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = text.find('.', pos);
        if (i == 2) end = text.size();
        // Catches a missing dot, as in "1.2", and an empty piece, as in "1..3" or "1.2.".
        if (end == std::string_view::npos || end == pos) return false;
        auto piece = text.substr(pos, end - pos);
        // A lone "0" passes; "01" does not.
        if (piece.size() > 1 && piece[0] == '0') return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        // The characters are known to be digits by now, so what fails here is a number too large
        // for 64 bits.
        if (ec != std::errc() || p != piece.data() + piece.size()) return false;
        pos = end + 1;
    }
    out = SemVer{parts[0], parts[1], parts[2]};
    return true;
}

std::string AppConfiguration::plugin_settings_json() const {
    // Key order is fixed: "endpoints" then "pubkey".
    nlohmann::ordered_json u;
    u["endpoints"] = updater.endpoints;
    u["pubkey"] = updater.pubkey;
    nlohmann::ordered_json all;
    all["updater"] = u;
    return all.dump();
}

std::string_view update_host() { return MIVO_UPDATE_HOST; }

std::string_view updater_pubkey() {
    // An empty build setting counts as not configured and selects the built-in key.
    std::string_view configured = MIVO_UPDATER_PUBKEY;
    return configured.empty() ? kBuiltInUpdaterPubkey : configured;
}

AppConfiguration make_app_configuration() {
    AppConfiguration c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);
    c.windows.push_back(MainWindowDefinition{});
    c.global_api = true;
    c.dev_url = std::string(kDevUrl);
    c.frontend_dist = std::string(kFrontendDist);
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    // The placeholders in double braces stay in the address as text; nothing here fills them in.
    c.updater.endpoints = {"https://" + std::string(update_host()) + std::string(kUpdatePathTemplate)};
    c.updater.pubkey = std::string(updater_pubkey());
    return c;
}

bool make_package_information(PackageInformation& out, std::string& error) {
    out.name = std::string(kProductName);
    // On failure `out` already holds the name, so callers must go by the return value and not by
    // the contents.
    if (!parse_semver(kVersion, out.version)) {
        error = "the package version " + std::string(kVersion) + " is not a semantic version";
        return false;
    }
    out.authors = std::string(kProductName);
    out.description = std::string(kPackageDescription);
    out.crate_name = std::string(kCodePackageName);
    return true;
}

shell::WindowConfig main_window_config(const MainWindowDefinition& def) {
    shell::WindowConfig w;
    w.label = def.label;
    w.page = def.page;
    w.title = def.title;
    w.inner_size = shell::LogicalSize{def.width, def.height};
    w.min_inner_size = shell::LogicalSize{def.min_width, def.min_height};
    w.background = def.background;
    w.visible = def.visible;
    return w;
}

}  // namespace mivo::context
