/*
 * Reads the stamp with a single stat call, folding seconds and nanoseconds into one count so that
 * stamps compare exactly.
 */
#include "core/runtime/file_stamp.hpp"

#include <sys/stat.h>

namespace mivo {

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace mivo
