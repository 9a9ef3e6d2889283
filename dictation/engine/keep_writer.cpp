#include "dictation/engine/keep_writer.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/file_handle.hpp"
#include "codec/ogg_opus/ogg_page_stream.hpp"
#include "codec/ogg_opus/opus_frame_encoder.hpp"
#include "codec/ogg_opus/opus_headers.hpp"
#include "codec/ogg_opus/opus_stream_start.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {
namespace {

using codec::OggPageStream;

// A file sink that can also force the file to disk.
class SyncFileSink final : public codec::ByteSink {
public:
    explicit SyncFileSink(int fd) : fd_(fd) {}
    ~SyncFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
        for (;;) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(codec::io_error_text(errno));
            if (n == 0) return fail("failed to write the buffered data");
            return static_cast<std::size_t>(n);
        }
    }
    Status cut_to(std::uint64_t length) override {
        Status status;
        if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) status = fail(codec::io_error_text(errno));
        if (::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) return fail(codec::io_error_text(errno));
        return status;
    }
    Status sync() {
        if (::fsync(fd_) != 0) return fail(codec::io_error_text(errno));
        return {};
    }

private:
    int fd_;
};

// The pre-skip of kept audio: the encoder's lookahead (counted at the keep rate) at 48 kHz.
std::uint16_t keep_pre_skip(int lookahead) { return static_cast<std::uint16_t>(3 * (lookahead > 0 ? lookahead : 0)); }

// The encoder and the Ogg stream of one kept file.
class KeepStream {
public:
    ~KeepStream() { release(); }

    // Encoder set-up: the first failure is the result.
    Status create_encoder() {
        using Step = codec::OpusSetupFailure::Step;
        auto made = codec::OpusFrameEncoder::open({.sample_rate = kKeepRate,
                                                   .channels = 1,
                                                   .application = codec::kOpusApplicationVoip,
                                                   .bitrate = kKeepBitrate,
                                                   .max_packet = 1500});
        if (!made) {
            const auto& f = made.error();
            if (f.step == Step::kCreate)
                return fail("keep encoder: " + codec::opus_failure_text("opus_encoder_create", f.code));
            return fail("keep bitrate: " + codec::opus_failure_text("opus_encoder_ctl(OPUS_SET_BITRATE)", f.code));
        }
        auto la = made->lookahead();
        if (!la) return fail("keep lookahead: " + la.error());
        enc_.emplace(std::move(*made));
        lookahead_ = *la > 0 ? *la : 0;
        return {};
    }

    // Starts the Ogg stream on the sink (pages gathered in 8 KiB batches, the outbox's default) and
    // writes the two header pages.
    Status start(std::unique_ptr<codec::ByteSink> sink) {
        auto pages = codec::start_opus_stream(
            std::move(sink), {.serial = kKeepSerial, .channels = 1, .input_rate = kKeepRate, .pre_skip = keep_pre_skip(lookahead_)});
        if (!pages) return fail(keep_write_error_text(pages.error()));
        pages_ = std::move(*pages);
        return {};
    }

    // Counts and encodes one chunk's samples; after a failure only counts.
    void add(std::span<const std::uint8_t> bytes) {
        std::size_t n = bytes.size() / 2;
        total_ += n;
        for (std::size_t i = 0; i < n; ++i)
            pending_.push_back(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        std::size_t whole = pending_.size() / kKeepFrame * kKeepFrame;
        if (failure_) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
            return;
        }
        for (std::size_t at = 0; at < whole; at += kKeepFrame) {
            if (auto s = encode(std::span(pending_).subspan(at, kKeepFrame)); !s) {
                set_failure(s.error());
                break;
            }
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
        if (!failure_) {
            if (auto s = pages_->flush_buffer(); !s) set_failure("keep flush: " + s.error());
        }
    }

    // Pads, writes the last packet and flushes; `sync` makes the file durable.
    Result<std::uint64_t> end(const std::function<Status()>& sync) {
        if (failure_) return fail(*failure_);
        std::size_t r = pending_.size();
        std::size_t want = (r + static_cast<std::size_t>(lookahead_) + kKeepFrame - 1) / kKeepFrame * kKeepFrame;
        pending_.resize(want, 0);
        for (std::size_t at = 0; at < want; at += kKeepFrame) {
            if (auto s = encode(std::span(pending_).subspan(at, kKeepFrame)); !s) return fail(s.error());
        }
        pending_.clear();
        if (held_) {
            auto s = pages_->append_packet(*held_, 3 * (total_ + static_cast<std::uint64_t>(lookahead_)),
                                           OggPageStream::End::kStream);
            held_.reset();
            if (!s) return fail(keep_write_error_text(s.error()));
        }
        if (auto s = pages_->flush_buffer(); !s) return fail("keep flush: " + s.error());
        if (sync) {
            if (auto s = sync(); !s) return fail("keep sync: " + s.error());
        }
        std::uint64_t ms = total_ * 1000 / kKeepRate;
        release();
        return ms;
    }

    void set_failure(std::string text) {
        if (!failure_) failure_ = std::move(text);
        release();
    }
    bool failed() const { return failure_.has_value(); }
    int lookahead() const { return lookahead_; }

private:
    // One 20 ms frame: encode it, write the packet held before it, hold the new one.
    Status encode(std::span<const std::int16_t> frame) {
        auto packet = enc_->encode_frame(frame);
        if (!packet) return fail("keep encode: " + packet.error());
        if (held_) {
            auto end = granule_ % 4800 == 0 ? OggPageStream::End::kPage : OggPageStream::End::kNone;
            auto s = pages_->append_packet(*held_, granule_, end);
            held_.reset();
            if (!s) return fail(keep_write_error_text(s.error()));
        }
        granule_ += 960;
        held_ = std::move(*packet);
        return {};
    }

    void release() {
        if (pages_) {
            (void)pages_->flush_buffer();
            pages_.reset();
        }
        enc_.reset();
    }

    std::optional<codec::OpusFrameEncoder> enc_;
    int lookahead_ = 0;
    std::unique_ptr<OggPageStream> pages_;
    std::optional<std::vector<std::uint8_t>> held_;
    std::uint64_t granule_ = 0;
    std::vector<std::int16_t> pending_;
    std::uint64_t total_ = 0;
    std::optional<std::string> failure_;
};

}  // namespace

std::string keep_create_error_text(int error_number) { return "keep create: " + codec::io_error_text(error_number); }
std::string keep_write_error_text(std::string_view io_text) { return "keep write: " + std::string(io_text); }

std::vector<std::uint8_t> keep_opus_head(int lookahead) {
    return codec::opus_head_packet(1, kKeepRate, keep_pre_skip(lookahead));
}

Result<std::uint64_t> write_kept_audio(const std::variant<std::filesystem::path, std::string>& target,
                                       Receiver<KeepMessage>& in, const std::function<void()>& set_up) {
    KeepStream stream;
    SyncFileSink* file = nullptr;
    auto setup = [&]() -> Status {
        if (auto* reason = std::get_if<std::string>(&target)) return fail(*reason);
        const auto& path = std::get<std::filesystem::path>(target);
        if (auto s = stream.create_encoder(); !s) return s;
        if (path.has_parent_path()) {
            std::error_code ec;
            make_private_folders(path.parent_path(), ec);
            if (ec) return fail("keep folder: " + codec::io_error_text(ec.value()));
        }
        int fd;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(keep_create_error_text(errno));
        auto sink = std::make_unique<SyncFileSink>(fd);
        file = sink.get();
        return stream.start(std::move(sink));
    };
    if (auto s = setup(); !s) stream.set_failure(s.error());
    if (set_up) set_up();
    while (auto msg = in.recv()) {
        if (msg->finish) break;
        stream.add(msg->audio);
    }
    return stream.end([&]() -> Status { return file->sync(); });
}

Result<KeepEncoding> encode_kept_audio(std::span<const std::vector<std::uint8_t>> chunks) {
    KeepEncoding out;
    KeepStream stream;
    if (auto s = stream.create_encoder(); !s) return fail(s.error());
    out.lookahead = stream.lookahead();
    if (auto s = stream.start(std::make_unique<codec::MemorySink>(out.bytes)); !s) return fail(s.error());
    for (const auto& c : chunks) stream.add(c);
    auto ms = stream.end({});
    if (!ms) return fail(ms.error());
    out.duration_ms = *ms;
    return out;
}

// ---- KeepWriter ----

struct KeepWriter::Shared {
    std::optional<Result<std::uint64_t>> result;
    std::mutex m;
    std::condition_variable cv;
    bool set_up = false;  // the writer made its file, or failed to
};

KeepWriter& KeepWriter::operator=(KeepWriter&& o) noexcept {
    if (this != &o) {
        if (thread_.joinable()) abandon();
        sender_ = std::move(o.sender_);
        part_path_ = std::move(o.part_path_);
        folder_ = std::move(o.folder_);
        thread_ = std::move(o.thread_);
        shared_ = std::move(o.shared_);
    }
    return *this;
}

KeepWriter::~KeepWriter() {
    if (thread_.joinable()) abandon();
}

KeepWriter KeepWriter::start(FolderOrReason data, std::string keep_name) {
    KeepWriter w;
    std::variant<std::filesystem::path, std::string> target;
    if (auto* folder = std::get_if<std::filesystem::path>(&data)) {
        auto dir = *folder / "dictations";
        w.part_path_ = dir / ("." + keep_name + ".ogg.part");
        w.folder_ = dir;
        target = w.part_path_;
    } else {
        w.folder_ = std::get<std::string>(data);
        target = std::get<std::string>(data);
    }
    auto [tx, rx] = make_channel<KeepMessage>();
    w.shared_ = std::make_shared<Shared>();
    auto shared = w.shared_;
    auto rx_holder = std::make_shared<Receiver<KeepMessage>>(std::move(rx));
    auto thread = try_spawn_named("dictate-keep", [shared, rx_holder, target]() {
        auto made = [&shared] {
            {
                std::lock_guard g(shared->m);
                shared->set_up = true;
            }
            shared->cv.notify_all();
        };
        shared->result = write_kept_audio(target, *rx_holder, made);
        made();  // also when the set-up never came (a writer that ended early)
        rx_holder->close();
    });
    if (thread) w.thread_ = std::move(*thread);
    else rx_holder->close();  // sends to a writer that never ran are dropped
    w.sender_ = std::move(tx);
    return w;
}

void KeepWriter::name_for(std::string_view history_id) {
    if (part_path_.empty() || !thread_.joinable() || !shared_) return;
    {
        std::unique_lock lk(shared_->m);
        shared_->cv.wait(lk, [this] { return shared_->set_up; });
    }
    auto named = part_path_.parent_path() / ("." + std::string(history_id) + ".ogg.part");
    if (named == part_path_) return;
    if (::rename(part_path_.c_str(), named.c_str()) == 0) part_path_ = std::move(named);
}

Result<std::uint64_t> KeepWriter::finish() {
    sender_.send(KeepMessage{{}, true});
    sender_.reset();
    if (!thread_.joinable()) return fail("keep: no writer thread");
    thread_.join();
    if (!shared_ || !shared_->result) return fail("keep: the writer panicked");
    return *shared_->result;
}

Result<KeptFile> KeepWriter::rename(std::string_view history_id) {
    auto drop_part = [this] {
        std::error_code ignored;
        if (!part_path_.empty()) std::filesystem::remove(part_path_, ignored);
    };
    auto ms = finish();
    if (!ms) {
        drop_part();
        return fail(ms.error());
    }
    auto* folder = std::get_if<std::filesystem::path>(&folder_);
    if (!folder) return fail(std::get<std::string>(folder_));
    auto final_path = *folder / (std::string(history_id) + ".ogg");
    if (::rename(part_path_.c_str(), final_path.c_str()) != 0) {
        const std::string why = "keep rename: " + codec::io_error_text(errno);
        drop_part();
        return fail(why);
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(final_path, ec);
    return KeptFile{final_path, ec ? 0 : static_cast<std::uint64_t>(size), *ms};
}

void KeepWriter::abandon() {
    if (!thread_.joinable()) return;
    (void)finish();
    std::error_code ignored;
    if (!part_path_.empty()) std::filesystem::remove(part_path_, ignored);
}

}  // namespace mivo::dictation
