// A small builder of MP4 boxes for the import tests: big-endian fields, boxes with 8- or 16-byte
// headers, and a whole file with one sound track whose tables a test can change before building.
#pragma once
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::service::testing {

using Raw = std::vector<std::uint8_t>;

inline Raw cat(std::initializer_list<Raw> parts) {
    Raw out;
    for (const Raw& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Raw u8(std::uint8_t v) { return {v}; }
inline Raw u16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Raw u32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
inline Raw u64(std::uint64_t v) { return cat({u32(std::uint32_t(v >> 32)), u32(std::uint32_t(v))}); }
inline Raw f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return u64(bits);
}
inline Raw txt(std::string_view s) { return Raw(s.begin(), s.end()); }
inline Raw zeros(std::size_t n) { return Raw(n, 0); }

inline Raw box(std::string_view type, std::initializer_list<Raw> parts) {
    Raw payload = cat(parts);
    return cat({u32(std::uint32_t(payload.size() + 8)), txt(type), payload});
}
// The same box with a 64-bit size.
inline Raw box64(std::string_view type, std::initializer_list<Raw> parts) {
    Raw payload = cat(parts);
    return cat({u32(1), txt(type), u64(payload.size() + 16), payload});
}
inline Raw full(std::string_view type, std::uint8_t version, std::initializer_list<Raw> parts) {
    Raw payload = cat(parts);
    return box(type, {u8(version), zeros(3), payload});
}

// An esds for AAC-LC, 44.1 kHz, stereo (what a decoder needs to open the stream).
inline Raw aac_esds() {
    return full("esds", 0,
                {Raw{0x03, 0x19, 0x00, 0x01, 0x00,                                       // ES descriptor
                     0x04, 0x11, 0x40, 0x15, 0x00, 0x06, 0x00, 0x00, 0x01, 0xF4, 0x00,   // decoder config
                     0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x12, 0x10,                     // AAC-LC 44.1k 2ch
                     0x06, 0x01, 0x02}});
}

// The common start of every sound sample entry: reserved, data reference index, version.
inline Raw entry_head(std::uint16_t version) { return cat({zeros(6), u16(1), u16(version), zeros(6)}); }

inline Raw mp4a_v0(std::uint16_t channels, std::uint32_t rate, const Raw& tail) {
    return box("mp4a", {entry_head(0), u16(channels), u16(16), zeros(4), u32(rate << 16), tail});
}
inline Raw mp4a_v1(std::uint16_t channels, std::uint32_t rate, const Raw& tail) {
    return box("mp4a", {entry_head(1), u16(channels), u16(16), u16(0xFFFE), u16(0), u32(rate << 16),
                        u32(1024), u32(0), u32(4), u32(2), tail});
}
inline Raw mp4a_v2(std::uint32_t channels, double rate, const Raw& tail) {
    return box("mp4a", {entry_head(2), u16(3), u16(16), u16(0xFFFE), u16(0), u32(0x00010000), u32(72),
                        f64(rate), u32(channels), u32(0x7F000000), u32(16), u32(0), u32(4), u32(1024), tail});
}
inline Raw stsd_of(const Raw& entry) { return full("stsd", 0, {u32(1), entry}); }

inline Raw hdlr(std::string_view kind) { return full("hdlr", 0, {u32(0), txt(kind), zeros(12), u8(0)}); }
inline Raw mdhd_v0(std::uint32_t timescale, std::uint32_t duration) {
    return full("mdhd", 0, {u32(0), u32(0), u32(timescale), u32(duration), u16(0x55C4), u16(0)});
}
inline Raw mvhd() {
    return full("mvhd", 0, {u32(0), u32(0), u32(1000), u32(1000), u32(0x00010000), u16(0x0100), zeros(10),
                            u32(0x00010000), zeros(12), u32(0x00010000), zeros(12), u32(0x40000000), zeros(24),
                            u32(3)});
}
inline Raw tkhd(std::uint32_t id) {
    return full("tkhd", 0, {u32(0), u32(0), u32(id), u32(0), u32(1000), zeros(8), u16(0), u16(0), u16(0x0100),
                            u16(0), u32(0x00010000), zeros(12), u32(0x00010000), zeros(12), u32(0x40000000),
                            u32(0), u32(0)});
}

// One sound track with its tables in pieces that a test may replace.
struct SoundTrackParts {
    Raw stsd = stsd_of(mp4a_v0(2, 44100, aac_esds()));
    Raw stsz;  // filled by the file builder unless set
    Raw stsc;
    Raw offsets;  // "stco" or "co64"; filled unless set
    bool wide_offsets = false;
    Raw mdhd = mdhd_v0(44100, 44100);
    Raw stts;  // filled by the file builder unless set
    Raw extra_trak;  // more children of "trak" (a "tref", an "edts")
    Raw extra_stbl;
    bool has_minf = true;
    std::string handler = "soun";
};

struct Mp4Parts {
    // Packet sizes per chunk; packet bytes are numbered so every packet is distinct.
    std::vector<std::vector<std::uint32_t>> chunks{{100, 120, 90}, {110, 100}};
    SoundTrackParts sound;
    Raw before_sound_trak;  // a video track or another track
    Raw extra_moov;         // "udta", "meta", a second "mvex"...
    Raw before_moov;        // top-level boxes before the index
    Raw after_all;          // top-level bytes after everything
    bool ftyp = true;
    bool moov_first = false;  // index before the media data
    // Where the chunks lie in the media data: in this order of chunk numbers (default: chunk order),
    // each after `gap` filler bytes.
    std::vector<std::size_t> file_order;
    std::uint32_t gap = 0;
    // When set, every packet is these bytes (and every size in `chunks` their length).
    Raw every_packet;
};

// An esds for AAC-LC, 44.1 kHz, mono.
inline Raw aac_esds_mono() {
    Raw e = aac_esds();
    e[e.size() - 4] = 0x08;  // channel configuration 1
    return e;
}

// The smallest mono AAC frame: a single channel element with no bands, then END (4 bytes).
inline Raw silent_mono_frame() { return {0x00, 0xC8, 0x00, 0x07}; }

// A packet of `size` bytes framed as an AAC frame of the stereo setup of aac_esds(): a channel pair
// element without a common window, no bands and no prediction, counting bytes from `counter` on,
// and the END element with its padding as the last byte. Shorter than 5 bytes: counting bytes only.
inline Raw aac_frame(std::uint32_t size, std::uint32_t& counter) {
    Raw out;
    for (std::uint32_t i = 0; i < size; ++i) out.push_back(std::uint8_t(counter++ * 7 + 3));
    if (size >= 5) {
        const std::uint8_t head[] = {0x20, 0x80, 0x00, 0x00};
        std::copy(std::begin(head), std::end(head), out.begin());
        out.back() = 0xE0;
    }
    return out;
}

// Every packet lasts 1024 samples.
inline Raw stts_for(std::uint32_t packets) { return full("stts", 0, {u32(1), u32(packets), u32(1024)}); }

inline Raw sound_trak(const SoundTrackParts& s, const Raw& stsz, const Raw& stsc, const Raw& offsets,
                      const Raw& stts = stts_for(1)) {
    Raw stbl = box("stbl", {s.stsd, stts, s.stsc.empty() ? stsc : s.stsc,
                            s.stsz.empty() ? stsz : s.stsz, s.offsets.empty() ? offsets : s.offsets, s.extra_stbl});
    Raw minf = s.has_minf ? box("minf", {full("smhd", 0, {u32(0)}), box("dinf", {full("dref", 0, {u32(1), full("url ", 1, {})})}), stbl})
                          : Raw{};
    return box("trak", {tkhd(2), s.extra_trak, box("mdia", {s.mdhd, hdlr(s.handler), minf})});
}

struct BuiltMp4 {
    Raw bytes;
    Raw sound;  // every packet of the sound track, in order
};

inline BuiltMp4 build_mp4(const Mp4Parts& m) {
    BuiltMp4 out;
    Raw ftyp = m.ftyp ? box("ftyp", {txt("isom"), u32(512), txt("isommp41")}) : Raw{};
    // Packets are framed as AAC frames of the stereo setup (a channel pair element first, the END
    // element last) and hold counting bytes between, so a moved or repeated packet shows.
    std::vector<Raw> chunk_bytes;
    std::uint32_t counter = 0;
    std::vector<std::uint32_t> sizes;
    for (const auto& chunk : m.chunks) {
        Raw c;
        for (std::uint32_t size : chunk) {
            sizes.push_back(size);
            const Raw frame = m.every_packet.empty() ? aac_frame(size, counter) : m.every_packet;
            c.insert(c.end(), frame.begin(), frame.end());
        }
        chunk_bytes.push_back(c);
        out.sound.insert(out.sound.end(), c.begin(), c.end());
    }
    auto append = [](Raw& to, const Raw& more) { to.insert(to.end(), more.begin(), more.end()); };
    Raw stsz = full("stsz", 0, {u32(0), u32(std::uint32_t(sizes.size())), [&] {
                                    Raw r;
                                    for (auto s : sizes) append(r, u32(s));
                                    return r;
                                }()});
    // One run per chunk keeps any chunk shape valid.
    Raw runs;
    for (std::size_t i = 0; i < m.chunks.size(); ++i)
        append(runs, cat({u32(std::uint32_t(i + 1)), u32(std::uint32_t(m.chunks[i].size())), u32(1)}));
    Raw stsc = full("stsc", 0, {u32(std::uint32_t(m.chunks.size())), runs});

    Raw data;
    std::vector<std::uint64_t> placed(chunk_bytes.size(), 0);
    std::vector<std::size_t> order = m.file_order;
    if (order.empty())
        for (std::size_t i = 0; i < chunk_bytes.size(); ++i) order.push_back(i);
    for (std::size_t i : order) {
        data.insert(data.end(), m.gap, std::uint8_t(0xEE));
        placed[i] = data.size();
        data.insert(data.end(), chunk_bytes[i].begin(), chunk_bytes[i].end());
    }
    auto make_moov = [&](std::uint64_t data_start) {
        Raw table;
        for (std::uint64_t at : placed) {
            at += data_start;
            append(table, m.sound.wide_offsets ? u64(at) : u32(std::uint32_t(at)));
        }
        Raw offsets = full(m.sound.wide_offsets ? "co64" : "stco", 0, {u32(std::uint32_t(chunk_bytes.size())), table});
        return box("moov", {mvhd(), m.before_sound_trak,
                            sound_trak(m.sound, stsz, stsc, offsets,
                                       m.sound.stts.empty() ? stts_for(std::uint32_t(sizes.size())) : m.sound.stts),
                            m.extra_moov});
    };
    Raw mdat_head = cat({u32(std::uint32_t(data.size() + 8)), txt("mdat")});
    if (m.moov_first) {
        std::uint64_t moov_size = make_moov(0).size();
        Raw moov = make_moov(ftyp.size() + m.before_moov.size() + moov_size + 8);
        out.bytes = cat({ftyp, m.before_moov, moov, mdat_head, data, m.after_all});
    } else {
        std::uint64_t start = ftyp.size() + m.before_moov.size() + 8;
        out.bytes = cat({ftyp, m.before_moov, mdat_head, data, make_moov(start), m.after_all});
    }
    return out;
}

// A video track whose tables must never be read.
inline Raw video_trak() {
    return box("trak", {tkhd(1), box("mdia", {mdhd_v0(90000, 90000), hdlr("vide"),
                                              box("minf", {u32(9999), txt("stbl")})})});  // broken on purpose
}

}  // namespace mivo::service::testing
