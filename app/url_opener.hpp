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

#include "platform/opener/url_launcher.hpp"
#include "platform/shell/command_table.hpp"
#include "core/runtime/result.hpp"

namespace mivo::app {

// The desktop's default handler ("xdg-open" on PATH, no shell), shared with the service's flows.
using platform::UrlLauncher;
using platform::XdgUrlLauncher;

// Whether the scopes ({"allow":[{"url":P}...],"deny":[...]}) admit the URL opened with `with`.
bool url_admitted(const nlohmann::json& scopes, std::string_view url, const std::optional<std::string>& with);
std::string url_refusal(std::string_view url, const std::optional<std::string>& with);

// The facility's commands: "open_url" (url, and with: a program to open it with, which no pattern
// admits) and "reveal_item_in_dir" (path: its folder is opened).
shell::CommandList opener_command_list();
Status register_opener_commands(shell::CommandRegistry& registry, std::shared_ptr<UrlLauncher> launcher);

}  // namespace mivo::app
