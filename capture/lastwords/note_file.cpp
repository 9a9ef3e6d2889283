// Writing a note file whole: temporary file, optional flush to disk, rename over the note. A write
// that fails takes its temporary file away again, so that a full disk leaves nothing behind.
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

// The failure of `step` on the temporary file, which goes.
Status fail_and_remove(std::string_view step, const std::filesystem::path& tmp, int err) {
    (void)::unlink(tmp.c_str());
    return fail(sys_error(step, tmp, err));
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
            return fail_and_remove("writing", tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (durable) (void)::fsync(fd);  // a failed flush is not a failed write
    if (::close(fd) != 0 && errno != EINTR) return fail_and_remove("closing", tmp, errno);
    if (::rename(tmp.c_str(), note_path.c_str()) != 0) return fail_and_remove("renaming", tmp, errno);
    return {};
}

}  // namespace mivo::lastwords
