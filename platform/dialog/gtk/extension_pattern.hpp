// The file chooser's pattern for one extension. GTK 3 compares patterns with the file's name case
// by case, so each letter is given in both cases: "mov" becomes "*.[mM][oO][vV]", which shows
// talk.mov, Talk.MOV and Talk.Mov alike.
#pragma once
#include <string>
#include <string_view>

namespace mivo::dialog {

// The glob for names ending in "." and `extension` (UTF-8, without the leading dot) in any case;
// the pattern's own special characters in it stand for themselves.
std::string extension_glob(std::string_view extension);

}  // namespace mivo::dialog
