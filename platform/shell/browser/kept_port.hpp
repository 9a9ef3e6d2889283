// The browser shell's port kept from one start to the next. The pages' storage (the sign-in with
// it) belongs to the page's origin, and the origin holds the port: a start on the port of the last
// one finds the person still signed in. The port is kept as its decimal number alone in a file of
// the data folder (0600, in a folder made 0700).
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/runtime/result.hpp"

namespace mivo::shell {

inline constexpr std::string_view kKeptPortFile = "browser-port";

// The port kept in `file`; 0 when there is none, or the file holds anything but a port (1 to 65535).
std::uint16_t read_kept_port(const std::filesystem::path& file);

// Keeps `port` in `file` (its folder made where missing); a file that holds it already is left alone.
Status keep_port(const std::filesystem::path& file, std::uint16_t port);

}  // namespace mivo::shell
