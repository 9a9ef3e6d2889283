// Reading the packets of an Ogg/Opus piece back for the speech scan: pages are checked (capture
// pattern, version, size, and the page checksum when asked) and their lacing turned into packets of
// the file's one logical stream, in order. The stream must run page after page from its first: a page
// of another stream, a page that repeats one before it, a page missing from the count, a page that
// goes on with a packet no page began (or begins anew while one was left open) and a page after the
// end of the stream are read errors. Any fault of the bytes is a read error with its text; nothing in
// the file can make the reader allocate more than one packet's worth of bounded memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "capture/encode/buffered_file_reader.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

// Reads exactly out.size() bytes; gives false when the input ends first.
using ReadExact = std::function<Result<bool>(std::span<std::uint8_t>)>;

class OggPacketReader {
public:
    // Largest packet handed out; a longer one is a read error. Opus packets are at most a few KiB.
    static constexpr std::size_t kMaxPacket = 1u << 20;

    enum class Kind { kPacket, kEnd, kError };
    struct Next {
        Kind kind = Kind::kEnd;
        std::span<const std::uint8_t> packet;  // kPacket: valid until the next call
        std::int64_t granule = -1;             // kPacket: the granule position of the page it ends on
        std::uint64_t page_at = 0;             // kPacket: the byte offset of that page
        bool last_on_page = false;             // kPacket: no other packet ends on that page after it
        bool ends_stream = false;              // kPacket: that page carries the end-of-stream mark
        std::string error;                     // kError
    };

    OggPacketReader(ReadExact read, bool verify_checksums);

    // The next packet, the end of the stream, or a read error (after which the reader stays failed).
    Next next();

private:
    // Reads one page of our stream into page_/lacing_; false at a clean end of the input.
    Result<bool> read_page();

    ReadExact read_;
    bool verify_;
    bool have_serial_ = false;
    std::uint32_t serial_ = 0;
    std::uint32_t sequence_ = 0;   // of the last page of the stream
    std::uint64_t page_at_ = 0;    // byte offset of the current page
    std::size_t last_end_ = 0;     // lacing index of the current page's last packet end; seg_count_ when none
    bool stream_ended_ = false;    // its last page has been read
    bool ended_ = false;
    std::string failed_;
    std::uint64_t offset_ = 0;  // bytes of the input taken so far
    std::vector<std::uint8_t> page_;  // header, lacing and body of the current page
    std::size_t seg_count_ = 0;
    std::size_t seg_at_ = 0;   // next lacing value to take
    std::size_t body_at_ = 0;  // offset in page_ of the next body byte
    bool page_ends_stream_ = false;
    std::vector<std::uint8_t> packet_;
    bool packet_open_ = false;  // packet_ holds the start of a packet that continues on the next page
};

// The reader over a buffered piece file.
OggPacketReader open_scan_reader(BufferedFileReader& file, bool verify_checksums);

}  // namespace mivo::capture
