#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "service/client/live_commands.hpp"
#include "service/client/local_paths.hpp"

namespace mivo::service {
namespace fs = std::filesystem;
namespace {

// Removes one file (never a folder: that is an error of its own).
std::error_code unlink_file(const std::string& p) {
    if (::unlink(p.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

Status discard_local(const ServiceEnv& env, const std::string& path) {
    auto data = data_folder(env);
    if (!data) return fail(data.error());
    if (auto ok = check_recording_path(*data, path); !ok) return ok;
    if (env.all_day_owns && env.all_day_owns(fs::path(path)))
        return fail("cannot delete " + path + ": all-day capture still holds it");

    // The segments first: when they cannot go, the recording stays whole.
    if (auto segments = stretch_folder(fs::path(path))) {
        std::error_code ec;
        // Only a folder (or a link, which goes itself) is removed: a file standing where the
        // folder should be is a failure, and the recording stays.
        const fs::file_status st = fs::symlink_status(*segments, ec);
        if (!ec && fs::exists(st) && !fs::is_directory(st) && !fs::is_symlink(st))
            ec = std::make_error_code(std::errc::not_a_directory);
        else
            fs::remove_all(*segments, ec);
        if (ec && !not_found(ec))
            return fail("cannot delete the segments of " + path + ": " + ec.message() +
                        "                      — the recording is kept rather than half-deleted");
    }

    const std::error_code err = unlink_file(path);
    if (!err) return {};
    if (!not_found(err)) return fail("cannot delete " + path + ": " + err.message());

    auto other = relocated_path(path);
    if (!other) return {};
    if (auto ok = check_recording_path(*data, *other); !ok) return ok;
    const std::error_code other_err = unlink_file(*other);
    if (!other_err || not_found(other_err)) return {};
    return fail("cannot delete " + *other + ": " + other_err.message());
}

}  // namespace mivo::service
