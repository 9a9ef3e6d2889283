// Writing a note file whole: temporary file, optional flush to disk, rename over the note.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "capture/lastwords/last_words.hpp"

namespace mivo::lastwords {

namespace {

std::string sys_error(std::string_view step, const std::filesystem::path& p, int err) {
    return std::string(step) + " " + p.string() + " failed: " + std::strerror(err);
}

}  // namespace

Status write_last_words_file(const Note& note, const std::filesystem::path& note_path, bool durable) {
    const std::string text = write_note_text(note);
    std::filesystem::path tmp = note_path;
    tmp.replace_extension("json.tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sys_error("creating", tmp, errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(sys_error("writing", tmp, err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (durable) (void)::fsync(fd);  // a failed flush is not a failed write
    if (::close(fd) != 0 && errno != EINTR) return fail(sys_error("closing", tmp, errno));
    if (::rename(tmp.c_str(), note_path.c_str()) != 0) return fail(sys_error("renaming", tmp, errno));
    return {};
}

}  // namespace mivo::lastwords
