// One Ogg/Opus stream (RFC 7845) as our recordings and all-day pieces are written:
//   page 0: OpusHead alone (version 1, 2 channels, pre-skip 0, 48 000 Hz, gain 0, mapping family 0),
//           beginning of stream, granule 0 (47 bytes);
//   page 1: OpusTags alone (vendor "mivo", no comments), granule 0 (48 bytes);
//   pages 2…: audio, each page written out when its 255th lacing value fills, the last one (holding the
//           stream's last packet) with the end-of-stream bit. A page's granule position is that of the
//           last packet completed on it, or 0xFFFFFFFFFFFFFFFF when none completes there.
// The newest packet is held back, so the stream's last packet can carry the end-of-stream mark when the
// stream closes. Finished pages go to the file in batches of 8 KiB (see PageOutbox).
//
// The writes themselves can run on a writer thread of the file's own (start_disk_writer; a recording's
// files do): a disk that takes seconds for a write holds up no caller, and the pages
// wait for it as they wait for a full disk.
//
// A disk that refuses a write (a full disk) loses nothing at first: the file keeps its whole pages, and
// the pages that could not be written wait in memory and go out in order once a write goes through.
// What waits is bounded (five minutes of audio): a packet that would make more wait is given up, and the
// stream goes on without it, so the file's granule positions count only the audio it holds. Each write
// failure is given to the caller and kept (with a count and where audio was given up) so that a caller
// which discards it can still report it in the recording's status and summary.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/ogg_page_stream.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

// The serial of a meeting recording's stream ("mivo" in ASCII); piece n uses n ^ kMeetingSerial.
inline constexpr std::uint32_t kMeetingSerial = 0x6D69766F;
inline constexpr std::uint64_t kPacketSamples = 960;
// The most audio that waits in memory for a disk that refuses writes: five minutes.
inline constexpr std::uint64_t kMaxWaitingSamples = 14'400'000;
// While packets are given up, the writes are tried again after every second of audio.
inline constexpr std::uint64_t kRetryEverySamples = 48'000;

// The latest write failure of a stream and how many writes failed in all.
struct WriteFailures {
    std::uint64_t count = 0;
    std::string last;        // the system's text of the latest failure
    bool disk_full = false;  // that failure said the disk (or the person's quota) has no room
};

// A stretch of audio given up because too much waited for the disk: where it began, in the granule
// positions the caller hands in (the audio the caller encoded), and how long it was.
struct GivenUp {
    std::uint64_t at = 0;
    std::uint64_t samples = 0;
};
inline constexpr std::size_t kMaxGivenUpKept = 64;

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
    // then holds a copy of this packet. `granule_after` is the position at the end of this packet in the
    // audio the caller encoded; the stream's own positions leave out the audio given up. A failure is a
    // page write that the disk refused: the page waits, and no packet is lost by it. Only when more than
    // the bound waits is this packet given up (and the failure of the retry, if any, given).
    Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_after);

    // Queues the held packet (if any) as the stream's last packet with `final_granule`, which writes its
    // page with the end-of-stream bit, then writes out what waits. Without a held packet it only writes
    // out what waits (a stream without audio keeps just its two header pages). Later writes fail. Pages
    // still waiting after a failed close can be tried again with retry(); what never goes out is the
    // audio the file lacks at its end.
    Status close(std::uint64_t final_granule);

    // close() that waits at most `limit` for a writer thread: a disk slower than that leaves the last
    // pages to the thread; all_written() tells when it has written them. Without a writer thread,
    // close() itself.
    Status close_within(std::uint64_t final_granule, Nanos limit);
    // Writes out the pages that wait and waits for that (with a writer thread, at most kFlushLimit).
    Status flush_waiting();
    // Every page of the stream is in the file (nothing held, nothing waits).
    bool all_written() const;

    // Writes out everything the stream holds without ending it: the held packet (if any) with
    // `held_granule` ends the page under construction, which is written out without the end-of-stream
    // bit, and the buffer goes to the file. The stream goes on with the next packet. What is on the disk
    // then reads as a stream that was cut after its last page (a file left by a process that ended).
    Status write_out(std::uint64_t held_granule);

    // Tries again to write out the pages that wait (with a writer thread: asks it to, and gives a failure
    // it had since).
    Status retry();

    // The file stays as it is now, once what it holds has been read and handed on (a stop's summary, a
    // piece's length): what still waits (the held packet, the pages the disk refused) is dropped, and
    // nothing more is written, not even when the writer goes. A write under way meanwhile is taken back
    // out of the file when it returns. The stream counts as closed.
    void seal();

    // Hands the file's writes to a writer thread of their own, timed by `clock`: from then on no call
    // here waits for the disk but close() and write_out() (each at most kFlushLimit). What waits for a
    // slow disk is bounded as for a full one.
    Status start_disk_writer(Clock& clock);
    // How slow the disk has been for this stream (nothing without a writer thread).
    codec::DiskSlowness disk_slowness() const;
    // Audio waits in memory for the disk: the disk refused the last write, or a write has been under way
    // for a while already.
    bool disk_behind() const;

    std::uint32_t serial() const;
    bool holds_packet() const { return held_.has_value(); }
    bool closed() const { return closed_; }
    // Empty count when every write so far succeeded.
    const WriteFailures& write_failures() const { return failures_; }
    // Whole pages wait because the disk refused them.
    bool waiting() const;
    // Audio in memory and not in the file yet: the pages that wait, the page under construction and the
    // held packet.
    std::uint64_t waiting_samples() const;
    // The audio the file holds: the granule position of its last whole page.
    std::uint64_t samples_on_disk() const;
    // The audio given up so far, in all and where (the first 64 stretches).
    std::uint64_t given_up_samples() const { return given_up_samples_; }
    const std::vector<GivenUp>& given_up() const { return given_up_; }
    // Where the file's audio ends in the caller's positions: what the file holds plus the audio given
    // up before its end (later stretches lie after it, with the pages that still wait).
    std::uint64_t file_end_at() const;
    // How much may wait before packets are given up (kMaxWaitingSamples unless a caller shares the
    // bound among streams, or a test makes it small).
    void set_waiting_bound(std::uint64_t samples) { bound_ = samples; }
    // Takes over the failure record of the stream this one follows (all-day pieces), so one record
    // covers the whole recording.
    void carry_failures_from(const OggOpusWriter& earlier);

private:
    friend Result<OggOpusWriter> start_ogg_opus_stream(std::unique_ptr<codec::ByteSink> sink, std::uint32_t serial);
    explicit OggOpusWriter(std::unique_ptr<codec::OggPageStream> pages);
    // Counts a failed status in the failure record (how many, the last text, whether the disk is
    // full) and hands it back unchanged.
    Status tally_failure(Status status);
    // Queues the held packet (if any) with `granule`, ending its page as `end` says, then writes out
    // the buffer (waiting at most `limit` for a writer thread).
    Status put_held_and_flush(std::uint64_t granule, codec::OggPageStream::End end, Nanos limit = codec::kFlushLimit);

    void give_up(std::uint64_t at, std::uint64_t samples);

    std::unique_ptr<codec::OggPageStream> pages_;
    std::optional<std::vector<std::uint8_t>> held_;
    WriteFailures failures_;
    codec::DiskSlowness carried_slowness_;  // of the streams this one follows (all-day pieces)
    std::uint64_t bound_ = kMaxWaitingSamples;
    std::uint64_t stream_end_ = 0;         // the stream's position after its newest packet
    std::uint64_t last_granule_after_ = 0;  // the caller's position after its newest packet
    std::uint64_t given_up_samples_ = 0;
    std::uint64_t since_retry_ = 0;        // audio given up since the last retry
    std::vector<GivenUp> given_up_;
    // The stretches given up that the file's end has not passed yet, at their place in the stream's
    // own positions, and the audio given up before the file's end. At most one stretch per packet kept
    // in memory, so bounded as what waits is.
    struct Ahead {
        std::uint64_t stream_at;
        std::uint64_t samples;
    };
    mutable std::deque<Ahead> ahead_;
    mutable std::uint64_t given_up_behind_ = 0;
    bool closed_ = false;
};

// Whether a write failure's text is the system's for a disk (or a quota) without room.
bool write_failure_says_no_room(const std::string& text);

// Wraps the sink in the page outbox and queues the two header pages.
Result<OggOpusWriter> start_ogg_opus_stream(std::unique_ptr<codec::ByteSink> sink, std::uint32_t serial);

// Whether a new file's header pages may wait for the disk like any other page.
enum class HeadersMayWait { kNo, kYes };

// Creates a new file at path (refusing a path where anything exists, so no file is ever emptied) and
// starts a stream in it; its two header pages are written to the file before it returns. When they
// cannot be written (a full disk), the new file is removed again and the failure given, unless the
// headers may wait: the stream then starts with its headers waiting (the failure is on its record).
Result<OggOpusWriter> create_ogg_opus_file(const std::filesystem::path& path, std::uint32_t serial,
                                           HeadersMayWait may_wait = HeadersMayWait::kNo);

}  // namespace mivo::capture
