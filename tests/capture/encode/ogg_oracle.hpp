// libogg as an independent reference for the streams we write: it reads pages and packets back, and
// (driven with our page policy) writes the very bytes our writer must produce.
#pragma once
#include <ogg/ogg.h>
#include <opus.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "capture/encode/recording_stream.hpp"
#include "codec/ogg_opus/opus_headers.hpp"

namespace mivo::capture::testing {

using Bytes = std::vector<std::uint8_t>;

struct OraclePage {
    int header_type = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    long sequence = 0;
    int segments = 0;
    std::size_t size = 0;
    std::size_t offset = 0;  // where the page starts in the stream
};

struct OraclePacket {
    Bytes bytes;
    std::int64_t granule = -1;  // libogg gives the page's granule on the packet that completes last on it
    bool bos = false;
    bool eos = false;
};

struct OracleRead {
    std::vector<OraclePage> pages;
    std::vector<OraclePacket> packets;
    int skipped = 0;  // times ogg_sync_pageout had to skip bytes (a damaged or cut page)
    int holes = 0;    // times ogg_stream_packetout reported a gap
    std::size_t consumed = 0;  // bytes of complete pages
};

// Reads a stream of one logical bitstream with libogg.
inline OracleRead read_with_libogg(const Bytes& data) {
    OracleRead out;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream;
    bool stream_ready = false;
    char* buf = ogg_sync_buffer(&sync, static_cast<long>(data.size()));
    std::copy(data.begin(), data.end(), buf);
    ogg_sync_wrote(&sync, static_cast<long>(data.size()));
    ogg_page page;
    std::size_t offset = 0;
    for (;;) {
        int r = ogg_sync_pageout(&sync, &page);
        if (r == 0) break;
        if (r < 0) {
            ++out.skipped;
            continue;
        }
        OraclePage p;
        p.header_type = (ogg_page_continued(&page) ? 1 : 0) | (ogg_page_bos(&page) ? 2 : 0) | (ogg_page_eos(&page) ? 4 : 0);
        p.granule = ogg_page_granulepos(&page);
        p.serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
        p.sequence = ogg_page_pageno(&page);
        p.segments = page.header[26];
        p.size = static_cast<std::size_t>(page.header_len + page.body_len);
        // Pages are contiguous in our streams unless bytes were skipped; find the real offset.
        const auto* start = reinterpret_cast<const std::uint8_t*>(page.header);
        p.offset = static_cast<std::size_t>(start - reinterpret_cast<const std::uint8_t*>(sync.data));
        (void)offset;
        out.consumed = p.offset + p.size;
        out.pages.push_back(p);
        if (!stream_ready) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            stream_ready = true;
        }
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        for (;;) {
            int q = ogg_stream_packetout(&stream, &packet);
            if (q == 0) break;
            if (q < 0) {
                ++out.holes;
                continue;
            }
            OraclePacket op;
            op.bytes.assign(packet.packet, packet.packet + packet.bytes);
            op.granule = packet.granulepos;
            op.bos = packet.b_o_s != 0;
            op.eos = packet.e_o_s != 0;
            out.packets.push_back(std::move(op));
        }
    }
    if (stream_ready) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return out;
}

inline void append_page(Bytes& out, const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

// What our writer must produce for these audio packets (packet k with granule 960·k, the last one
// ending the stream), written by libogg with the same page policy: headers flushed alone, audio pages
// written when 255 lacing values are full, the rest at the end of the stream.
inline Bytes libogg_stream_bytes(std::uint32_t serial, const std::vector<Bytes>& audio) {
    Bytes out;
    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(serial));
    ogg_page page;
    long packetno = 0;
    auto put = [&](Bytes bytes, std::int64_t granule, bool eos) {
        ogg_packet p{};
        p.packet = bytes.data();
        p.bytes = static_cast<long>(bytes.size());
        p.b_o_s = packetno == 0;
        p.e_o_s = eos;
        p.granulepos = granule;
        p.packetno = packetno++;
        ogg_stream_packetin(&os, &p);
    };
    put(codec::opus_head_packet(2, 48000, 0), 0, false);
    while (ogg_stream_flush(&os, &page) > 0) append_page(out, page);
    put(codec::opus_tags_packet(), 0, false);
    while (ogg_stream_flush(&os, &page) > 0) append_page(out, page);
    for (std::size_t k = 0; k < audio.size(); ++k) {
        put(audio[k], static_cast<std::int64_t>(960 * (k + 1)), k + 1 == audio.size());
        while (ogg_stream_pageout_fill(&os, &page, INT_MAX) > 0) append_page(out, page);
    }
    ogg_stream_clear(&os);
    return out;
}

// Decodes every audio packet (after the two headers) with libopus; gives the decoded frame count per
// channel, or -1 when a packet does not decode.
inline long decode_all(const std::vector<OraclePacket>& packets, std::size_t skip = 2) {
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
    if (error != OPUS_OK) return -1;
    std::vector<float> pcm(5760 * 2);
    long frames = 0;
    for (std::size_t i = skip; i < packets.size(); ++i) {
        const auto& b = packets[i].bytes;
        int n = opus_decode_float(dec, b.data(), static_cast<opus_int32>(b.size()), pcm.data(), 5760, 0);
        if (n < 0) {
            frames = -1;
            break;
        }
        frames += n;
    }
    opus_decoder_destroy(dec);
    return frames;
}

// A stereo test signal: a tone on the left, a different tone with some noise on the right.
inline std::vector<float> test_signal(std::size_t frames, std::size_t start = 0) {
    std::vector<float> s(frames * 2);
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(start);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(start + i) / 48000.0;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.1;
        s[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
        s[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 1250 * t) + noise);
    }
    return s;
}

}  // namespace mivo::capture::testing
