// One Ogg/Opus stream (RFC 7845) as our recordings and all-day pieces are written:
//   page 0: OpusHead alone (version 1, 2 channels, pre-skip 0, 48 000 Hz, gain 0, mapping family 0),
//           beginning of stream, granule 0 (47 bytes);
//   page 1: OpusTags alone (vendor "mivo", no comments), granule 0 (48 bytes);
//   pages 2…: audio, each page written out when its 255th lacing value fills, the last one (holding the
//           stream's last packet) with the end-of-stream bit. A page's granule position is that of the
//           last packet completed on it, or 0xFFFFFFFFFFFFFFFF when none completes there.
// The newest packet is held back, so the stream's last packet can carry the end-of-stream mark when the
// stream closes. All bytes go through an 8 KiB write buffer.
//
// A write failure is given to the caller and also kept (with a count) so that a caller which discards
// it can still report it in the recording's status.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/encode/byte_sink.hpp"
#include "capture/encode/ogg_page_stream.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

// The serial of a meeting recording's stream ("mivo" in ASCII); piece n uses n ^ kMeetingSerial.
inline constexpr std::uint32_t kMeetingSerial = 0x6D69766F;
inline constexpr std::uint64_t kPacketSamples = 960;

// The two header packets, byte for byte.
std::vector<std::uint8_t> opus_head_packet();
std::vector<std::uint8_t> opus_tags_packet();

// The latest write failure of a stream and how many writes failed in all.
struct WriteFailures {
    std::uint64_t count = 0;
    std::string last;  // the system's text of the latest failure
};

class OggOpusWriter {
public:
    OggOpusWriter(OggOpusWriter&&) noexcept;
    OggOpusWriter& operator=(OggOpusWriter&&) noexcept;
    OggOpusWriter(const OggOpusWriter&) = delete;
    OggOpusWriter& operator=(const OggOpusWriter&) = delete;
    // Writes out the buffered bytes (failures ignored) unless the thread is unwinding from an exception;
    // the held packet and the page under construction are lost, so the file ends after the last full page.
    ~OggOpusWriter();

    // Queues the held packet (if any) with granule position `granule_after` − 960 (0 when below 960),
    // then holds a copy of this packet. `granule_after` is the stream's granule position at the end of
    // this packet. On a write failure both the held packet and this one are dropped.
    Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_after);

    // Queues the held packet (if any) as the stream's last packet with `final_granule`, which writes its
    // page with the end-of-stream bit, then writes out the buffer. Without a held packet it only writes
    // out the buffer (a stream without audio keeps just its two header pages). Later writes fail.
    Status close(std::uint64_t final_granule);

    // Writes out everything the stream holds without ending it: the held packet (if any) with
    // `held_granule` ends the page under construction, which is written out without the end-of-stream
    // bit, and the buffer goes to the file. The stream goes on with the next packet. What is on the disk
    // then reads as a stream that was cut after its last page (a file left by a process that ended).
    Status write_out(std::uint64_t held_granule);

    std::uint32_t serial() const;
    bool holds_packet() const { return held_.has_value(); }
    bool closed() const { return closed_; }
    // Empty count when every write so far succeeded.
    const WriteFailures& write_failures() const { return failures_; }
    // Takes over the failure record of the stream this one follows (all-day pieces), so one record
    // covers the whole recording.
    void carry_failures_from(const OggOpusWriter& earlier);

private:
    friend Result<OggOpusWriter> start_ogg_opus_stream(std::unique_ptr<ByteSink> sink, std::uint32_t serial);
    explicit OggOpusWriter(std::unique_ptr<OggPageStream> pages);
    Status note(Status status);
    // Queues the held packet (if any) with `granule`, ending its page as `end` says, then writes out
    // the buffer.
    Status put_held_and_flush(std::uint64_t granule, OggPageStream::End end);

    std::unique_ptr<OggPageStream> pages_;
    std::optional<std::vector<std::uint8_t>> held_;
    WriteFailures failures_;
    bool closed_ = false;
};

// Wraps the sink in the 8 KiB write buffer and writes the two header pages.
Result<OggOpusWriter> start_ogg_opus_stream(std::unique_ptr<ByteSink> sink, std::uint32_t serial);

// Creates a new file at path (refusing a path where anything exists, so no file is ever emptied) and
// starts a stream in it; its two header pages are written to the file before it returns.
Result<OggOpusWriter> create_ogg_opus_file(const std::filesystem::path& path, std::uint32_t serial);

}  // namespace mivo::capture
