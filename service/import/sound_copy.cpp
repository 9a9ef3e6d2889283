#include "service/import/sound_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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

Bytes offset_table(const std::vector<std::uint64_t>& offsets, bool wide) {
    Bytes payload{0, 0, 0, 0};
    put32(payload, static_cast<std::uint32_t>(offsets.size()));
    for (std::uint64_t o : offsets) {
        if (wide) put64(payload, o);
        else put32(payload, static_cast<std::uint32_t>(o));
    }
    return make_box(wide ? "co64" : "stco", payload);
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
    auto children = split_boxes(payload);
    if (!children) return std::unexpected(children.error());
    Bytes out;
    for (const BoxSpan& child : *children) {
        ChildAnswer answer = rule(child, payload);
        if (std::holds_alternative<KeepChild>(answer)) append(out, child.whole(payload));
        else if (auto* b = std::get_if<Bytes>(&answer)) append(out, *b);
        else return std::unexpected(std::get<std::string>(answer));
    }
    return make_box(type, out);
}

std::expected<Bytes, std::string> build_movie_box(const SoundTrack& track, const std::vector<std::uint64_t>& offsets,
                                                  bool wide) {
    ByteView index = track.index;
    // Each container is rebuilt from its own payload; a failure below is handed up as the answer.
    ChildRule stbl_rule = [&](const BoxSpan& c, ByteView) -> ChildAnswer {
        if (c.is("stsd")) return track.description;
        if (c.is("stco") || c.is("co64")) return offset_table(offsets, wide);
        return KeepChild{};
    };
    ChildRule minf_rule = [&](const BoxSpan& c, ByteView p) -> ChildAnswer {
        if (!c.is("stbl")) return KeepChild{};
        auto b = walk_child_boxes(c.payload(p), "stbl", stbl_rule);
        if (!b) return b.error();
        return std::move(*b);
    };
    ChildRule mdia_rule = [&](const BoxSpan& c, ByteView p) -> ChildAnswer {
        if (!c.is("minf")) return KeepChild{};
        auto b = walk_child_boxes(c.payload(p), "minf", minf_rule);
        if (!b) return b.error();
        return std::move(*b);
    };
    ChildRule trak_rule = [&](const BoxSpan& c, ByteView p) -> ChildAnswer {
        if (c.is("tref")) return Bytes{};
        if (!c.is("mdia")) return KeepChild{};
        auto b = walk_child_boxes(c.payload(p), "mdia", mdia_rule);
        if (!b) return b.error();
        return std::move(*b);
    };
    auto trak = walk_child_boxes(track.track.payload(index), "trak", trak_rule);
    if (!trak) return trak;
    Bytes payload;
    append(payload, track.movie_header.whole(index));
    append(payload, *trak);
    return make_box("moov", payload);
}

std::expected<void, int> write_sound_copy(const std::string& temp_path, ByteView ftyp, ByteView moov,
                                          ByteView mdat_header, const std::vector<SoundChunk>& chunks,
                                          const SourceFile& source) {
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno);
    BufferedFile out(fd);
    auto fail = [&](int err) -> std::expected<void, int> {
        ::close(fd);
        return std::unexpected(err);
    };
    if (!out.write(ftyp) || !out.write(moov) || !out.write(mdat_header)) return fail(out.error());
    Bytes scratch;
    for (const SoundChunk& c : chunks) {
        std::uint64_t done = 0;
        while (done < c.bytes) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(c.bytes - done, kCopyPiece));
            if (scratch.size() < piece) scratch.resize(piece);
            auto r = source.read_exact(c.offset + done, {scratch.data(), piece});
            if (!r) return fail(r.error());
            if (!out.write({scratch.data(), piece})) return fail(out.error());
            done += piece;
        }
    }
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
    std::vector<std::uint64_t> offsets(track.chunks.size(), 0);
    auto probe = build_movie_box(track, offsets, wide);
    if (!probe) return std::unexpected(SoundTrackFailure::unreadable(probe.error()));
    std::uint64_t at = ftyp.size() + probe->size() + (long_mdat ? 16 : 8);
    for (std::size_t i = 0; i < track.chunks.size(); ++i) {
        offsets[i] = at;
        at += track.chunks[i].bytes;
    }
    auto moov = build_movie_box(track, offsets, wide);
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
    return SoundTrackCopy{static_cast<std::uint64_t>(st.st_size), track.duration_sec};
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
