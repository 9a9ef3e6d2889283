#include "capture/encode/ogg_opus_writer.hpp"

#include <exception>

namespace mivo::capture {
namespace {

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::vector<std::uint8_t> opus_head_packet() {
    std::vector<std::uint8_t> p;
    append_text(p, "OpusHead");
    p.push_back(1);             // version
    p.push_back(2);             // output channel count
    append_le(p, 0, 2);         // pre-skip
    append_le(p, 48000, 4);     // input sample rate
    append_le(p, 0, 2);         // output gain
    p.push_back(0);             // channel mapping family
    return p;
}

std::vector<std::uint8_t> opus_tags_packet() {
    std::vector<std::uint8_t> p;
    append_text(p, "OpusTags");
    append_le(p, 4, 4);
    append_text(p, "mivo");
    append_le(p, 0, 4);  // no user comments
    return p;
}

OggOpusWriter::OggOpusWriter(std::unique_ptr<OggPageStream> pages) : pages_(std::move(pages)) {}
OggOpusWriter::OggOpusWriter(OggOpusWriter&&) noexcept = default;

OggOpusWriter& OggOpusWriter::operator=(OggOpusWriter&& other) noexcept {
    if (this != &other) {
        if (pages_ && std::uncaught_exceptions() == 0) (void)pages_->flush_buffer();
        pages_ = std::move(other.pages_);
        held_ = std::move(other.held_);
        failures_ = std::move(other.failures_);
        closed_ = other.closed_;
    }
    return *this;
}

OggOpusWriter::~OggOpusWriter() {
    if (pages_ && std::uncaught_exceptions() == 0) (void)pages_->flush_buffer();
}

std::uint32_t OggOpusWriter::serial() const { return pages_ ? pages_->serial() : 0; }

Status OggOpusWriter::note(Status status) {
    if (!status) {
        ++failures_.count;
        failures_.last = status.error();
    }
    return status;
}

void OggOpusWriter::carry_failures_from(const OggOpusWriter& earlier) {
    if (earlier.failures_.count == 0) return;
    failures_.count += earlier.failures_.count;
    if (failures_.last.empty()) failures_.last = earlier.failures_.last;
}

Status OggOpusWriter::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule_after) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    if (held_) {
        const std::uint64_t granule = granule_after >= kPacketSamples ? granule_after - kPacketSamples : 0;
        std::vector<std::uint8_t> held = std::move(*held_);
        held_.reset();
        Status status = pages_->append_packet(held, granule, OggPageStream::End::kNone);
        if (!status) return note(status);
    }
    held_.emplace(packet.begin(), packet.end());
    return {};
}

Status OggOpusWriter::close(std::uint64_t final_granule) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    closed_ = true;
    return put_held_and_flush(final_granule, OggPageStream::End::kStream);
}

Status OggOpusWriter::write_out(std::uint64_t held_granule) {
    if (!pages_ || closed_) return fail("the recording's stream is already closed");
    return put_held_and_flush(held_granule, OggPageStream::End::kPage);
}

Status OggOpusWriter::put_held_and_flush(std::uint64_t granule, OggPageStream::End end) {
    if (held_) {
        std::vector<std::uint8_t> held = std::move(*held_);
        held_.reset();
        Status status = pages_->append_packet(held, granule, end);
        if (!status) return note(status);
    }
    return note(pages_->flush_buffer());
}

Result<OggOpusWriter> start_ogg_opus_stream(std::unique_ptr<ByteSink> sink, std::uint32_t serial) {
    auto pages = std::make_unique<OggPageStream>(std::move(sink), serial);
    if (auto s = pages->append_packet(opus_head_packet(), 0, OggPageStream::End::kPage); !s) return fail(s.error());
    if (auto s = pages->append_packet(opus_tags_packet(), 0, OggPageStream::End::kPage); !s) return fail(s.error());
    return OggOpusWriter(std::move(pages));
}

Result<OggOpusWriter> create_ogg_opus_file(const std::filesystem::path& path, std::uint32_t serial) {
    auto sink = create_new_file_sink(path);
    if (!sink) return fail(sink.error());
    auto writer = start_ogg_opus_stream(std::move(*sink), serial);
    if (!writer) return writer;
    // The header pages go to the file at once: a process that dies before the first audio page leaves a
    // stream that says it holds no audio, never an empty file.
    if (auto written = writer->write_out(0); !written) return fail(written.error());
    return writer;
}

}  // namespace mivo::capture
