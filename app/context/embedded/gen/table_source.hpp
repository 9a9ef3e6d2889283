// Turns the UI build output into the C++ source of a constant `UiFilesData`
// table: every file Brotli-compressed under its key, a perfect-hash index over
// the keys, and the script hash list. The same files always give the same text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/context/embedded/gen/ui_tree.hpp"
#include "core/runtime/result.hpp"

namespace mivo::ui {

// `function_name` names the accessor `const UiFilesData& mivo::ui::<name>()`
// that the source defines; it must be a plain identifier.
Result<std::string> table_source(const std::vector<UiSourceFile>& files, std::string_view function_name);

}  // namespace mivo::ui
