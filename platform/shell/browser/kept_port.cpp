/*
 * Stores one port number as text in a file and reads it back, with 0 standing for no usable port.
 * The writer first asks the reader what the file holds, so a missing or damaged file reads as 0
 * and is written anew.
 */
#include "platform/shell/browser/kept_port.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/runtime/private_files.hpp"
#include "platform/shell/runtime_folder.hpp"

namespace mivo::shell {

std::uint16_t read_kept_port(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return 0;
    std::string text;
    char c = 0;
    // A port has at most five digits: a longer file is not one.
    while (text.size() <= 6 && in.get(c)) text.push_back(c);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Refusing a leading zero also refuses "0" itself and leaves one accepted spelling per port:
    // "8080" passes, "08080" does not.
    if (text.empty() || text.size() > 5 || text.front() == '0') return 0;
    unsigned value = 0;
    for (char d : text) {
        if (d < '0' || d > '9') return 0;
        value = value * 10 + static_cast<unsigned>(d - '0');
    }
    // Five digits can still exceed a port: "70000" gets this far and yields 0.
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

Status keep_port(const std::filesystem::path& file, std::uint16_t port) {
    if (port == 0) return fail("no port to keep");
    if (read_kept_port(file) == port) return {};
    std::error_code ec;
    make_private_folders(file.parent_path(), ec);
    if (ec) return fail("could not make " + file.parent_path().string() + ": " + ec.message());
    if (int err = write_file_atomically(file, std::to_string(port) + "\n", kPrivateFileMode); err != 0)
        return fail("could not write " + file.string() + ": " + std::strerror(err));
    return {};
}

}  // namespace mivo::shell
