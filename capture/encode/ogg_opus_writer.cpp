/*
 * Writes Opus packets into an Ogg page stream and holds back the newest one, since only at the
 * close is it known which packet must carry the end mark and the final position. Each new packet
 * pushes the held one into the pages; closing or writing out puts the held one there too and
 * flushes. Audio that waits for the disk is bounded: packets beyond the bound are given up, and
 * later positions move back by the samples lost, so callers count all encoded audio while the
 * stream counts only what it kept.
 */
#include "capture/encode/ogg_opus_writer.hpp"

#include <cerrno>
#include <algorithm>
#include <exception>
#include <system_error>

#include "codec/ogg_opus/file_handle.hpp"
#include "codec/ogg_opus/opus_stream_start.hpp"

namespace mivo::capture {

using codec::ByteSink;
using codec::DiskSlowness;
using codec::OggPageStream;
using codec::create_new_file_sink;
using codec::io_error_text;

OggOpusWriter::OggOpusWriter(std::unique_ptr<OggPageStream> pages) : pages_(std::move(pages)) {}
OggOpusWriter::OggOpusWriter(OggOpusWriter&&) noexcept = default;

OggOpusWriter& OggOpusWriter::operator=(OggOpusWriter&& other) noexcept {
    if (this != &other) {
        // The replaced stream's buffer goes out first, as in the destructor; a failure cannot be
        // reported from here.
        if (pages_ && std::uncaught_exceptions() == 0) (void)pages_->flush_buffer();
        // The move constructor is defaulted, but this list is kept by hand: a new field must be
        // added here as well.
        pages_ = std::move(other.pages_);
        held_ = std::move(other.held_);
        failures_ = std::move(other.failures_);
        carried_slowness_ = other.carried_slowness_;
        bound_ = other.bound_;
        stream_end_ = other.stream_end_;
        last_granule_after_ = other.last_granule_after_;
        given_up_samples_ = other.given_up_samples_;
        since_retry_ = other.since_retry_;
        given_up_ = std::move(other.given_up_);
        ahead_ = std::move(other.ahead_);
        given_up_behind_ = other.given_up_behind_;
        closed_ = other.closed_;
    }
    return *this;
}

// Puts out only what the pages buffer, and nothing while an exception unwinds; the held packet and
// the end mark need a close.
OggOpusWriter::~OggOpusWriter() {
    if (pages_ && std::uncaught_exceptions() == 0) (void)pages_->flush_buffer();
}

std::uint32_t OggOpusWriter::serial() const { return pages_ ? pages_->serial() : 0; }

bool OggOpusWriter::waiting() const { return pages_ && pages_->outbox().refused(); }

std::uint64_t OggOpusWriter::samples_on_disk() const { return pages_ ? pages_->outbox().granule_on_disk() : 0; }

// Reaches to the end of the held packet: with stream_end_ at 4800 and 2880 on disk, 1920 samples
// wait.
std::uint64_t OggOpusWriter::waiting_samples() const {
    const std::uint64_t on_disk = samples_on_disk();
    return stream_end_ > on_disk ? stream_end_ - on_disk : 0;
}

std::uint64_t OggOpusWriter::file_end_at() const {
    const std::uint64_t on_disk = samples_on_disk();
    // A gap counts once the file holds audio beyond it: 960 samples lost at stream position 4800
    // count when the disk reaches 5760, which puts the end at 6720. Passed gaps leave the list, so
    // that a later call does not add them twice.
    while (!ahead_.empty() && ahead_.front().stream_at < on_disk) {
        given_up_behind_ += ahead_.front().samples;
        ahead_.pop_front();
    }
    return on_disk + given_up_behind_;
}

Status OggOpusWriter::tally_failure(Status status) {
    // The status passes through unchanged, and a later success does not clear the last failure.
    if (!status) {
        ++failures_.count;
        failures_.last = status.error();
        failures_.disk_full = write_failure_says_no_room(failures_.last);
    }
    return status;
}

void OggOpusWriter::carry_failures_from(const OggOpusWriter& earlier) {
    const DiskSlowness slow = earlier.disk_slowness();
    carried_slowness_.slow_writes += slow.slow_writes;
    carried_slowness_.slow_secs += slow.slow_secs;
    carried_slowness_.longest_secs = std::max(carried_slowness_.longest_secs, slow.longest_secs);
    // The slowness is carried over before this return, because a disk can be slow without ever
    // failing.
    if (earlier.failures_.count == 0) return;
    failures_.count += earlier.failures_.count;
    if (failures_.last.empty()) {
        failures_.last = earlier.failures_.last;
        failures_.disk_full = earlier.failures_.disk_full;
    }
}

void OggOpusWriter::give_up(std::uint64_t at, std::uint64_t samples) {
    given_up_samples_ += samples;
    // The audio is missing from the stream right after its newest packet.
    if (!ahead_.empty() && ahead_.back().stream_at == stream_end_)
        ahead_.back().samples += samples;
    else
        ahead_.push_back({stream_end_, samples});
    // Adjoining losses merge: 960 samples at 9600 and then 960 at 10560 become 1920 at 9600. Once
    // the list is full, a separate loss is counted in the total but not listed.
    if (!given_up_.empty() && given_up_.back().at + given_up_.back().samples == at) {
        given_up_.back().samples += samples;
    } else if (given_up_.size() < kMaxGivenUpKept) {
        given_up_.push_back({at, samples});
    }
}

Status OggOpusWriter::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_after) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    // A position that does not advance counts as one packet, so that the unsigned difference
    // cannot wrap.
    const std::uint64_t length =
        granule_after > last_granule_after_ ? granule_after - last_granule_after_ : kPacketSamples;
    last_granule_after_ = granule_after;
    if (waiting_samples() + length > bound_) {
        // Too much waits for the disk already: this packet is given up (the held one stays the stream's
        // newest), and after every second of audio given up the pages are tried again, so that a disk
        // with room again is noticed.
        give_up(granule_after >= length ? granule_after - length : 0, length);
        since_retry_ += length;
        // Giving up a packet is reported as success; only a failed retry gives an error.
        if (since_retry_ < kRetryEverySamples) return {};
        since_retry_ = 0;
        return tally_failure(pages_->nudge());
    }
    since_retry_ = 0;
    Status status;
    if (held_) {
        // Taken out of held_ before the append, so that a failure cannot queue it twice.
        // stream_end_ still marks this packet's own end, so it may move on only afterwards.
        std::vector<std::uint8_t> held = std::move(*held_);
        held_.reset();
        status = tally_failure(pages_->append_packet(held, stream_end_, OggPageStream::End::kNone));
    }
    held_.emplace(packet.begin(), packet.end());
    // With 4800 samples given up, a packet ending at 96000 ends at 91200 in the stream.
    stream_end_ = granule_after > given_up_samples_ ? granule_after - given_up_samples_ : 0;
    return status;
}

Status OggOpusWriter::close(std::uint64_t final_granule) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    // Set before the writing, so a failed close cannot be repeated; what still waits goes through
    // flush_waiting() or retry().
    closed_ = true;
    return put_held_and_flush(final_granule, OggPageStream::End::kStream);
}

Status OggOpusWriter::close_within(std::uint64_t final_granule, Nanos limit) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    closed_ = true;
    return put_held_and_flush(final_granule, OggPageStream::End::kStream, limit);
}

Status OggOpusWriter::flush_waiting() {
    if (!pages_) return fail("the recording's stream is already closed");
    return tally_failure(pages_->flush_buffer());
}

bool OggOpusWriter::all_written() const { return pages_ && !held_ && pages_->outbox().waiting_pages() == 0; }

// Ends the page but not the stream, so packets can follow; with nothing held it only flushes.
Status OggOpusWriter::write_out(std::uint64_t held_granule) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    return put_held_and_flush(held_granule, OggPageStream::End::kPage);
}

Status OggOpusWriter::retry() {
    if (!pages_) return fail("the recording's stream is already closed");
    if (!waiting()) return {};
    return tally_failure(pages_->nudge());
}

// From here on write_packet(), write_out() and both closes fail.
void OggOpusWriter::seal() {
    closed_ = true;
    held_.reset();
    if (pages_) pages_->outbox().seal();
}

Status OggOpusWriter::start_disk_writer(Clock& clock) {
    if (!pages_) return fail("the recording's stream is already closed");
    return pages_->outbox().start_writer(clock);
}

DiskSlowness OggOpusWriter::disk_slowness() const {
    DiskSlowness d = pages_ ? pages_->outbox().slowness() : DiskSlowness{};
    // now_secs is not carried over: it describes this stream's disk writes alone.
    d.slow_writes += carried_slowness_.slow_writes;
    d.slow_secs += carried_slowness_.slow_secs;
    d.longest_secs = std::max(d.longest_secs, carried_slowness_.longest_secs);
    return d;
}

bool OggOpusWriter::disk_behind() const { return waiting() || disk_slowness().now_secs.has_value(); }

Status OggOpusWriter::put_held_and_flush(std::uint64_t granule, OggPageStream::End end, Nanos limit) {
    if (held_) {
        granule = granule > given_up_samples_ ? granule - given_up_samples_ : 0;
        std::vector<std::uint8_t> held = std::move(*held_);
        held_.reset();
        // A failed append returns before the flush.
        if (auto queued = tally_failure(pages_->append_packet(held, granule, end)); !queued) return queued;
    }
    return tally_failure(pages_->flush_within(limit));
}

// Failures arrive as text only, so the match must be exact: a path or prefix added to the message
// would break it.
bool write_failure_says_no_room(const std::string& text) {
    return text == io_error_text(ENOSPC) || text == io_error_text(EDQUOT);
}

Result<OggOpusWriter> start_ogg_opus_stream(std::unique_ptr<ByteSink> sink, std::uint32_t serial) {
    // The recording file format fixes the head: stereo, 48 kHz, no pre-skip.
    auto pages = codec::start_opus_stream(std::move(sink), {.serial = serial, .channels = 2, .input_rate = 48000, .pre_skip = 0});
    if (!pages) return fail(pages.error());
    return OggOpusWriter(std::move(*pages));
}

Result<OggOpusWriter> create_ogg_opus_file(const std::filesystem::path& path, std::uint32_t serial,
                                           HeadersMayWait may_wait) {
    auto sink = create_new_file_sink(path);
    if (!sink) return fail(sink.error());
    auto writer = start_ogg_opus_stream(std::move(*sink), serial);
    if (!writer) return writer;
    // The header pages go to the file at once: a process that dies before the first audio page leaves a
    // stream that says it holds no audio, never an empty file. A file whose headers the disk refused is
    // ours and holds nothing: it goes again, so that it is never taken for a recording.
    if (auto written = writer->write_out(0); !written && may_wait == HeadersMayWait::kNo) {
        // The error code keeps a failed removal from throwing, so the caller still gets the
        // write's error.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail(written.error());
    }
    // Where the headers may wait, a refused write still gives a usable writer, with the failure in
    // its tally.
    return writer;
}

}  // namespace mivo::capture
