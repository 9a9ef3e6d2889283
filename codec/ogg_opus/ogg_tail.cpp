/*
 * Finds the duration of an Ogg/Opus file by reading its end alone and walking backwards to a page
 * that proves whole. ogg_tail_duration loads the tail into memory, find_last_ogg_page tries each
 * "OggS" from the end, and usable_page_at decides by lengths and CRC whether those letters begin a
 * page or merely occur inside one. Finding no page is an empty optional in a successful Result,
 * distinct from an I/O failure; ogg_duration_or_none folds both into nothing.
 */
#include "codec/ogg_opus/ogg_tail.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "codec/ogg_opus/file_handle.hpp"
#include "codec/ogg_opus/ogg_crc.hpp"

namespace mivo::codec {
namespace {

std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
    std::uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

// The whole length of the page starting at `at`, when it is complete inside bytes and its CRC holds.
std::optional<std::size_t> usable_page_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    // `at` must lie within bytes, or this subtraction wraps. The fixed header takes 27 bytes, the
    // last of which counts the segment table's entries.
    const std::size_t left = bytes.size() - at;
    if (left < 27) return std::nullopt;
    if (bytes[at + 4] != 0) return std::nullopt;
    const std::size_t segments = bytes[at + 26];
    if (left < 27 + segments) return std::nullopt;
    std::size_t body = 0;
    // Each table entry adds 0 to 255 body bytes: entries 255 and 10 give a body of 265 and a page
    // of 27 + 2 + 265 = 294.
    for (std::size_t i = 0; i < segments; ++i) body += bytes[at + 27 + i];
    const std::size_t total = 27 + segments + body;
    if (left < total) return std::nullopt;
    auto page = bytes.subspan(at, total);
    if (ogg_page_crc(page) != static_cast<std::uint32_t>(read_le(page, 22, 4))) return std::nullopt;
    return total;
}

}  // namespace

std::optional<OggTail> find_last_ogg_page(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    // The decrement runs before the body, so the first place tried is size - 4, where the four
    // letters just fit, and the last is 0, with no unsigned wrap.
    for (std::size_t at = bytes.size() - 4 + 1; at-- > 0;) {
        if (bytes[at] != 'O' || bytes[at + 1] != 'g' || bytes[at + 2] != 'g' || bytes[at + 3] != 'S') continue;
        if (!usable_page_at(bytes, at)) continue;
        const auto granule = static_cast<std::int64_t>(read_le(bytes, at + 6, 8));
        // Ogg uses -1 for a page on which no packet ends, so it has no time to give.
        if (granule < 0) continue;
        OggTail tail;
        tail.granule = static_cast<std::uint64_t>(granule);
        tail.duration_sec = static_cast<double>(granule) / 48000.0;
        tail.end_of_stream = (bytes[at + 5] & 0x04) != 0;
        return tail;
    }
    return std::nullopt;
}

Result<std::optional<OggTail>> ogg_tail_duration(const std::filesystem::path& path) {
    auto file = FileHandle::open_read(path);
    if (!file) return fail(file.error());
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return fail(io_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    const std::uint64_t length = size < kOggTailBytes ? size : kOggTailBytes;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(length));
    // pread positions and reads in one step; a file that shrank under us simply yields fewer bytes.
    std::size_t got = 0;
    // A file of 200 000 bytes is read from offset 68 928.
    auto offset = static_cast<off_t>(size - length);
    while (got < tail.size()) {
        ssize_t n = ::pread(file->fd(), tail.data() + got, tail.size() - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    return find_last_ogg_page(tail);
}

std::optional<double> ogg_duration_or_none(const std::filesystem::path& path) {
    auto tail = ogg_tail_duration(path);
    if (!tail || !*tail) return std::nullopt;
    return (*tail)->duration_sec;
}

}  // namespace mivo::codec
