/*
 * Turns PCM or ready packets into an Ogg/Opus stream, keeping two counts of position: the
 * caller's, and the stream's own, which leaves out the audio given up. PCM is encoded and then
 * takes the same path as a ready packet: write_packet() queues the packet held before and holds
 * the new one. Queued packets become pages in pages_, whose outbox writes them to the sink. The
 * status of each page call passes through failures_ on its way to the caller, so one record covers
 * them. Once the stream is closed or sealed, new packets are refused.
 */
#include "codec/ogg_opus/ogg_opus_encoder.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "codec/ogg_opus/opus_stream_start.hpp"

namespace mivo::codec {
namespace {

constexpr const char* kClosedText = "the recording's stream is already closed";

std::unexpected<OggOpusOpenFailure> open_failure(OggOpusOpenFailure::Step step, int code, std::string text) {
    return std::unexpected(OggOpusOpenFailure{step, code, std::move(text)});
}

}  // namespace

std::expected<OggOpusEncoder, OggOpusOpenFailure> OggOpusEncoder::open(const OggOpusSettings& settings,
                                                                       const SinkMaker& make_sink) {
    using Step = OggOpusOpenFailure::Step;
    std::optional<OpusFrameEncoder> encoder;
    if (!settings.packets_only) {
        auto made = OpusFrameEncoder::open(settings.encoder);
        if (!made) {
            const OpusSetupFailure& f = made.error();
            if (f.step == OpusSetupFailure::Step::kCreate)
                return open_failure(Step::kEncoder, f.code, opus_failure_text("opus_encoder_create", f.code));
            return open_failure(Step::kBitrate, f.code,
                                opus_failure_text("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", f.code));
        }
        encoder.emplace(std::move(*made));
    }
    int lookahead = 0;
    std::uint16_t pre_skip = 0;
    // A stream without an encoder keeps pre-skip 0 whatever the setting says, as there is no
    // encoder to ask for its lookahead.
    if (encoder && settings.pre_skip == PreSkip::kLookahead) {
        auto samples = encoder->lookahead();
        if (!samples) return open_failure(Step::kLookahead, 0, samples.error());
        lookahead = std::max(*samples, 0);
        // The lookahead is counted at the encoder's rate, the head's pre-skip at 48 kHz: 104
        // samples at 16 000 Hz become 104 * 48000 / 16000 = 312. The product is taken in 64 bits
        // so that it cannot overflow an int.
        pre_skip = static_cast<std::uint16_t>(static_cast<std::int64_t>(lookahead) * 48000 / settings.encoder.sample_rate);
    }
    // The sink is made only after the encoder steps have passed, so settings that libopus refuses
    // do not leave a new file behind.
    auto sink = make_sink();
    if (!sink) return open_failure(Step::kSink, 0, sink.error());
    auto pages = start_opus_stream(std::move(*sink), {.serial = settings.serial,
                                                      .channels = settings.encoder.channels,
                                                      .input_rate = static_cast<std::uint32_t>(settings.encoder.sample_rate),
                                                      .pre_skip = pre_skip,
                                                      .page_buffer = settings.page_buffer});
    if (!pages) return open_failure(Step::kHeaders, 0, pages.error());
    return OggOpusEncoder(std::move(encoder), std::move(*pages), settings.page_every, lookahead);
}

Result<OggOpusEncoder> OggOpusEncoder::open(std::unique_ptr<ByteSink> sink, const OggOpusSettings& settings) {
    // The callback moves the sink away, which works because open() calls it at most once. If the
    // encoder steps fail first, the sink is still in the parameter and is destroyed with it.
    auto opened = open(settings, [&sink]() -> Result<std::unique_ptr<ByteSink>> { return std::move(sink); });
    if (!opened) return fail(opened.error().text);
    return std::move(*opened);
}

Result<OggOpusEncoder> OggOpusEncoder::create_file(const std::filesystem::path& path, const OggOpusSettings& settings,
                                                   HeadersMayWait may_wait) {
    auto opened = open(settings, [&path] { return create_new_file_sink(path); });
    if (!opened) return fail(opened.error().text);
    // The header pages go to the file at once: a process that dies before the first audio page leaves a
    // stream that says it holds no audio, never an empty file. A file whose headers the disk refused is
    // ours and holds nothing: it goes again, so that it is never taken for a recording.
    if (auto written = opened->flush(0); !written && may_wait == HeadersMayWait::kNo) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail(written.error());
    }
    return std::move(*opened);
}

OggOpusEncoder::OggOpusEncoder(std::optional<OpusFrameEncoder> encoder, std::unique_ptr<OggPageStream> pages,
                               std::uint64_t page_every, int lookahead)
    : encoder_(std::move(encoder)), pages_(std::move(pages)), page_every_(page_every), lookahead_(lookahead) {}

OggOpusEncoder::OggOpusEncoder(OggOpusEncoder&&) noexcept = default;

OggOpusEncoder& OggOpusEncoder::operator=(OggOpusEncoder&& other) noexcept {
    if (this != &other) {
        // The replaced stream's pages have to go out before pages_ is overwritten, since its
        // outbox goes with it.
        if (pages_ && std::uncaught_exceptions() == 0) (void)pages_->flush_buffer();
        // The members are moved one by one, so a new member must be added here too, or it keeps
        // the replaced stream's value. The defaulted move constructor needs no such care.
        encoder_ = std::move(other.encoder_);
        pages_ = std::move(other.pages_);
        packet_ = std::move(other.packet_);
        held_ = std::move(other.held_);
        failures_ = std::move(other.failures_);
        carried_slowness_ = other.carried_slowness_;
        given_up_ = std::move(other.given_up_);
        page_every_ = other.page_every_;
        lookahead_ = other.lookahead_;
        bound_ = other.bound_;
        stream_end_ = other.stream_end_;
        last_granule_after_ = other.last_granule_after_;
        since_retry_ = other.since_retry_;
        closed_ = other.closed_;
    }
    return *this;
}

OggOpusEncoder::~OggOpusEncoder() {
    // A moved-from encoder has a null pages_ and so writes nothing here.
    if (pages_ && std::uncaught_exceptions() == 0) (void)pages_->flush_buffer();
}

template <class Sample>
Result<std::span<const std::uint8_t>> OggOpusEncoder::encode_samples(std::span<const Sample> pcm) {
    if (!encoder_) return fail("this stream takes packets encoded elsewhere");
    auto packet = encoder_->encode_frame(pcm);
    if (!packet) return fail(packet.error());
    packet_ = std::move(*packet);
    return std::span<const std::uint8_t>(packet_);
}

Result<std::span<const std::uint8_t>> OggOpusEncoder::encode(std::span<const float> pcm) { return encode_samples(pcm); }
Result<std::span<const std::uint8_t>> OggOpusEncoder::encode(std::span<const std::int16_t> pcm) {
    return encode_samples(pcm);
}

Status OggOpusEncoder::write(std::span<const float> pcm, std::uint64_t granule_after) {
    auto packet = encode(pcm);
    // An encoding failure returns before write_packet(), so the positions and the held packet stay
    // as they were.
    if (!packet) return fail(packet.error());
    return write_packet(*packet, granule_after);
}

Status OggOpusEncoder::write(std::span<const std::int16_t> pcm, std::uint64_t granule_after) {
    auto packet = encode(pcm);
    if (!packet) return fail(packet.error());
    return write_packet(*packet, granule_after);
}

Status OggOpusEncoder::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_after) {
    if (!pages_ || closed_) return fail(kClosedText);
    // The packet's length is the step in the caller's positions, so a jump counts in full: from
    // 960 to 2 880 is 1 920. A position that does not advance counts as one packet of 960.
    const std::uint64_t length =
        granule_after > last_granule_after_ ? granule_after - last_granule_after_ : kPacketSamples;
    // Moved on even if the packet is given up below; otherwise the next packet's length would
    // include this one again.
    last_granule_after_ = granule_after;
    // Reaching the bound exactly is still allowed: with 14 399 040 samples waiting and the default
    // bound, a packet of 960 is taken, and the next one is given up if nothing has reached the
    // disk meanwhile.
    if (waiting_samples() + length > bound_) {
        // Too much waits for the disk already: this packet is given up (the held one stays the stream's
        // newest), and after every second of audio given up the pages are tried again, so that a disk
        // with room again is noticed.
        given_up_.add(stream_end_, granule_after >= length ? granule_after - length : 0, length);
        since_retry_ += length;
        // With packets of 960 samples, 49 in a row return success without touching the disk, and
        // the 50th (48 000 samples) tries the pages again.
        if (since_retry_ < kRetryEverySamples) return {};
        since_retry_ = 0;
        return failures_.tally(pages_->nudge());
    }
    since_retry_ = 0;
    Status status;
    if (held_) {
        std::vector<std::uint8_t> held = std::move(*held_);
        // Emptied before the append, which keeps the packet even when a page write fails; a packet
        // still held would be queued twice.
        held_.reset();
        // stream_end_ is still the end of the held packet here, as the new packet's end is set
        // only below. With page_every_ at 48 000, a held packet ending at 96 000 ends its page and
        // one ending at 96 960 does not.
        const bool page_ends = page_every_ > 0 && stream_end_ % page_every_ == 0;
        status = failures_.tally(
            pages_->append_packet(held, stream_end_, page_ends ? OggPageStream::End::kPage : OggPageStream::End::kNone));
    }
    // A copy is needed because the span may point into packet_, which the next encode() replaces.
    held_.emplace(packet.begin(), packet.end());
    const std::uint64_t given_up = given_up_.samples();
    // The audio given up is taken out: 100 800 in the caller's positions with 4 800 given up is 96
    // 000 in the stream.
    stream_end_ = granule_after > given_up ? granule_after - given_up : 0;
    return status;
}

Status OggOpusEncoder::queue_held(std::uint64_t granule, OggPageStream::End end) {
    if (!held_) return {};
    const std::uint64_t given_up = given_up_.samples();
    // Packets given up after the held one are subtracted as well: if it ended at 96 000 and 960
    // more were given up, a caller's position of 96 960 comes back to 96 000.
    granule = granule > given_up ? granule - given_up : 0;
    std::vector<std::uint8_t> held = std::move(*held_);
    held_.reset();
    return failures_.tally(pages_->append_packet(held, granule, end));
}

Status OggOpusEncoder::flush(std::optional<std::uint64_t> held_end, Nanos wait) {
    if (!pages_) return fail(kClosedText);
    if (held_end) {
        // Only ending a page with the held packet needs an open stream; a plain flush still works
        // after close(), for pages left waiting.
        if (closed_) return fail(kClosedText);
        // If queueing reports a failed write, that failure is returned at once and the flush below
        // is not tried.
        if (auto queued = queue_held(*held_end, OggPageStream::End::kPage); !queued) return queued;
    }
    return failures_.tally(pages_->flush_within(wait));
}

Status OggOpusEncoder::close(std::uint64_t final_granule, Nanos wait) {
    if (!pages_ || closed_) return fail(kClosedText);
    // Set before anything is written, so a close() that fails still counts as closed and a second
    // call cannot mark the stream's end again.
    closed_ = true;
    if (auto queued = queue_held(final_granule, OggPageStream::End::kStream); !queued) return queued;
    return failures_.tally(pages_->flush_within(wait));
}

Status OggOpusEncoder::retry() {
    if (!pages_) return fail(kClosedText);
    if (!waiting()) return {};
    return failures_.tally(pages_->nudge());
}

void OggOpusEncoder::seal() {
    closed_ = true;
    held_.reset();
    // pages_ itself is kept, so the position on disk can still be read after sealing.
    if (pages_) pages_->outbox().seal();
}

Status OggOpusEncoder::start_disk_writer(Clock& clock) {
    if (!pages_) return fail(kClosedText);
    return pages_->outbox().start_writer(clock);
}

// Counts and seconds of the earlier streams are added, while the longest write is the larger of
// the two: 2 s here and 5 s carried give 5 s. The write under way now is this stream's alone.
DiskSlowness OggOpusEncoder::disk_slowness() const {
    DiskSlowness d = pages_ ? pages_->outbox().slowness() : DiskSlowness{};
    d.slow_writes += carried_slowness_.slow_writes;
    d.slow_secs += carried_slowness_.slow_secs;
    d.longest_secs = std::max(d.longest_secs, carried_slowness_.longest_secs);
    return d;
}

bool OggOpusEncoder::disk_behind() const { return waiting() || disk_slowness().now_secs.has_value(); }

std::uint32_t OggOpusEncoder::serial() const { return pages_ ? pages_->serial() : 0; }

bool OggOpusEncoder::all_written() const { return pages_ && !held_ && pages_->outbox().waiting_pages() == 0; }

bool OggOpusEncoder::waiting() const { return pages_ && pages_->outbox().refused(); }

std::uint64_t OggOpusEncoder::samples_on_disk() const { return pages_ ? pages_->outbox().granule_on_disk() : 0; }

std::uint64_t OggOpusEncoder::waiting_samples() const {
    const std::uint64_t on_disk = samples_on_disk();
    // With the stream at 144 000 and 96 000 on disk, 48 000 wait. The comparison keeps the
    // unsigned subtraction from wrapping.
    return stream_end_ > on_disk ? stream_end_ - on_disk : 0;
}

void OggOpusEncoder::carry_failures_from(const OggOpusEncoder& earlier) {
    // The earlier stream's figures already include what it took over itself, so in a chain of
    // pieces each one carries from its direct predecessor only, and once.
    const DiskSlowness slow = earlier.disk_slowness();
    carried_slowness_.slow_writes += slow.slow_writes;
    carried_slowness_.slow_secs += slow.slow_secs;
    carried_slowness_.longest_secs = std::max(carried_slowness_.longest_secs, slow.longest_secs);
    failures_.carry(earlier.failures_);
}

}  // namespace mivo::codec
