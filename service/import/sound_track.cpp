#include "service/import/sound_track.hpp"

#include "service/import/big_endian.hpp"
#include "service/import/index_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>

namespace mivo::service {
namespace {

std::unexpected<SoundTrackFailure> unreadable(std::string text) {
    return std::unexpected(SoundTrackFailure::unreadable(std::move(text)));
}

}  // namespace

namespace {

// The sample entries whose sound the copy carries, each with the box that tells its decoder how to
// decode it (beside the entry's fields, or in a QuickTime "wave" box): what the decoder reads in an
// MP4 or QuickTime file.
struct EntryKind {
    std::string_view entry;
    std::string_view setup;
};
constexpr EntryKind kEntryKinds[] = {{"mp4a", "esds"}, {"Opus", "dOps"}, {"fLaC", "dfLa"},
                                     {"alac", "alac"}, {"ac-3", "dac3"}, {"ec-3", "dec3"}};

const EntryKind* entry_kind(const BoxSpan& entry) {
    for (const EntryKind& k : kEntryKinds)
        if (entry.is(k.entry)) return &k;
    return nullptr;
}

}  // namespace

std::expected<std::optional<Bytes>, std::string> check_sound_description(ByteView stsd) {
    if (stsd.size() <= 7) return std::unexpected(std::string(kEndsEarly));
    if (be32(stsd, 4) != 1) return std::unexpected(std::string("a sound track with more than one description"));
    ByteView rest = stsd.subspan(8);
    auto entries = split_boxes(rest);
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty()) return std::unexpected(std::string("a sound track with no description"));
    const BoxSpan& entry = entries->front();
    const EntryKind* kind = entry_kind(entry);
    if (!kind) return std::optional<Bytes>{};
    ByteView e = entry.payload(rest);
    auto need = [&](std::size_t n) { return e.size() >= n; };
    if (e.size() <= 9) return std::unexpected(std::string(kEndsEarly));
    const std::uint16_t version = be16(e, 8);
    if (!need(18)) return std::unexpected(std::string(kEndsEarly));
    std::uint32_t channels = be16(e, 16);
    if (!need(28)) return std::unexpected(std::string(kEndsEarly));
    std::uint32_t rate = be32(e, 24) >> 16;
    std::size_t fixed = 0;
    if (version == 0) {
        fixed = 28;
    } else if (version == 1) {
        fixed = 44;
    } else if (version == 2) {
        fixed = 64;
        if (!need(40)) return std::unexpected(std::string(kEndsEarly));
        std::uint64_t bits = be64(e, 32);
        double f = 0;
        std::memcpy(&f, &bits, sizeof f);
        rate = (std::isnormal(f) && f > 0 && f < 65536.0) ? static_cast<std::uint32_t>(f) : 0;
        if (!need(44)) return std::unexpected(std::string(kEndsEarly));
        channels = be32(e, 40);
        if (channels > 65535) return std::unexpected(std::string("a sound track with too many channels"));
    } else {
        return std::unexpected("a sound description of version " + std::to_string(version));
    }
    ByteView tail = e.size() > fixed ? e.subspan(fixed) : ByteView{};
    auto children = split_boxes(tail);
    if (!children) return std::unexpected(children.error());
    ByteView setup;
    if (const BoxSpan* b = first_of(*children, kind->setup)) {
        setup = b->whole(tail);
    } else if (const BoxSpan* w = first_of(*children, "wave")) {
        ByteView wave = w->payload(tail);
        auto inner = split_boxes(wave);
        if (!inner) return std::unexpected(inner.error());
        if (const BoxSpan* b2 = first_of(*inner, kind->setup)) setup = b2->whole(wave);
    }
    // An AAC track without its setup is damage; an entry of another kind without one is no sound the
    // copy carries (another track may be).
    if (setup.empty()) {
        if (kind->entry != "mp4a") return std::optional<Bytes>{};
        return std::unexpected(std::string("an AAC track that does not say how to decode it"));
    }

    // The entry rebuilt plainly, of its own type: the fields of version 0 and the decoder's setup.
    Bytes entry_payload(28, 0);
    entry_payload[7] = 1;
    entry_payload[16] = static_cast<std::uint8_t>(channels >> 8);
    entry_payload[17] = static_cast<std::uint8_t>(channels);
    entry_payload[19] = 16;
    const std::uint32_t fixed_rate = rate << 16;
    for (int i = 0; i < 4; ++i) entry_payload[24 + i] = static_cast<std::uint8_t>(fixed_rate >> (24 - 8 * i));
    entry_payload.insert(entry_payload.end(), setup.begin(), setup.end());
    Bytes rebuilt = make_box(kind->entry, entry_payload);
    Bytes stsd_payload{0, 0, 0, 0, 0, 0, 0, 1};
    stsd_payload.insert(stsd_payload.end(), rebuilt.begin(), rebuilt.end());
    return std::optional<Bytes>(make_box("stsd", stsd_payload));
}

namespace {

// The three tables of a track's chunks, with their counts checked against their lengths.
struct ChunkTables {
    ByteView stsz, stco, stsc;
    bool wide = false;
    std::uint32_t constant = 0;
    std::uint64_t packets = 0, chunk_count = 0, runs = 0;
    bool sizes_short = false;  // the size table counts more packets than it sizes
};

// Fills `chunks` in chunk order, each bounded by the file's length; the text of the first fault.
std::optional<std::string> walk_chunks(const ChunkTables& t, std::uint64_t source_length,
                                       std::vector<SoundChunk>& chunks) {
    std::uint64_t run = 0;
    std::uint64_t n = 0;
    for (std::uint64_t c = 0; c < t.chunk_count; ++c) {
        while (run + 1 < t.runs && be32(t.stsc, static_cast<std::size_t>(8 + 12 * (run + 1))) <= c + 1) ++run;
        const std::uint64_t per_chunk = be32(t.stsc, static_cast<std::size_t>(12 + 12 * run));
        SoundChunk chunk;
        if (per_chunk > t.packets - n) return t.sizes_short ? "a sample table shorter than its count" : "more chunks than samples";
        chunk.packets = static_cast<std::uint32_t>(per_chunk);  // a 32-bit field of the map
        if (t.constant != 0) {
            // Every packet has the same size: the chunk's length in one step, however many it holds.
            chunk.bytes = per_chunk * t.constant;  // both below 2^32: no overflow
        } else {
            for (std::uint64_t k = 0; k < per_chunk; ++k) {
                const std::uint32_t size = be32(t.stsz, static_cast<std::size_t>(12 + 4 * (n + k)));
                // An AAC packet is never empty: a table that says so holds no sound to copy.
                if (size == 0) return "a sound packet of no bytes";
                chunk.bytes += size;
            }
        }
        n += per_chunk;
        chunk.offset = t.wide ? be64(t.stco, static_cast<std::size_t>(8 + 8 * c))
                              : be32(t.stco, static_cast<std::size_t>(8 + 4 * c));
        std::uint64_t end = 0;
        if (chunk.bytes > 0 && chunk.offset >= source_length) {
            chunk.lost = true;
            chunk.bytes = 0;
        } else if (__builtin_add_overflow(chunk.offset, chunk.bytes, &end) || end > source_length) {
            return "a chunk that lies outside the file";
        }
        chunks.push_back(chunk);
    }
    // Packets the size table counts beyond those the chunks hold are left out, as a player leaves
    // them: no chunk places them in the file.
    return std::nullopt;
}

// Whether every chunk that holds bytes starts at or after the end of the one before it: then no
// two share a byte. Chunks without bytes share nothing and are passed over.
bool rising_apart(const std::vector<SoundChunk>& chunks) {
    std::uint64_t end = 0;
    for (const SoundChunk& c : chunks) {
        if (c.bytes == 0) continue;
        if (c.offset < end) return false;
        end = c.offset + c.bytes;  // inside the file: no overflow
    }
    return true;
}

}  // namespace

SoundResult<std::vector<SoundChunk>> build_chunk_list(ByteView stbl, const std::vector<BoxSpan>& children,
                                                      std::uint64_t source_length) {
    const BoxSpan* stsz_box = first_of(children, "stsz");
    if (!stsz_box) return unreadable("no sample sizes");
    const BoxSpan* stsc_box = first_of(children, "stsc");
    if (!stsc_box) return unreadable("no chunk map");
    const BoxSpan* stco_box = first_of(children, "stco");
    ChunkTables t;
    t.wide = stco_box == nullptr;
    if (t.wide) stco_box = first_of(children, "co64");
    if (!stco_box) return unreadable("no chunk offsets");

    t.stsz = stsz_box->payload(stbl);
    if (t.stsz.size() < 12) return unreadable(std::string(kEndsEarly));
    t.constant = be32(t.stsz, 4);
    t.packets = be32(t.stsz, 8);
    if (t.constant == 1) return unreadable("sound counted in bytes rather than packets");
    // A count beyond the sizes the table holds claims packets it does not size: the sizes it holds
    // are the track's, as a player takes them, and the chunk map must place exactly those.
    if (t.constant == 0 && (t.stsz.size() - 12) / 4 < t.packets) {
        t.packets = (t.stsz.size() - 12) / 4;
        t.sizes_short = true;
    }

    t.stco = stco_box->payload(stbl);
    if (t.stco.size() < 8) return unreadable(std::string(kEndsEarly));
    t.chunk_count = be32(t.stco, 4);
    const std::uint64_t width = t.wide ? 8 : 4;
    // A count beyond the offsets the table holds claims chunks it does not place: the ones it holds
    // are the track's, as a player takes them.
    t.chunk_count = std::min<std::uint64_t>(t.chunk_count, (t.stco.size() - 8) / width);

    t.stsc = stsc_box->payload(stbl);
    if (t.stsc.size() < 8) return unreadable(std::string(kEndsEarly));
    t.runs = be32(t.stsc, 4);
    if ((t.stsc.size() - 8) / 12 < t.runs) return unreadable("a chunk map shorter than its count");
    std::uint32_t previous = 0;
    for (std::uint64_t r = 0; r < t.runs; ++r) {
        const std::uint32_t first = be32(t.stsc, static_cast<std::size_t>(8 + 12 * r));
        if (first == 0 || first <= previous) return unreadable("a chunk map out of order");
        previous = first;
    }
    if (t.runs == 0 || be32(t.stsc, 8) != 1) return unreadable("a chunk map that does not start at the first chunk");

    // The time table goes into the copy as it is: its count must fit its bytes, or no reader can use it.
    if (const BoxSpan* stts_box = first_of(children, "stts")) {
        const ByteView stts = stts_box->payload(stbl);
        if (stts.size() < 8) return unreadable(std::string(kEndsEarly));
        if ((stts.size() - 8) / 8 < be32(stts, 4)) return unreadable("a time table shorter than its count");
    }

    std::vector<SoundChunk> chunks;
    chunks.reserve(static_cast<std::size_t>(t.chunk_count));
    if (auto fault = walk_chunks(t, source_length, chunks)) return unreadable(std::move(*fault));
    if (t.packets == 0 || std::all_of(chunks.begin(), chunks.end(), [](const SoundChunk& c) { return c.lost || c.packets == 0; }))
        return std::unexpected(SoundTrackFailure::no_sound());

    // Two chunks that share bytes would copy the same bytes twice; a real file never does that. Real
    // files also lay their chunks out in order, which shows it in one pass; any other order is
    // sorted where it stands and the list made again in chunk order, so the table is never held twice.
    if (!rising_apart(chunks)) {
        std::sort(chunks.begin(), chunks.end(), [](const SoundChunk& a, const SoundChunk& b) { return a.offset < b.offset; });
        if (!rising_apart(chunks)) return unreadable("a chunk that overlaps another");
        chunks.clear();
        walk_chunks(t, source_length, chunks);  // the same tables: the same chunks, without a fault
    }
    return chunks;
}

std::optional<std::uint32_t> media_timescale(ByteView mdia, const std::vector<BoxSpan>& children) {
    const BoxSpan* mdhd_box = first_of(children, "mdhd");
    if (!mdhd_box) return std::nullopt;
    ByteView p = mdhd_box->payload(mdia);
    const std::size_t at = !p.empty() && p[0] == 1 ? 20 : 12;
    if (p.size() < at + 4) return std::nullopt;
    return be32(p, at);
}

std::expected<double, std::string> read_media_duration(ByteView mdia, const std::vector<BoxSpan>& children) {
    const BoxSpan* mdhd_box = first_of(children, "mdhd");
    if (!mdhd_box) return std::unexpected(std::string("no media header"));
    ByteView p = mdhd_box->payload(mdia);
    if (p.empty()) return std::unexpected(std::string(kEndsEarly));
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    if (p[0] == 1) {
        if (p.size() < 32) return std::unexpected(std::string(kEndsEarly));
        timescale = be32(p, 20);
        duration = be64(p, 24);
    } else {
        if (p.size() < 20) return std::unexpected(std::string(kEndsEarly));
        timescale = be32(p, 12);
        duration = be32(p, 16);
    }
    if (timescale == 0) return std::unexpected(std::string("a sound track with no clock"));
    return static_cast<double>(duration) / static_cast<double>(timescale);
}

namespace {

// A byte range of the source: [start, end).
struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The containers a reader of the index descends into; nothing real nests them deeper than
// kMaxIndexNesting.
bool is_container(const BoxSpan& b) {
    for (std::string_view t : {"trak", "mdia", "minf", "stbl", "udta", "edts", "dinf", "tref", "mvex", "ilst", "sinf",
                               "schi", "wave", "moov"})
        if (b.is(t)) return true;
    return false;
}

// Whether the containers in `range` nest at most `levels` deep. Every box is visited once, and no
// deeper than the bound: a chain of thousands costs what its first levels cost.
bool nests_within(ByteView range, int levels) {
    for (const BoxSpan& c : split_boxes_leniently(range)) {
        if (!is_container(c)) continue;
        if (levels == 0 || !nests_within(c.payload(range), levels - 1)) return false;
    }
    return true;
}

// The bytes that the other tracks' tables give their samples, sorted by start; a track whose tables
// cannot be read gives none (its damage is its own).
std::vector<Range> other_tracks_bytes(ByteView idx, const std::vector<BoxSpan>& top, const BoxSpan& sound,
                                      std::uint64_t source_length) {
    std::vector<Range> out;
    for (const BoxSpan& trak : top) {
        if (!trak.is("trak") || trak.box_start == sound.box_start) continue;
        const ByteView trak_payload = trak.payload(idx);
        ByteView at = trak_payload;
        std::vector<BoxSpan> children = split_boxes_leniently(at);
        bool found = true;
        for (std::string_view level : {"mdia", "minf", "stbl"}) {
            const BoxSpan* b = first_of(children, level);
            if (!b) {
                found = false;
                break;
            }
            at = b->payload(at);
            children = split_boxes_leniently(at);
        }
        if (!found) continue;
        auto chunks = build_chunk_list(at, children, source_length);
        if (!chunks) continue;
        for (const SoundChunk& c : *chunks)
            if (c.bytes > 0) out.push_back({c.offset, c.offset + c.bytes});  // inside the file: no overflow
    }
    std::sort(out.begin(), out.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    return out;
}

// Marks the sound chunks whose end does not touch the start of the next chunk in the file, of this
// track or another (whose byte ranges are sorted by start): bytes lie between them, or the sound
// chunk runs into the next one, a chunk of another track's samples (a size table that gives a packet
// more bytes than it has, in a file that interleaves tracks; or that other track's own damaged
// tables: what decodes tells which). Only sound chunks that lie in file order are looked at, as real
// files lay them out; in any other order none is marked. The last chunk in the file is never
// marked: what follows it is no chunk.
void mark_ends_apart(std::vector<SoundChunk>& chunks, const std::vector<Range>& others) {
    std::uint64_t reach = 0;
    for (const SoundChunk& c : chunks) {
        if (c.bytes == 0) continue;
        if (c.offset < reach) return;
        reach = c.offset + c.bytes;  // inside the file: no overflow
    }
    std::size_t other = 0;  // the first of the other tracks' ranges that starts after the chunk's start
    std::size_t next = 0;   // the next sound chunk that holds bytes, after the one looked at
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SoundChunk& c = chunks[i];
        if (c.bytes == 0) continue;
        const std::uint64_t end = c.offset + c.bytes;
        for (next = std::max(next, i + 1); next < chunks.size() && chunks[next].bytes == 0;) ++next;
        while (other < others.size() && others[other].start <= c.offset) ++other;
        std::uint64_t following = next < chunks.size() ? chunks[next].offset : ~0ULL;
        if (other < others.size()) following = std::min(following, others[other].start);
        c.ends_apart = following != ~0ULL && following != end;
    }
}

// Where a full box's duration lies in its payload (after version and flags): the version 1 layout has
// 64-bit times, any other the 32-bit ones. `before` is the bytes between the times and the duration
// (the time scale of "mvhd", the track id and a reserved word of "tkhd").
struct DurationField {
    std::size_t at = 0;
    std::size_t width = 0;
};
std::optional<DurationField> duration_field(ByteView payload, std::size_t before) {
    if (payload.empty()) return std::nullopt;
    const bool wide = payload[0] == 1;
    const DurationField f{4 + (wide ? 16 : 8) + before, wide ? std::size_t{8} : std::size_t{4}};
    if (payload.size() < f.at + f.width) return std::nullopt;
    return f;
}

std::uint64_t read_field(ByteView payload, DurationField f) {
    return f.width == 8 ? be64(payload, f.at) : be32(payload, f.at);
}

// The movie header's time scale, or nothing.
std::optional<std::uint32_t> movie_timescale(ByteView mvhd_payload) {
    if (mvhd_payload.empty()) return std::nullopt;
    const std::size_t at = mvhd_payload[0] == 1 ? 20 : 12;
    if (mvhd_payload.size() < at + 4) return std::nullopt;
    return be32(mvhd_payload, at);
}

// The sound track's length in the movie's time scale: its track header's duration where that says one
// (neither 0 nor all ones, which mean unknown), else its media length in that scale.
std::optional<std::uint64_t> track_movie_duration(ByteView mvhd_payload, ByteView trak_payload,
                                                  const std::vector<BoxSpan>& trak_children, double media_sec) {
    if (const BoxSpan* tkhd = first_of(trak_children, "tkhd")) {
        const ByteView p = tkhd->payload(trak_payload);
        if (auto f = duration_field(p, 8)) {
            const std::uint64_t d = read_field(p, *f);
            const std::uint64_t unknown = f->width == 8 ? ~0ULL : 0xFFFFFFFFULL;
            if (d != 0 && d != unknown) return d;
        }
    }
    const auto scale = movie_timescale(mvhd_payload);
    if (!scale || *scale == 0 || !(media_sec >= 0)) return std::nullopt;
    const double d = std::round(media_sec * *scale);
    if (!(d < 18446744073709551615.0)) return std::nullopt;
    return static_cast<std::uint64_t>(d);
}

// The "stsz" box of the packets the chunks hold: the source's sizes, counted as the chunks count them,
// the packets of lost chunks left out.
Bytes sizes_box(ByteView stsz, const std::vector<SoundChunk>& chunks) {
    std::uint64_t kept = 0;
    for (const SoundChunk& c : chunks)
        if (!c.lost) kept += c.packets;  // at most the table's 32-bit count
    const std::uint32_t constant = be32(stsz, 4);
    Bytes payload(stsz.begin(), stsz.begin() + 8);
    put32(payload, static_cast<std::uint32_t>(kept));
    if (constant == 0) {
        std::uint64_t first = 0;
        for (const SoundChunk& c : chunks) {
            const auto from = stsz.begin() + static_cast<std::ptrdiff_t>(12 + 4 * first);
            if (!c.lost) payload.insert(payload.end(), from, from + static_cast<std::ptrdiff_t>(4 * std::uint64_t{c.packets}));
            first += c.packets;
        }
    }
    return make_box("stsz", payload);
}

// The "stts" box of the packets the chunks hold, where the source's would not fit the copy: some
// chunks were lost (their packets' times are left out), or the source's times count more packets
// than the chunks hold (the times beyond them are left out); and the time the packets left out
// would have lasted, in the track's time scale. None when the source's table fits as it is, or the
// track has none.
struct KeptTimes {
    Bytes box;
    std::uint64_t lost_ticks = 0;
};
std::optional<KeptTimes> times_of_chunks(const BoxSpan* stts_box, ByteView stbl, const std::vector<SoundChunk>& chunks) {
    if (!stts_box) return std::nullopt;
    const ByteView stts = stts_box->payload(stbl);  // its count fits its bytes (build_chunk_list)
    const std::uint32_t runs = be32(stts, 4);
    std::uint64_t timed = 0, held = 0;
    for (std::uint32_t r = 0; r < runs; ++r) timed += be32(stts, 8 + 8 * std::size_t{r});
    for (const SoundChunk& c : chunks) held += c.packets;
    const bool lost = std::any_of(chunks.begin(), chunks.end(), [](const SoundChunk& c) { return c.lost; });
    if (!lost && timed <= held) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // count, delta
    KeptTimes kept;
    std::uint32_t run = 0;
    std::uint64_t left = runs > 0 ? be32(stts, 8) : 0;  // of the current run
    // Walks `packets` packets of the times: kept ones into `out`, the others' time into lost_ticks.
    auto walk = [&](std::uint64_t packets, bool keep) {
        for (std::uint64_t need = packets; need > 0 && run < runs;) {
            if (left == 0) {
                if (++run >= runs) break;
                left = be32(stts, 8 + 8 * std::size_t{run});
                continue;
            }
            const std::uint32_t delta = be32(stts, 12 + 8 * std::size_t{run});
            const std::uint64_t take = std::min(need, left);
            if (!keep) {
                kept.lost_ticks += take * delta;
            } else if (!out.empty() && out.back().second == delta) {
                out.back().first += static_cast<std::uint32_t>(take);  // no more than the table's 32-bit count
            } else {
                out.emplace_back(static_cast<std::uint32_t>(take), delta);
            }
            need -= take;
            left -= take;
        }
    };
    for (const SoundChunk& c : chunks) walk(c.packets, !c.lost);
    if (timed > held) walk(timed - held, false);
    Bytes payload(stts.begin(), stts.begin() + 4);
    put32(payload, static_cast<std::uint32_t>(out.size()));
    for (const auto& [count, delta] : out) {
        put32(payload, count);
        put32(payload, delta);
    }
    kept.box = make_box("stts", payload);
    return kept;
}

}  // namespace

Bytes movie_header_lasting(ByteView mvhd, std::uint64_t duration) {
    Bytes out(mvhd.begin(), mvhd.end());
    if (mvhd.size() < 8) return out;
    const std::size_t header = be32(mvhd, 0) == 1 ? 16 : 8;
    if (mvhd.size() < header) return out;
    const auto f = duration_field(mvhd.subspan(header), 4);
    if (!f) return out;
    if (f->width == 4) duration = std::min<std::uint64_t>(duration, 0xFFFFFFFFULL);
    for (std::size_t i = 0; i < f->width; ++i)
        out[header + f->at + i] = static_cast<std::uint8_t>(duration >> (8 * (f->width - 1 - i)));
    return out;
}

Bytes media_header_lasting(ByteView mdhd_payload, std::uint64_t duration) {
    Bytes payload(mdhd_payload.begin(), mdhd_payload.end());
    if (const auto f = duration_field(mdhd_payload, 4)) {
        if (f->width == 4) duration = std::min<std::uint64_t>(duration, 0xFFFFFFFFULL);
        for (std::size_t i = 0; i < f->width; ++i)
            payload[f->at + i] = static_cast<std::uint8_t>(duration >> (8 * (f->width - 1 - i)));
    }
    return make_box("mdhd", payload);
}

namespace {

// The boxes of a sound track that the copy reads, split out of the index (views into it), and its
// rebuilt sample description.
struct SoundBoxes {
    ByteView trak_payload;
    std::vector<BoxSpan> trak_children;
    ByteView mdia_payload;
    std::vector<BoxSpan> mdia_children;
    ByteView stbl_payload;
    std::vector<BoxSpan> stbl_children;
    Bytes description;
};

// The sound track's boxes when `trak` is a sound track of a kind the copy carries; none for a track
// of another kind (or a sound of a kind the copy does not carry); a failure for a sound track that
// lacks a table the copy needs.
SoundResult<std::optional<SoundBoxes>> sound_boxes(ByteView idx, const BoxSpan& trak) {
    SoundBoxes b;
    b.trak_payload = trak.payload(idx);
    b.trak_children = split_boxes_leniently(b.trak_payload);
    const BoxSpan* mdia = first_of(b.trak_children, "mdia");
    if (!mdia) return std::nullopt;
    b.mdia_payload = mdia->payload(b.trak_payload);
    b.mdia_children = split_boxes_leniently(b.mdia_payload);
    const BoxSpan* hdlr = first_of(b.mdia_children, "hdlr");
    if (!hdlr || hdlr->payload_size < 12) return std::nullopt;
    if (std::memcmp(hdlr->payload(b.mdia_payload).data() + 8, "soun", 4) != 0) return std::nullopt;

    const BoxSpan* minf = first_of(b.mdia_children, "minf");
    if (!minf) return unreadable("no media info");
    ByteView minf_payload = minf->payload(b.mdia_payload);
    const std::vector<BoxSpan> minf_children = split_boxes_leniently(minf_payload);
    const BoxSpan* stbl = first_of(minf_children, "stbl");
    if (!stbl) return unreadable("no sample table");
    b.stbl_payload = stbl->payload(minf_payload);
    b.stbl_children = split_boxes_leniently(b.stbl_payload);
    const BoxSpan* stsd = first_of(b.stbl_children, "stsd");
    if (!stsd) return unreadable("no sample description");
    auto description = check_sound_description(stsd->payload(b.stbl_payload));
    if (!description) return unreadable(description.error());
    if (!description->has_value()) return std::nullopt;
    b.description = std::move(**description);
    return b;
}

// The sound track made of its boxes: the chunks the copy streams, their sizes and (where the
// source's do not fit them) their times, and how long the track lasts in its own and the movie's
// time scale. `index` is what `idx`, `mvhd`, `trak` and `b` are views of.
SoundResult<SoundTrack> sound_track_of(SourceFile source, std::uint64_t length, Bytes index,
                                       const std::vector<BoxSpan>& top, const BoxSpan& mvhd, const BoxSpan& trak,
                                       SoundBoxes b) {
    ByteView idx = index;
    auto chunks = build_chunk_list(b.stbl_payload, b.stbl_children, length);
    if (!chunks) return std::unexpected(chunks.error());
    mark_ends_apart(*chunks, other_tracks_bytes(idx, top, trak, length));
    // Whether the packets the tables place are the sound's frames is the decoder's to say, of
    // the copy (service/import/sound_judge.hpp).
    const ByteView stsz = first_of(b.stbl_children, "stsz")->payload(b.stbl_payload);
    auto duration = read_media_duration(b.mdia_payload, b.mdia_children);
    if (!duration) return unreadable(duration.error());

    SoundTrack out;
    out.source_length = length;
    out.movie_header = mvhd;
    out.track = trak;
    out.description = std::move(b.description);
    out.sizes = sizes_box(stsz, *chunks);
    if (auto times = times_of_chunks(first_of(b.stbl_children, "stts"), b.stbl_payload, *chunks)) {
        out.times = std::move(times->box);
        // The media lasts as long as the packets kept; the copy's media header says so too, so
        // that the copy reads back as long as the source's track does.
        const ByteView mdhd = first_of(b.mdia_children, "mdhd")->payload(b.mdia_payload);  // read above
        const auto scale = media_timescale(b.mdia_payload, b.mdia_children);
        if (auto f = duration_field(mdhd, 4); f && scale && *scale > 0) {
            const std::uint64_t ticks = read_field(mdhd, *f);
            const std::uint64_t kept = ticks > times->lost_ticks ? ticks - times->lost_ticks : 0;
            out.media_duration = kept;
            *duration = static_cast<double>(kept) / static_cast<double>(*scale);
        }
    }
    out.chunks = std::move(*chunks);
    out.duration_sec = *duration;
    out.movie_duration = track_movie_duration(mvhd.payload(idx), b.trak_payload, b.trak_children, *duration);
    out.index = std::move(index);  // the views stay good: a moved vector keeps its bytes
    out.source = std::move(source);
    return out;
}

}  // namespace

SoundResult<SoundTrack> find_sound_track(const std::string& source_path) {
    int fd = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable("the video could not be opened (" + failure_class_phrase(errno) + ")");
    return find_sound_track(SourceFile(fd));
}

SoundResult<SoundTrack> find_sound_track(SourceFile source) {
    struct stat st{};
    if (::fstat(source.fd(), &st) != 0) return unreadable(read_failure_text(errno));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    auto index = read_last_index(source, length);
    if (!index) return std::unexpected(index.error());

    ByteView idx = *index;
    const std::vector<BoxSpan> top = split_boxes_leniently(idx);
    if (!nests_within(idx, kMaxIndexNesting)) return unreadable("boxes nested deeper than any real file's");
    if (first_of(top, "mvex")) return unreadable("a fragmented file");
    const BoxSpan* mvhd = first_of(top, "mvhd");
    if (!mvhd) return unreadable("no movie header");

    for (const BoxSpan& trak : top) {
        if (!trak.is("trak")) continue;
        auto boxes = sound_boxes(idx, trak);
        if (!boxes) return std::unexpected(boxes.error());
        if (!boxes->has_value()) continue;
        return sound_track_of(std::move(source), length, std::move(*index), top, *mvhd, trak, std::move(**boxes));
    }
    return std::unexpected(SoundTrackFailure::no_sound());
}

}  // namespace mivo::service
