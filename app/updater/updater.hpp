// The updater the main page calls ("plugin:updater|check", "download", "install",
// "download_and_install"): asks the feed for an update newer than the running version, downloads
// its package and installs it only after its minisign signature verifies against the configured
// key. On Linux the package is the new program file; it replaces the running one atomically when
// the program's folder belongs to the user, otherwise the system's package manager installs updates.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/command_table.hpp"
#include "app/app_events.hpp"
#include "app/program_end.hpp"
#include "app/updater/minisign.hpp"
#include "core/runtime/clock.hpp"
#include "service/http/http_client.hpp"

namespace mivo::updater {

inline constexpr std::string_view kPackageManagerInstalls =
    "this copy of Mivo is installed by the system's package manager, which installs its updates";
inline constexpr int kRedirectLimit = 5;

// Called as an answer's body arrives: the answer's status and headers so far, and the piece's size.
using BodyPieces = std::function<void(const http::Response& so_far, std::size_t bytes)>;
// One GET; `pieces` (may be empty) hears the body arrive.
using Fetch = std::function<std::expected<http::Response, http::Error>(const std::string& url, const BodyPieces& pieces)>;

// The download's progress as the page's channel carries it:
// {"event":"Started","data":{"contentLength":N or null}}, then {"event":"Progress","data":
// {"chunkLength":n}} at most once per kProgressEvery of awake time (the rest before the end), then
// {"event":"Finished"} once the whole package is in.
using DownloadEvents = std::function<void(const nlohmann::json& message)>;
inline constexpr std::chrono::milliseconds kProgressEvery{100};

struct UpdaterSettings {
    std::string endpoint;        // with {{target}}, {{arch}} and {{current_version}}
    std::string pubkey;          // as the configuration carries it
    std::string current_version; // "0.2.253"
    std::string target = "linux";
    std::string arch;            // default: this machine's ("x86_64", "aarch64", ...)
    Fetch fetch;                 // default: one GET with the HTTP client
    Clock* clock = nullptr;      // paces the progress events; default: the system clock
    // The running program file; default: the file /proc/self/exe names.
    std::function<Result<std::filesystem::path>()> program_file;
};

struct FoundUpdate {
    std::string version;
    std::string current_version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;
};

// The feed address with its placeholders filled.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version);
// Origin + "/updates/" of an address ("https://host/updates/"); empty when it has no origin.
std::string updates_prefix(std::string_view url);
// -1, 0, 1 as a semantic version compares with another; none when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// The version a package's signed trusted comment names: the word after the word "version" (a
// leading "v" dropped), as in "file:mivo version 0.2.254"; none when there is no such word or it is
// not a semantic version.
std::optional<std::string> signed_version(std::string_view trusted_comment);
// Replaces `target` by `bytes` atomically: a temporary file beside it (mode 0755), then rename.
Status replace_program_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Whether the folder holding `file` belongs to this user and may be written.
bool folder_is_users(const std::filesystem::path& file);

class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // null, or {"version","currentVersion","date","body"}.
    Result<nlohmann::json> check();
    // Downloads the found update and verifies it; keeps the verified bytes only when the version its
    // signed trusted comment names is the feed's and newer than the running one (so a feed cannot
    // hand out an older package it once signed). `events` hears the download's progress.
    Status download(const DownloadEvents& events = {});
    // Writes the verified package over the program file.
    Status install();
    bool has_verified_package() const;
    // The version the last install put in place; empty before one.
    std::string installed_version() const;

    // A GET that follows redirects only while they stay under `prefix`.
    Result<http::Response> get_within(const std::string& url, const std::string& prefix,
                                      const BodyPieces& pieces = {});

private:
    UpdaterSettings settings_;
    std::mutex lock_;
    std::optional<FoundUpdate> found_;
    std::optional<std::vector<std::uint8_t>> verified_;
    std::string installed_;
};

// The facility "updater": check, download, install and download_and_install. After a successful
// install the program restarts (or, with restartAfterInstall false, ends). A download or
// download_and_install whose arguments name an event in "onEvent" gets its progress messages as that
// event, sent to the calling window only. Each runs on the blocking pool.
shell::CommandList updater_command_list();
// What the commands reach beyond the updater, made or lent by the program's start: the application's
// events, for the download's progress (none: nobody is told), and the program's end once an update is
// in place (none: the program goes on).
struct UpdaterParts {
    std::shared_ptr<app::AppEvents> events;
    std::shared_ptr<app::ProgramEnd> end;
};
Status register_updater_commands(shell::CommandRegistry& registry, std::shared_ptr<Updater> updater, UpdaterParts parts = {});

}  // namespace mivo::updater
