#include "service/import/sound_copy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime/private_files.hpp"

namespace mivo::service {
namespace {

constexpr std::size_t kWriteBuffer = 8192;
// Chunks are copied in pieces of at most this many bytes, whatever a chunk claims.
constexpr std::size_t kCopyPiece = 1 << 20;

void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes file_type_box() {
    const Bytes payload{'M', '4', 'A', ' ', 0, 0, 0, 0, 'M', '4', 'A', ' ', 'm', 'p', '4', '2', 'i', 's', 'o', 'm'};
    return make_box("ftyp", payload);
}

// A chunk of the copy: the source's chunks lie back to back in the copy, so consecutive ones are
// joined into one while it stays below kJoinedChunk bytes (the rule ffmpeg's writer keeps): a track
// of tiny packets, each its own chunk in the source, does not list every packet twice more.
struct CopyChunk {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
};
constexpr std::uint64_t kJoinedChunk = 1 << 20;

std::vector<CopyChunk> joined_chunks(const std::vector<SoundChunk>& chunks) {
    std::vector<CopyChunk> out;
    for (const SoundChunk& c : chunks) {
        if (c.lost) continue;
        if (!out.empty() && out.back().bytes + c.bytes < kJoinedChunk) {
            out.back().bytes += c.bytes;
            out.back().packets += c.packets;
        } else {
            out.push_back({c.bytes, c.packets});
        }
    }
    return out;
}

void put_be(Bytes& out, std::uint64_t v, int bytes) {
    for (int s = 8 * (bytes - 1); s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The chunk map of the copy's chunks: one run for each stretch of chunks of the same packet count.
void append_chunk_map(Bytes& out, const std::vector<CopyChunk>& chunks) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // first chunk (from 1), packets per chunk
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (runs.empty() || runs.back().second != chunks[i].packets) runs.emplace_back(i + 1, chunks[i].packets);
    put_be(out, 16 + 12 * runs.size(), 4);
    out.insert(out.end(), {'s', 't', 's', 'c', 0, 0, 0, 0});
    put_be(out, runs.size(), 4);
    for (const auto& [first, packets] : runs) {
        put_be(out, first, 4);
        put_be(out, packets, 4);
        put_be(out, 1, 4);  // the one sample description
    }
}

// The sample sizes in their one-size form when the source lists every packet with one size; none
// when the source's table is to be kept as it is. A size of 0 or 1 stays listed: as the one size,
// 0 says that a list follows and 1 that the sound is counted in bytes, not packets.
std::optional<Bytes> one_size_table(ByteView stsz) {
    if (stsz.size() < 12) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{stsz[at]} << 24) | (std::uint32_t{stsz[at + 1]} << 16) | (std::uint32_t{stsz[at + 2]} << 8) |
               std::uint32_t{stsz[at + 3]};
    };
    const std::uint32_t count = be32(8);
    if (be32(4) != 0 || count == 0 || (stsz.size() - 12) / 4 < count) return std::nullopt;
    const std::uint32_t size = be32(12);
    if (size <= 1) return std::nullopt;
    for (std::uint32_t k = 1; k < count; ++k)
        if (be32(12 + 4 * std::size_t{k}) != size) return std::nullopt;
    Bytes out;
    put_be(out, 20, 4);
    out.insert(out.end(), {'s', 't', 's', 'z', 0, 0, 0, 0});
    put_be(out, size, 4);
    put_be(out, count, 4);
    return out;
}

// The new chunk-offset table, appended to `out`: the chunks lie back to back from `first` on.
void append_offset_table(Bytes& out, const std::vector<CopyChunk>& chunks, std::uint64_t first, bool wide) {
    const std::size_t width = wide ? 8 : 4;
    const std::size_t at = out.size();
    out.resize(at + 16 + chunks.size() * width);
    std::uint8_t* p = out.data() + at;
    auto put = [&p](std::uint64_t v, int bytes) {
        for (int s = 8 * (bytes - 1); s >= 0; s -= 8) *p++ = static_cast<std::uint8_t>(v >> s);
    };
    put(16 + chunks.size() * width, 4);
    for (char c : std::string_view(wide ? "co64" : "stco")) *p++ = static_cast<std::uint8_t>(c);
    put(0, 4);
    put(chunks.size(), 4);
    std::uint64_t offset = first;
    for (const CopyChunk& c : chunks) {
        put(offset, static_cast<int>(width));
        offset += c.bytes;
    }
}

// The header of a box that holds its payload as it stands: 8 bytes, or 16 where the size needs 64 bits.
// Written whole in a fixed array and handed over at once: GCC 12 at -O2 took a vector grown by a
// push_back and then an insert for a read past its storage (-Wstringop-overread), which it is not.
Bytes box_header(const BoxSpan& b) {
    const std::uint64_t small = b.payload_size + 8;
    const bool large = small > 0xFFFFFFFFu;
    const std::uint64_t size = large ? b.payload_size + 16 : small;
    std::array<std::uint8_t, 16> head{};
    const std::uint32_t first = large ? 1 : static_cast<std::uint32_t>(size);
    for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(first >> (24 - 8 * i));
    std::copy(b.type.begin(), b.type.end(), head.begin() + 4);
    if (large)
        for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    return Bytes(head.begin(), head.begin() + (large ? 16 : 8));
}

// Appends the box `type` rebuilt from `payload` by `rule` to `out`: a header whose size is filled in
// once the children are written behind it, so no level of the index is copied whole again.
std::optional<std::string> walk_child_boxes_into(Bytes& out, ByteView payload, std::string_view type,
                                                 const ChildRule& rule) {
    const std::size_t head = out.size();
    out.resize(head + 8);
    // The children as the reader took them: a child that claimed more than its parent held is kept
    // with a header that says what it holds.
    for (const BoxSpan& child : split_boxes_leniently(payload)) {
        ChildAnswer answer = rule(child, payload, out);
        if (std::holds_alternative<KeepChild>(answer)) {
            if (child.cut) append(out, box_header(child));
            append(out, child.cut ? child.payload(payload) : child.whole(payload));
        } else if (auto* b = std::get_if<Bytes>(&answer)) append(out, *b);
        else if (auto* text = std::get_if<std::string>(&answer)) return std::move(*text);
    }
    const std::uint64_t size = out.size() - head;
    for (int i = 0; i < 4; ++i) out[head + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::copy(type.begin(), type.begin() + 4, out.begin() + static_cast<std::ptrdiff_t>(head + 4));
    return std::nullopt;
}

// Output through one fixed buffer; remembers the first errno.
class BufferedFile {
public:
    explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
    bool write(ByteView b) {
        if (b.size() >= kWriteBuffer) {
            if (!drain()) return false;
            return write_all(b);
        }
        if (buf_.size() + b.size() > kWriteBuffer && !drain()) return false;
        buf_.insert(buf_.end(), b.begin(), b.end());
        return true;
    }
    bool drain() {
        bool ok = write_all(buf_);
        buf_.clear();
        return ok;
    }
    int error() const { return err_; }

private:
    bool write_all(ByteView b) {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                err_ = errno;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
    int err_ = 0;
    Bytes buf_;
};

std::string temp_path_for(const std::string& dest) {
    std::filesystem::path p(dest);
    p.replace_extension("part");
    return p.string();
}

}  // namespace

std::expected<Bytes, std::string> walk_child_boxes(ByteView payload, std::string_view type, const ChildRule& rule) {
    Bytes out;
    if (auto fault = walk_child_boxes_into(out, payload, type, rule)) return std::unexpected(std::move(*fault));
    return out;
}

std::expected<Bytes, std::string> build_movie_box(const SoundTrack& track, std::uint64_t first_offset, bool wide) {
    ByteView index = track.index;
    const std::vector<CopyChunk> chunks = joined_chunks(track.chunks);
    // Each container is rebuilt from its own payload straight into the one output; a failure below
    // is handed up as the answer. The sample table gets the copy's own chunks in every chunk table
    // and chunk map, and its sizes in one-size form when all are equal.
    ChildRule stbl_rule = [&](const BoxSpan& c, ByteView p, Bytes& out) -> ChildAnswer {
        if (c.is("stsd")) return track.description;
        if (c.is("stts") && !track.times.empty()) return track.times;
        if (c.is("stsz")) {
            const ByteView sizes = ByteView(track.sizes).subspan(8);
            if (auto one = one_size_table(sizes)) return std::move(*one);
            return track.sizes;
        }
        if (c.is("stsc")) {
            append_chunk_map(out, chunks);
            return Written{};
        }
        if (!c.is("stco") && !c.is("co64")) return KeepChild{};
        append_offset_table(out, chunks, first_offset, wide);
        return Written{};
    };
    auto container = [](const char* type, const ChildRule& inner) {
        return [type, &inner](const BoxSpan& c, ByteView p, Bytes& out) -> ChildAnswer {
            if (!c.is(type)) return KeepChild{};
            if (auto fault = walk_child_boxes_into(out, c.payload(p), type, inner)) return std::move(*fault);
            return Written{};
        };
    };
    const ChildRule minf_rule = container("stbl", stbl_rule);
    const ChildRule minf_in_mdia = container("minf", minf_rule);
    const ChildRule mdia_rule = [&](const BoxSpan& c, ByteView p, Bytes& out) -> ChildAnswer {
        if (c.is("mdhd") && track.media_duration) return media_header_lasting(c.payload(p), *track.media_duration);
        return minf_in_mdia(c, p, out);
    };
    const ChildRule mdia_in_trak = container("mdia", mdia_rule);
    ChildRule trak_rule = [&](const BoxSpan& c, ByteView p, Bytes& out) -> ChildAnswer {
        if (c.is("tref")) return Bytes{};
        return mdia_in_trak(c, p, out);
    };
    Bytes moov;
    // Room for the largest index the track can make: the source's, a description of its own, and a
    // table of 64-bit offsets. Only the bytes written take memory.
    moov.reserve(index.size() + track.description.size() + 16 + 8 * chunks.size() + 12 * chunks.size() + 64);
    moov.resize(8);
    // The copy holds the sound track alone: its movie lasts as long as that track, not as the video did.
    Bytes mvhd;
    if (track.movie_header.cut) append(mvhd, box_header(track.movie_header));
    append(mvhd, track.movie_header.cut ? track.movie_header.payload(index) : track.movie_header.whole(index));
    if (track.movie_duration)
        append(moov, movie_header_lasting(mvhd, *track.movie_duration));
    else
        append(moov, mvhd);
    if (auto fault = walk_child_boxes_into(moov, track.track.payload(index), "trak", trak_rule))
        return std::unexpected(std::move(*fault));
    const std::uint64_t size = moov.size();
    for (int i = 0; i < 4; ++i) moov[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::copy_n("moov", 4, moov.begin() + 4);
    return moov;
}

std::expected<void, int> write_sound_copy(const std::string& temp_path, ByteView ftyp, ByteView moov,
                                          ByteView mdat_header, const std::vector<SoundChunk>& chunks,
                                          const SourceFile& source) {
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return std::unexpected(errno);
    BufferedFile out(fd);
    auto fail = [&](int err) -> std::expected<void, int> {
        ::close(fd);
        return std::unexpected(err);
    };
    if (!out.write(ftyp) || !out.write(moov) || !out.write(mdat_header)) return fail(out.error());
    // Chunks that lie next to each other in the source are read as one run, in pieces of a fixed size.
    Bytes scratch;
    std::uint64_t run_at = 0, run_end = 0;
    auto copy_run = [&]() -> std::expected<void, int> {
        while (run_at < run_end) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(run_end - run_at, kCopyPiece));
            if (scratch.size() < piece) scratch.resize(piece);
            if (auto r = source.read_exact(run_at, {scratch.data(), piece}); !r) return std::unexpected(r.error());
            if (!out.write({scratch.data(), piece})) return std::unexpected(out.error());
            run_at += piece;
        }
        return {};
    };
    for (const SoundChunk& c : chunks) {
        if (c.bytes == 0) continue;
        if (c.offset != run_end || run_at == run_end) {
            if (auto r = copy_run(); !r) return fail(r.error());
            run_at = run_end = c.offset;
        }
        run_end += c.bytes;
    }
    if (auto r = copy_run(); !r) return fail(r.error());
    if (!out.drain()) return fail(out.error());
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

CopyLayout copy_layout(std::uint64_t total) {
    return {total > 2'147'483'647ULL, total >= 4'294'967'288ULL ? std::size_t{16} : std::size_t{8}};
}

SoundResult<SoundTrackCopy> copy_sound_track(const std::string& source_path, const std::string& dest_path) {
    auto found = find_sound_track(source_path);
    if (!found) return std::unexpected(found.error());
    const SoundTrack& track = *found;

    std::uint64_t total = 0;
    for (const SoundChunk& c : track.chunks) total += c.bytes;  // chunks lie in the file and never overlap
    const CopyLayout layout = copy_layout(total);
    const bool wide = layout.wide_offsets;
    const bool long_mdat = layout.mdat_header == 16;

    const Bytes ftyp = file_type_box();
    // The index's length does not depend on the offsets in it: built once to learn it, then again
    // with the chunks' places in the copy.
    std::uint64_t moov_size = 0;
    {
        auto probe = build_movie_box(track, 0, wide);
        if (!probe) return std::unexpected(SoundTrackFailure::unreadable(probe.error()));
        moov_size = probe->size();
    }
    auto moov = build_movie_box(track, ftyp.size() + moov_size + (long_mdat ? 16 : 8), wide);
    if (!moov) return std::unexpected(SoundTrackFailure::unreadable(moov.error()));

    Bytes mdat;
    if (long_mdat) {
        put32(mdat, 1);
        mdat.insert(mdat.end(), {'m', 'd', 'a', 't'});
        put64(mdat, total + 16);
    } else {
        put32(mdat, static_cast<std::uint32_t>(total + 8));
        mdat.insert(mdat.end(), {'m', 'd', 'a', 't'});
    }

    const std::string temp = temp_path_for(dest_path);
    if (auto w = write_sound_copy(temp, ftyp, *moov, mdat, track.chunks, track.source); !w) {
        ::unlink(temp.c_str());
        return std::unexpected(SoundTrackFailure::failed("writing the sound out (" + failure_class_phrase(w.error()) + ")"));
    }
    if (::rename(temp.c_str(), dest_path.c_str()) != 0)
        return std::unexpected(SoundTrackFailure::failed("keeping the copy (" + failure_class_phrase(errno) + ")"));
    struct stat st{};
    if (::stat(dest_path.c_str(), &st) != 0)
        return std::unexpected(SoundTrackFailure::failed("reading the copy back (" + failure_class_phrase(errno) + ")"));
    SoundTrackCopy out;
    out.bytes = static_cast<std::uint64_t>(st.st_size);
    out.duration_sec = track.duration_sec;
    std::uint64_t at = ftyp.size() + moov->size() + mdat.size();
    for (const SoundChunk& c : track.chunks) {
        at += c.bytes;
        if (!c.ends_apart) continue;
        if (out.ends_apart.size() == kMostEndsApart) {
            out.more_ends_apart = true;
            break;
        }
        out.ends_apart.push_back(at);
    }
    return out;
}

std::string sound_track_error_text(const SoundTrackFailure& failure) {
    switch (failure.kind) {
        case SoundTrackFailure::Kind::NoSound: return "nosound";
        case SoundTrackFailure::Kind::Unreadable: return "unreadable: " + failure.text;
        case SoundTrackFailure::Kind::Failed: return "failed: " + failure.text;
    }
    return "nosound";
}

}  // namespace mivo::service
