#include "service/import/index_scan.hpp"

#include <algorithm>
#include <cstring>

#include "service/import/big_endian.hpp"

namespace mivo::service {
namespace {

std::unexpected<SoundTrackFailure> fail(std::string text) {
    return std::unexpected(SoundTrackFailure::unreadable(std::move(text)));
}

// Where a media data box begins among the boxes of [start, end) (their headers read one by one, as
// far as they are whole), or `end` when none does; the errno of a read that failed.
std::expected<std::uint64_t, int> media_data_within(const SourceFile& source, std::uint64_t start, std::uint64_t end) {
    constexpr int kMostBoxes = 1 << 16;
    std::uint64_t at = start;
    for (int n = 0; n < kMostBoxes && end - at >= 8; ++n) {
        std::uint8_t head[16];
        if (auto r = source.read_exact(at, {head, 8}); !r) return std::unexpected(r.error());
        if (std::memcmp(head + 4, "mdat", 4) == 0) return at;
        std::uint64_t size = be32({head, 8}, 0), header = 8;
        if (size == 1) {
            if (end - at < 16) break;
            if (auto r = source.read_exact(at + 8, {head + 8, 8}); !r) return std::unexpected(r.error());
            size = be64({head, 16}, 8);
            header = 16;
        }
        if (size == 0 || size < header || size > end - at) break;  // the last box, or no box
        at += size;
    }
    return end;
}

}  // namespace

SoundResult<Bytes> read_last_index(const SourceFile& source, std::uint64_t length) {
    Bytes index;
    bool have_index = false;
    std::uint64_t p = 0;
    while (length - p >= 8) {
        // As a player reads the file: a box smaller than its own header, or a header that the file's
        // end cuts, ends the scan; a box that runs past the end of the file ends where the file ends
        // (a download cut short). What the sound track needs of it is judged below, table by table.
        std::uint8_t head[16];
        if (auto r = source.read_exact(p, {head, 8}); !r) return fail(read_failure_text(r.error()));
        std::uint64_t size = be32({head, 8}, 0);
        BoxType type{head[4], head[5], head[6], head[7]};
        std::uint64_t header = 8;
        if (size == 1) {
            if (length - p < 16) break;
            if (auto r = source.read_exact(p + 8, {head + 8, 8}); !r) return fail(read_failure_text(r.error()));
            size = be64({head, 16}, 8);
            header = 16;
        } else if (size == 0) {
            size = length - p;
        }
        if (size < header) break;
        size = std::min(size, length - p);  // p < length: no overflow
        std::uint64_t end = p + size;
        if (std::memcmp(type.data(), "moov", 4) == 0) {
            // An index that claims the rest of the file (a size of 0, or one too large, before the
            // sound) ends where the media data begins inside it, as a player takes it: the scan
            // goes on from there.
            auto inner = media_data_within(source, p + header, end);
            if (!inner) return fail(read_failure_text(inner.error()));
            end = *inner;
            const std::uint64_t payload = end - (p + header);
            if (payload > kMaxIndexBytes) return fail("the index is larger than any recording's");
            Bytes fresh(static_cast<std::size_t>(payload));
            if (auto r = source.read_exact(p + header, fresh); !r) return fail(read_failure_text(r.error()));
            index = std::move(fresh);
            have_index = true;
        } else if (std::memcmp(type.data(), "moof", 4) == 0) {
            return fail("a fragmented file");
        }
        p = end;
    }
    if (!have_index) return fail("no index (`moov`) in the file");
    return index;

}

}  // namespace mivo::service
