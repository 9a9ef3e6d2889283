// The GTK shell's side of the page bridge: what each page runs first (the bridge object over
// WebKit's script message handler), the program's own URI scheme that serves the embedded pages,
// and a message handed to a page. No network: the pages and the program talk inside the process.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/bridge/page_assets.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;

namespace mivo::shell::gtk_bridge {

// The script that gives the page of window `label` its window.__MIVO_BRIDGE__ before its own
// scripts: send() posts to the "mivo" message handler; what the program hands over waits in a
// queue until the page sets onmessage.
std::string bridge_script(const std::string& label);

// A window's page as a path of the scheme ("pill.html?x#y" is "/pill.html").
std::string page_path(const std::string& page);

// Answers one request of the program's scheme from the embedded files: 404 for a path that has
// none, 500 for a file whose compressed bytes are damaged.
void serve_asset(WebKitURISchemeRequest* request, const AssetLookup& assets);

// Hands one bridge message (JSON text) to the page of `view`.
void send_to_page(WebKitWebView* view, std::string_view message);

// The text a page posted to the message handler; none when it posted something else.
std::optional<std::string> posted_text(WebKitJavascriptResult* result);

}  // namespace mivo::shell::gtk_bridge
