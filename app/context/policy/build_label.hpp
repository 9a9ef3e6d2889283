// The build label: the product version, "-" and the first eight hexadecimal digits of the commit being
// built ("0.2.253-b8d4a219"), the form of a release build. A build from a tree with changes adds
// "-dirty" after the commit, and a build without a commit (a copy of the sources that git did not
// make) says "-dev": neither is a release build's label. The pages carry the program's label.
#pragma once
#include <string>
#include <string_view>

namespace mivo::context {

// `revision` is the commit's hexadecimal name (empty: none); `changed` says the tree held changes.
std::string make_build_label(std::string_view version, std::string_view revision, bool changed);

// This build's label.
const std::string& build_label();

}  // namespace mivo::context
