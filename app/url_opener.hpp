// The URL opener facility ("plugin:opener|..."): opens a link in the user's browser or mail/phone
// program when the whole URL fits one of the "url" patterns of the scopes the command gate handed
// with the call (and none of the deny patterns), and the call names no program to open it with.
// A refused URL fails with "Not allowed to open url <url>" (+ " with <program>").
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/app_builder.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app {

// Hands a URL to the desktop's default handler.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual Status open(std::string_view url) = 0;
};

// Runs "xdg-open <url>" (no shell) and waits at most 10 s for it to report.
class XdgUrlLauncher final : public UrlLauncher {
public:
    Status open(std::string_view url) override;
};

// Whether the scopes ({"allow":[{"url":P}...],"deny":[...]}) admit the URL opened with `with`.
bool url_admitted(const nlohmann::json& scopes, std::string_view url, const std::optional<std::string>& with);
std::string url_refusal(std::string_view url, const std::optional<std::string>& with);

shell::Plugin opener_plugin(std::shared_ptr<UrlLauncher> launcher);

}  // namespace mivo::app
