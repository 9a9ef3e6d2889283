// The page layer of one Ogg logical bitstream (RFC 3533), with the page policy of our recordings:
// packets are appended to the page under construction, and a page is written out when its 255th
// lacing value fills (possibly in the middle of a packet, whose rest then opens the next page with
// the continuation bit), or when the caller ends the page or the stream with a packet. Finished pages
// go to the file through the page outbox, so a page the disk refuses waits whole for the next try.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/page_outbox.hpp"
#include "core/runtime/result.hpp"

namespace mivo::codec {

inline constexpr std::uint8_t kOggContinued = 0x01;
inline constexpr std::uint8_t kOggFirstPage = 0x02;
inline constexpr std::uint8_t kOggLastPage = 0x04;
inline constexpr std::uint64_t kNoGranule = 0xFFFFFFFFFFFFFFFFull;

// One page's bytes: the 27-byte header, the lacing values and the body, with its CRC filled in.
std::vector<std::uint8_t> build_ogg_page(std::uint8_t header_type, std::uint64_t granule, std::uint32_t serial,
                                         std::uint32_t sequence, std::span<const std::uint8_t> lacing,
                                         std::span<const std::uint8_t> body);

class OggPageStream {
public:
    // What happens after a packet has been appended.
    enum class End {
        kNone,    // the page stays open for more packets
        kPage,    // the page is written out after this packet
        kStream,  // the page is written out with the last-page bit: this was the stream's last packet
    };

    OggPageStream(std::unique_ptr<ByteSink> sink, std::uint32_t serial,
                  std::size_t buffer_capacity = PageOutbox::kDefaultBatch);

    // Appends one packet whose end has the given granule position. A failure is that of writing a
    // finished page: the page waits in the outbox and the packet is kept all the same.
    Status append_packet(std::span<const std::uint8_t> packet, std::uint64_t granule, End end);
    // Writes out the pages that wait.
    Status flush_buffer() { return out_.flush(); }
    // Tries again to write out the pages that wait, without waiting for a writer thread.
    Status nudge() { return out_.nudge(); }
    Status flush_within(Nanos limit) { return out_.flush_within(limit); }

    std::uint32_t serial() const { return serial_; }
    std::uint32_t next_sequence() const { return sequence_; }
    std::size_t queued_lacing_values() const { return lacing_count_; }
    const PageOutbox& outbox() const { return out_; }
    PageOutbox& outbox() { return out_; }

private:
    Status write_page(bool last);

    PageOutbox out_;
    std::uint32_t serial_;
    std::array<std::uint8_t, 255> lacing_{};
    std::size_t lacing_count_ = 0;
    std::vector<std::uint8_t> body_;
    std::uint64_t granule_ = kNoGranule;  // of the last packet completed on the page under construction
    std::uint32_t sequence_ = 0;
    bool first_page_ = true;
    bool continued_ = false;  // the page under construction begins with the rest of a packet
};

}  // namespace mivo::codec
