/*
 * Composes the label that names a build from its version, commit and tree state. A revision that
 * does not look like a commit name turns the label into a development one.
 */
#include "app/context/policy/build_label.hpp"

#include "app/context/policy/app_configuration.hpp"
#include "build_revision.hpp"  // generated at each build (cmake/build_label.cmake)

namespace mivo::context {

namespace {

// Accepts 7 to 40 lowercase hexadecimal digits; uppercase digits are refused.
bool is_commit(std::string_view revision) {
    if (revision.size() < 7 || revision.size() > 40) return false;
    for (char c : revision)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string make_build_label(std::string_view version, std::string_view revision, bool changed) {
    std::string label(version);
    // Without a commit `changed` has no effect: the label ends in "-dev" either way.
    if (!is_commit(revision)) return label + "-dev";
    label += "-";
    // Version "1.4.0" with revision "0123456789ab" gives "1.4.0-01234567"; a seven-digit revision
    // is kept whole.
    label += revision.substr(0, 8);
    if (changed) label += "-dirty";
    return label;
}

const std::string& build_label() {
    static const std::string label = make_build_label(kVersion, MIVO_BUILD_REVISION, MIVO_BUILD_TREE_CHANGED != 0);
    return label;
}

}  // namespace mivo::context
