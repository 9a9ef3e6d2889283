/*
 * Finds the user's data folder and keeps the program's SVG logo in the hicolor icon theme beneath
 * it. An unchanged logo costs one read and no write.
 */
#include "platform/shell/app_icon.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/shell/runtime_folder.hpp"

namespace mivo::shell {

// Relative or empty values are passed over: with XDG_DATA_HOME=data and HOME=/home/u the answer is
// /home/u/.local/share. The password database is asked last.
std::optional<std::filesystem::path> user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir) / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path app_icon_file(const std::filesystem::path& data_home, std::string_view name) {
    // The suffix is appended as text because the name may hold dots: replacing the extension of
    // app.mivo.desktop would give app.mivo.svg.
    return data_home / "icons" / "hicolor" / "scalable" / "apps" / (std::string(name) + ".svg");
}

Status install_app_icon(const std::filesystem::path& data_home, std::string_view name, std::string_view svg) {
    const auto file = app_icon_file(data_home, name);
    {
        std::ifstream in(file, std::ios::binary);
        // A missing or unreadable file fails the stream test and goes on to the write.
        if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == svg) return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("the logo could not be put in the icon theme: " + ec.message());
    if (int err = write_file_atomically(file, svg, 0644); err != 0)
        return fail("the logo could not be put in the icon theme: " + std::string(std::strerror(err)));
    // The theme's folder changed: icon caches that look at its time read it again.
    std::filesystem::last_write_time(data_home / "icons" / "hicolor", std::filesystem::file_time_type::clock::now(), ec);
    // The result of the time change is ignored: the logo is already in place.
    return {};
}

}  // namespace mivo::shell
