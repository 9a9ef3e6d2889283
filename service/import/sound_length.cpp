#include "service/import/sound_length.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>

#include "codec/ogg_opus/ogg_tail.hpp"
#include "service/import/sound_track.hpp"

namespace mivo::service {
namespace {

// The file by position; every read stays inside the size measured when it was opened.
struct File {
    const SourceFile& source;
    std::uint64_t size = 0;

    bool read(std::uint64_t at, std::span<std::uint8_t> out) const {
        if (at > size || out.size() > size - at) return false;
        return source.read_exact(at, out).has_value();
    }
    // Up to `n` bytes from `at`, fewer where the file ends.
    Bytes read_up_to(std::uint64_t at, std::size_t n) const {
        if (at >= size) return {};
        Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at)));
        if (!read(at, out)) return {};
        return out;
    }
};

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
bool starts(std::span<const std::uint8_t> bytes, std::string_view with, std::size_t at = 0) {
    return bytes.size() >= at + with.size() && std::memcmp(bytes.data() + at, with.data(), with.size()) == 0;
}

std::optional<double> positive(double sec) {
    if (std::isfinite(sec) && sec > 0) return sec;
    return std::nullopt;
}

// Sound whose length the headers tell (none when they tell a length that is no length).
SoundLength told(double sec) { return positive(sec); }
// Sound whose headers do not say how long it plays.
SoundLength untold() { return std::optional<double>{}; }
SoundLength no_sound() { return std::unexpected(SoundTrackFailure::no_sound()); }
SoundLength unreadable(std::string text) { return std::unexpected(SoundTrackFailure::unreadable(std::move(text))); }

// ---- WAV ----

SoundLength wav_length(const File& f) {
    std::optional<std::uint32_t> byte_rate;
    std::uint64_t at = 12;
    for (int chunk = 0; chunk < 4096 && at <= f.size && f.size - at >= 8; ++chunk) {
        std::array<std::uint8_t, 8> head{};
        if (!f.read(at, head)) return unreadable("a WAV chunk header that cannot be read");
        const std::uint32_t n = le32(head.data() + 4);
        const std::uint64_t body = at + 8;
        if (starts(head, "fmt ")) {
            std::array<std::uint8_t, 16> fmt{};
            if (n < fmt.size() || !f.read(body, fmt)) return unreadable("a WAV format chunk that is cut short");
            byte_rate = le32(fmt.data() + 8);
        } else if (starts(head, "data")) {
            if (!byte_rate) return unreadable("WAV sound without a format chunk before it");
            if (*byte_rate == 0) return unreadable("a WAV format of 0 bytes a second");
            // A writer that streams leaves the size at all ones (or at 0); a file cut short holds less.
            const std::uint64_t held = f.size - body;
            const std::uint64_t bytes = n == 0 ? held : std::min<std::uint64_t>(n, held);
            if (bytes == 0) return no_sound();
            return told(double(bytes) / *byte_rate);
        }
        at = body + n + (n & 1);
    }
    if (!byte_rate) return unreadable("a WAV file without a format chunk");
    return no_sound();  // no sound data in it
}

// ---- FLAC ----

// The length STREAMINFO's first 18 bytes give; a sample count of 0 is one the encoder did not know.
SoundLength streaminfo_length(std::span<const std::uint8_t> info) {
    if (info.size() < 18) return unreadable("a FLAC STREAMINFO that is cut short");
    const std::uint32_t rate = std::uint32_t(info[10]) << 12 | std::uint32_t(info[11]) << 4 | info[12] >> 4;
    const std::uint64_t samples = std::uint64_t(info[13] & 0x0F) << 32 | be32(info.data() + 14);
    if (rate == 0) return unreadable("a FLAC stream at 0 samples a second");
    if (samples == 0) return untold();
    return told(double(samples) / rate);
}

SoundLength flac_length(const File& f) {
    auto head = f.read_up_to(0, 4 + 4 + 18);
    // The first metadata block is always STREAMINFO (type 0) of 34 bytes.
    if (head.size() < 26 || (head[4] & 0x7F) != 0) return unreadable("a FLAC file without STREAMINFO");
    return streaminfo_length(std::span(head).subspan(8));
}

// ---- Ogg ----

SoundLength ogg_length(const File& f) {
    auto page = f.read_up_to(0, 27 + 255 + 64);
    if (page.size() < 27 || page[4] != 0) return unreadable("a damaged first Ogg page");
    const std::size_t segments = page[26];
    if (page.size() < 27 + segments) return unreadable("a damaged first Ogg page");
    std::size_t first = 0;  // the first packet's length: its lacing values up to one below 255
    for (std::size_t i = 0; i < segments; ++i) {
        first += page[27 + i];
        if (page[27 + i] < 255) break;
    }
    auto packet = std::span<const std::uint8_t>(page).subspan(27 + segments);
    packet = packet.first(std::min(packet.size(), first));

    std::uint64_t rate = 0, pre_skip = 0;
    if (starts(packet, "OpusHead") && packet.size() >= 19) {
        rate = 48000;  // Opus counts its granule positions at 48 kHz whatever its input was
        pre_skip = le16(packet.data() + 10);
    } else if (starts(packet, "\x01vorbis") && packet.size() >= 30) {
        rate = le32(packet.data() + 12);
    } else if (starts(packet, "\x7F" "FLAC") && starts(packet, "fLaC", 9) && packet.size() >= 17 + 18) {
        auto info = packet.subspan(17);
        rate = std::uint32_t(info[10]) << 12 | std::uint32_t(info[11]) << 4 | info[12] >> 4;
    } else if (starts(packet, "Speex   ") && packet.size() >= 40) {
        rate = le32(packet.data() + 36);
    }
    if (rate == 0) return no_sound();  // no sound codec Mivo knows begins the stream

    const std::uint64_t tail_bytes = std::min<std::uint64_t>(f.size, codec::kOggTailBytes);
    auto tail = f.read_up_to(f.size - tail_bytes, static_cast<std::size_t>(tail_bytes));
    auto last = codec::find_last_ogg_page(tail);
    if (!last) return untold();
    if (last->granule <= pre_skip) return no_sound();  // the headers and nothing after them
    return told(double(last->granule - pre_skip) / double(rate));
}

// ---- MP3 and ADTS AAC ----

// Where the sound starts after the ID3v2 tags at the front (a file may carry more than one).
std::uint64_t after_id3v2(const File& f) {
    std::uint64_t at = 0;
    for (int tag = 0; tag < 16; ++tag) {
        std::array<std::uint8_t, 10> h{};
        if (!f.read(at, h) || !starts(h, "ID3")) break;
        std::uint64_t size = 0;
        for (int i = 6; i < 10; ++i) size = size << 7 | (h[i] & 0x7F);  // "syncsafe": 7 bits a byte
        at += 10 + size + ((h[5] & 0x10) ? 10 : 0);                      // a footer repeats the header
    }
    return at;
}

struct MpegFrame {
    bool first_version = false;  // MPEG-1 (else 2 or 2.5)
    int layer = 0;               // 1, 2 or 3
    bool mono = false;
    std::uint32_t bit_rate = 0;  // bits a second
    std::uint32_t rate = 0;
    std::uint32_t samples = 0;
    std::uint32_t bytes = 0;
};

std::optional<MpegFrame> mpeg_frame(std::span<const std::uint8_t> h) {
    if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const int layer_bits = (h[1] >> 1) & 3;
    const int bit_rate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3;
    if (version == 1 || layer_bits == 0 || bit_rate_index == 0 || bit_rate_index == 15 || rate_index == 3)
        return std::nullopt;
    static constexpr std::uint16_t kRates[3] = {44100, 48000, 32000};
    static constexpr std::uint16_t kKbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 and 2.5 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 and 2.5 layers II, III
    };
    MpegFrame m;
    m.first_version = version == 3;
    m.layer = 4 - layer_bits;
    m.mono = (h[3] >> 6) == 3;
    const int table = m.first_version ? m.layer - 1 : (m.layer == 1 ? 3 : 4);
    m.bit_rate = kKbps[table][bit_rate_index] * 1000u;
    m.rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    m.samples = m.layer == 1 ? 384 : (m.layer == 3 && !m.first_version) ? 576 : 1152;
    const std::uint32_t padding = (h[2] >> 1) & 1;
    m.bytes = m.layer == 1 ? (12 * m.bit_rate / m.rate + padding) * 4 : m.samples / 8 * m.bit_rate / m.rate + padding;
    return m;
}

// The first frame header that the next frame's header confirms (a lone 0xFF 0xE0 in a tag's
// padding or in junk is no frame).
std::optional<std::pair<std::uint64_t, MpegFrame>> first_mpeg_frame(const File& f, std::uint64_t from) {
    auto bytes = f.read_up_to(from, 65536 + 4);
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        auto m = mpeg_frame(std::span(bytes).subspan(i, 4));
        if (!m) continue;
        const std::uint64_t at = from + i;
        std::array<std::uint8_t, 4> next{};
        if (at + m->bytes == f.size) return std::pair(at, *m);
        if (!f.read(at + m->bytes, next)) continue;
        auto n = mpeg_frame(next);
        if (n && n->first_version == m->first_version && n->layer == m->layer && n->rate == m->rate)
            return std::pair(at, *m);
    }
    return std::nullopt;
}

SoundLength mp3_length(const File& f, std::uint64_t from) {
    auto found = first_mpeg_frame(f, from);
    if (!found) return no_sound();
    const auto& [at, m] = *found;
    auto frame = f.read_up_to(at, std::max<std::uint32_t>(m.bytes, 4 + 32 + 18));
    // A VBR file says how many frames it has in its first frame: Xing (or Info) after the layer III
    // side information, VBRI 32 bytes in.
    const std::size_t side = m.first_version ? (m.mono ? 17 : 32) : (m.mono ? 9 : 17);
    const std::size_t xing = 4 + side;
    if (m.layer == 3 && (starts(frame, "Xing", xing) || starts(frame, "Info", xing)) && frame.size() >= xing + 12 &&
        (be32(frame.data() + xing + 4) & 1))
        return told(double(be32(frame.data() + xing + 8)) * m.samples / m.rate);
    if (starts(frame, "VBRI", 36) && frame.size() >= 36 + 18)
        return told(double(be32(frame.data() + 36 + 14)) * m.samples / m.rate);
    // A constant bit rate: the frames' bytes over it, an ID3v1 tag at the end left out.
    std::uint64_t end = f.size;
    std::array<std::uint8_t, 3> tag{};
    if (end >= at + 128 && f.read(end - 128, tag) && starts(tag, "TAG")) end -= 128;
    return told(double(end - at) * 8 / m.bit_rate);
}

SoundLength adts_length(const File& f, std::uint64_t at) {
    static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    std::uint32_t rate = 0;
    std::uint64_t samples = 0;
    Bytes block;
    std::uint64_t block_at = 0;
    while (at <= f.size && f.size - at >= 7) {
        if (at < block_at || at + 7 > block_at + block.size()) {  // the next 64 KiB of headers and frames
            block = f.read_up_to(at, 65536);
            block_at = at;
            if (block.size() < 7) break;
        }
        const std::uint8_t* h = block.data() + (at - block_at);
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
        const std::uint32_t index = (h[2] >> 2) & 0x0F;
        const std::uint32_t length = std::uint32_t(h[3] & 3) << 11 | std::uint32_t(h[4]) << 3 | h[5] >> 5;
        if (index >= 13 || length < 7 || (rate && kRates[index] != rate)) break;
        rate = kRates[index];
        samples += 1024u * ((h[6] & 3) + 1u);
        at += length;
    }
    if (rate == 0) return no_sound();
    return told(double(samples) / rate);
}

// ---- Matroska and WebM ----

struct Element {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> size;  // none: unknown (all ones), running to its parent's end
    std::uint64_t data = 0;             // where its content starts
};

// An EBML variable-length number at `bytes`: its length is one more than the leading zero bits of
// its first byte (at most `longest`); the id keeps its marker bit, a size drops it.
std::optional<std::pair<std::uint64_t, std::size_t>> vint(std::span<const std::uint8_t> bytes, std::size_t longest,
                                                          bool keep_marker, bool* all_ones = nullptr) {
    if (bytes.empty() || bytes[0] == 0) return std::nullopt;
    std::size_t length = 1;
    while (!(bytes[0] & (0x80 >> (length - 1)))) ++length;
    if (length > longest || bytes.size() < length) return std::nullopt;
    std::uint64_t v = keep_marker ? bytes[0] : bytes[0] & (0xFF >> length);
    bool ones = (bytes[0] & (0xFF >> length)) == (0xFF >> length);
    for (std::size_t i = 1; i < length; ++i) {
        v = v << 8 | bytes[i];
        ones = ones && bytes[i] == 0xFF;
    }
    if (all_ones) *all_ones = ones;
    return std::pair(v, length);
}

std::optional<Element> element_at(const File& f, std::uint64_t at) {
    auto head = f.read_up_to(at, 12);
    auto id = vint(head, 4, true);
    if (!id) return std::nullopt;
    bool unknown = false;
    auto size = vint(std::span(head).subspan(id->second), 8, false, &unknown);
    if (!size) return std::nullopt;
    Element e;
    e.id = static_cast<std::uint32_t>(id->first);
    if (!unknown) e.size = size->first;
    e.data = at + id->second + size->second;
    return e;
}

SoundLength matroska_length(const File& f) {
    constexpr std::uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kInfo = 0x1549A966, kCluster = 0x1F43B675,
                            kScale = 0x2AD7B1, kDuration = 0x4489;
    auto header = element_at(f, 0);
    if (!header || header->id != kEbml || !header->size) return unreadable("a damaged Matroska header");
    auto segment = element_at(f, header->data + *header->size);
    if (!segment || segment->id != kSegment) return unreadable("a Matroska file without a segment");
    const std::uint64_t segment_end =
        segment->size ? std::min(f.size, segment->data + *segment->size) : f.size;
    std::uint64_t at = segment->data;
    for (int child = 0; child < 4096 && at < segment_end; ++child) {
        auto e = element_at(f, at);
        if (!e || e->id == kCluster || !e->size) return untold();  // the sound itself: no Info before it
        if (e->id == kInfo) {
            const std::uint64_t info_end = std::min(segment_end, e->data + *e->size);
            std::uint64_t scale = 1'000'000;  // nanoseconds a tick when the file does not say
            std::optional<double> ticks;
            for (std::uint64_t in = e->data; in < info_end;) {
                auto field = element_at(f, in);
                if (!field || !field->size || field->data + *field->size > info_end) break;
                const bool wanted = field->id == kScale || field->id == kDuration;
                Bytes v = wanted && *field->size <= 8 ? f.read_up_to(field->data, std::size_t(*field->size)) : Bytes{};
                if (field->id == kScale && !v.empty() && v.size() == *field->size) {
                    scale = 0;
                    for (auto b : v) scale = scale << 8 | b;
                } else if (field->id == kDuration && v.size() == *field->size && (v.size() == 4 || v.size() == 8)) {
                    if (v.size() == 4) {
                        std::uint32_t bits = be32(v.data());
                        float x;
                        std::memcpy(&x, &bits, 4);
                        ticks = x;
                    } else {
                        std::uint64_t bits = std::uint64_t(be32(v.data())) << 32 | be32(v.data() + 4);
                        double x;
                        std::memcpy(&x, &bits, 8);
                        ticks = x;
                    }
                }
                in = field->data + *field->size;
            }
            if (!ticks) return untold();
            return told(*ticks * double(scale) / 1e9);
        }
        at = e->data + *e->size;
    }
    return untold();
}

}  // namespace

SoundLength sound_length_sec(const std::filesystem::path& file) {
    // Not blocking on open: a FIFO picked by mistake must not hold the command for ever.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(SoundTrackFailure::failed("the file could not be opened (" + failure_class_phrase(errno) + ")"));
    SourceFile source(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(SoundTrackFailure::failed(read_failure_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(SoundTrackFailure::failed("it is not a regular file"));
    const File f{source, static_cast<std::uint64_t>(st.st_size)};
    if (f.size == 0) return no_sound();
    auto head = f.read_up_to(0, 12);
    if (head.empty()) return std::unexpected(SoundTrackFailure::failed("its first bytes could not be read"));
    if (starts(head, "ftyp", 4)) {
        auto track = find_sound_track(std::move(source));
        if (!track) return std::unexpected(track.error());
        return told(track->duration_sec);
    }
    if (starts(head, "OggS")) return ogg_length(f);
    if (starts(head, "RIFF") && starts(head, "WAVE", 8)) return wav_length(f);
    if (starts(head, "fLaC")) return flac_length(f);
    if (starts(head, "\x1A\x45\xDF\xA3")) return matroska_length(f);
    const std::uint64_t sound = after_id3v2(f);
    std::array<std::uint8_t, 2> sync{};
    if (!f.read(sound, sync) || sync[0] != 0xFF) {
        // Padding between the tags and the first frame is searched for MP3 frames; a file that
        // neither starts with a tag nor with a frame is none of the formats Mivo reads.
        return sound > 0 ? mp3_length(f, sound) : no_sound();
    }
    if ((sync[1] & 0xF6) == 0xF0) return adts_length(f, sound);  // layer bits 00: ADTS, not MPEG audio
    return mp3_length(f, sound);
}

}  // namespace mivo::service
