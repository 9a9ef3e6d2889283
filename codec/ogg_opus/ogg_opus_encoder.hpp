// One Ogg/Opus stream (RFC 7845) written from PCM, or from packets encoded before, into a byte sink:
// opened on a sink or a new file, written a 20 ms frame at a time, flushed, closed. The Opus encoder,
// the page stream and its outbox are its own parts; no caller puts them together.
//   page 0: OpusHead alone (version 1, the settings' channels and rate, mapping family 0), beginning
//           of stream, granule 0; page 1: OpusTags alone (vendor "mivo", no comments), granule 0
//           (see opus_stream_start.hpp);
//   pages 2…: audio, each page written out when its 255th lacing value fills (or, with page_every,
//           after a packet that ends on a multiple of it), the last one (holding the stream's last
//           packet) with the end-of-stream bit. A page's granule position is that of the last packet
//           completed on it, or 0xFFFFFFFFFFFFFFFF when none completes there.
// The newest packet is held back, so that the stream's last packet can carry the end-of-stream mark
// when the stream closes. Finished pages go to the sink in batches of 8 KiB (see PageOutbox), on a
// writer thread of the file's own once start_disk_writer was called: a disk that takes seconds for a
// write then holds up no caller, and the pages wait for it as they wait for a full disk.
//
// A sink that refuses a write (a full disk) loses nothing at first: the file keeps its whole pages, and
// the pages that could not be written wait in memory and go out in order once a write goes through.
// What waits is bounded (five minutes of audio): a packet that would make more wait is given up, and the
// stream goes on without it, so the file's granule positions count only the audio it holds. Each write
// failure is given to the caller and kept (write_failures(), given_up()).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/given_up_audio.hpp"
#include "codec/ogg_opus/ogg_page_stream.hpp"
#include "codec/ogg_opus/opus_frame_encoder.hpp"
#include "codec/ogg_opus/page_outbox.hpp"
#include "codec/ogg_opus/write_failures.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::codec {

inline constexpr std::uint64_t kPacketSamples = 960;  // 20 ms at 48 kHz
// The most audio that waits in memory for a disk that refuses writes: five minutes.
inline constexpr std::uint64_t kMaxWaitingSamples = 14'400'000;
// While packets are given up, the writes are tried again after every second of audio.
inline constexpr std::uint64_t kRetryEverySamples = 48'000;

// The head's pre-skip: none (the recording file format fixes 0), or the encoder's lookahead counted
// at 48 kHz, so that a player drops the encoder's delay.
enum class PreSkip { kNone, kLookahead };

struct OggOpusSettings {
    std::uint32_t serial = 0;
    OpusEncoderConfig encoder;  // the recording's unless told: 48 kHz stereo, VoIP, 48 000 bit/s
    PreSkip pre_skip = PreSkip::kNone;
    // A page also ends after a packet whose granule position is a multiple of this (0: pages end
    // only when full).
    std::uint64_t page_every = 0;
    std::size_t page_buffer = PageOutbox::kDefaultBatch;  // bytes gathered before a write
    // The caller hands in packets encoded elsewhere (write_packet only): no encoder is made, and the
    // encoder's settings only describe the stream.
    bool packets_only = false;
};

// Which step of opening failed, in libopus's code (the encoder's steps) and in words: "<call>: <libopus
// text>" for the encoder's steps, the sink maker's text, or the system's text of the header write.
struct OggOpusOpenFailure {
    enum class Step { kEncoder, kBitrate, kLookahead, kSink, kHeaders };
    Step step = Step::kEncoder;
    int code = 0;
    std::string text;
};

// Whether a new file's header pages may wait for the disk like any other page.
enum class HeadersMayWait { kNo, kYes };

class OggOpusEncoder {
public:
    // Makes the sink where the stream goes; asked once the encoder is made.
    using SinkMaker = std::function<Result<std::unique_ptr<ByteSink>>()>;

    // Creates the encoder, then the sink, then queues the two header pages (they reach the sink with
    // the first write: flush() for at once).
    static std::expected<OggOpusEncoder, OggOpusOpenFailure> open(const OggOpusSettings& settings, const SinkMaker& make_sink);
    // open() on a sink there already; the failure's text.
    static Result<OggOpusEncoder> open(std::unique_ptr<ByteSink> sink, const OggOpusSettings& settings);
    // Creates a new file at path (refusing a path where anything exists, so no file is ever emptied) and
    // opens the stream in it; its two header pages are written to the file before it returns. When they
    // cannot be written (a full disk), the new file is removed again and the failure given, unless the
    // headers may wait: the stream then starts with its headers waiting (the failure is on its record).
    static Result<OggOpusEncoder> create_file(const std::filesystem::path& path, const OggOpusSettings& settings,
                                              HeadersMayWait may_wait = HeadersMayWait::kNo);

    OggOpusEncoder(OggOpusEncoder&&) noexcept;
    // Writes out what the stream it replaces has waiting (as the destructor does).
    OggOpusEncoder& operator=(OggOpusEncoder&&) noexcept;
    OggOpusEncoder(const OggOpusEncoder&) = delete;
    OggOpusEncoder& operator=(const OggOpusEncoder&) = delete;
    // Writes out the finished pages (failures ignored) unless the thread is unwinding from an exception;
    // the held packet and the page under construction are lost, so the file ends after the last full page.
    ~OggOpusEncoder();

    // Encodes one frame of interleaved samples (20 ms: 1 920 for the recording's stereo) and writes the
    // packet as write_packet() does, its end at `granule_after`. An encoding failure is libopus's
    // ("opus_encode_float: …", "opus_encode: …"), or that the stream takes packets only.
    Status write(std::span<const float> pcm, std::uint64_t granule_after);
    Status write(std::span<const std::int16_t> pcm, std::uint64_t granule_after);
    // Only the encoding, for a caller that writes the packet itself afterwards (write_packet); the bytes
    // stay valid until the next call.
    Result<std::span<const std::uint8_t>> encode(std::span<const float> pcm);
    Result<std::span<const std::uint8_t>> encode(std::span<const std::int16_t> pcm);

    // Queues the held packet (if any) with granule position `granule_after` − 960 (0 when below 960),
    // then holds a copy of this packet. `granule_after` is the position at the end of this packet in the
    // audio the caller encoded; the stream's own positions leave out the audio given up. A failure is a
    // page write that the disk refused: the page waits, and no packet is lost by it. Only when more than
    // the bound waits is this packet given up (and the failure of the retry, if any, given).
    Status write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_after);

    // Writes out the finished pages that wait, waiting at most `wait` for a writer thread (a write still
    // under way after a shorter wait than kFlushLimit is no failure: the pages wait for it). With
    // `held_end`, the held packet (if any) first ends the page under construction with that granule
    // position, without the end-of-stream bit: what is on the disk then reads as a stream that was cut
    // after its last page (a file left by a process that ended), and the stream goes on with the next
    // packet (a closed stream then fails).
    Status flush(std::optional<std::uint64_t> held_end = std::nullopt, Nanos wait = kFlushLimit);

    // Ends the stream: the held packet (if any) becomes its last packet with `final_granule`, which
    // writes its page with the end-of-stream bit, then the pages that wait go out, waiting at most `wait`
    // for a writer thread (a disk slower than that leaves the last pages to the thread; all_written()
    // tells when it has written them). Without a held packet it only writes out what waits (a stream
    // without audio keeps just its two header pages). Later writes fail; pages still waiting can be
    // tried again with retry() or flush(); what never goes out is the audio the file lacks at its end.
    Status close(std::uint64_t final_granule, Nanos wait = kFlushLimit);

    // Tries again to write out the pages the disk refused, without waiting (with a writer thread: asks it
    // to, and gives a failure it had since).
    Status retry();

    // The file stays as it is now, once what it holds has been read and handed on (a stop's summary, a
    // piece's length): what still waits (the held packet, the pages the disk refused) is dropped, and
    // nothing more is written, not even when the encoder goes. A write under way meanwhile is taken back
    // out of the file when it returns. The stream counts as closed.
    void seal();

    // Hands the file's writes to a writer thread of their own, timed by `clock`: from then on no call
    // here waits for the disk but flush() and close() (each at most their wait). What waits for a slow
    // disk is bounded as for a full one.
    Status start_disk_writer(Clock& clock);
    // How slow the disk has been for this stream (nothing without a writer thread), with the streams
    // it follows (carry_failures_from).
    DiskSlowness disk_slowness() const;
    // Audio waits in memory for the disk: the disk refused the last write, or a write has been under way
    // for a while already.
    bool disk_behind() const;

    std::uint32_t serial() const;
    // The encoder's delay in samples at its own rate (OPUS_GET_LOOKAHEAD), as read when it was opened
    // with the lookahead as its pre-skip (and an encoder); 0 otherwise.
    int lookahead() const { return lookahead_; }
    bool holds_packet() const { return held_.has_value(); }
    bool closed() const { return closed_; }
    // Every page of the stream is in the file (nothing held, nothing waits).
    bool all_written() const;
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
    std::uint64_t given_up_samples() const { return given_up_.samples(); }
    const std::vector<GivenUp>& given_up() const { return given_up_.stretches(); }
    // Where the file's audio ends in the caller's positions: what the file holds plus the audio given
    // up before its end (later stretches lie after it, with the pages that still wait).
    std::uint64_t file_end_at() const { return given_up_.file_end_at(samples_on_disk()); }
    // How much may wait before packets are given up (kMaxWaitingSamples unless a caller shares the
    // bound among streams, or a test makes it small).
    void set_waiting_bound(std::uint64_t samples) { bound_ = samples; }
    // Takes over the failure record and the disk's slowness of the stream this one follows (all-day
    // pieces), so one record covers the whole recording.
    void carry_failures_from(const OggOpusEncoder& earlier);

private:
    OggOpusEncoder(std::optional<OpusFrameEncoder> encoder, std::unique_ptr<OggPageStream> pages,
                   std::uint64_t page_every, int lookahead);
    // Queues the held packet (if any) at `granule` in the caller's positions, ending its page as `end`
    // says.
    Status queue_held(std::uint64_t granule, OggPageStream::End end);
    template <class Sample>
    Result<std::span<const std::uint8_t>> encode_samples(std::span<const Sample> pcm);

    std::optional<OpusFrameEncoder> encoder_;
    std::unique_ptr<OggPageStream> pages_;
    std::vector<std::uint8_t> packet_;  // the latest encoded
    std::optional<std::vector<std::uint8_t>> held_;
    WriteFailures failures_;
    DiskSlowness carried_slowness_;  // of the streams this one follows (all-day pieces)
    GivenUpAudio given_up_;
    std::uint64_t page_every_ = 0;
    int lookahead_ = 0;
    std::uint64_t bound_ = kMaxWaitingSamples;
    std::uint64_t stream_end_ = 0;          // the stream's position after its newest packet
    std::uint64_t last_granule_after_ = 0;  // the caller's position after its newest packet
    std::uint64_t since_retry_ = 0;         // audio given up since the last retry
    bool closed_ = false;
};

}  // namespace mivo::codec
