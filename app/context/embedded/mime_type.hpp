// Content types for the UI's files, chosen by the key's extension.
#pragma once
#include <string_view>

namespace mivo::ui {

// "text/html; charset=utf-8" for "/index.html", "image/webp" for a picture, and
// "application/octet-stream" for an extension the UI does not use.
std::string_view mime_type_for(std::string_view key);

}  // namespace mivo::ui
