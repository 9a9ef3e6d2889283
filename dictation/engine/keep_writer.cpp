#include "dictation/engine/keep_writer.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "codec/ogg_opus/byte_sink.hpp"
#include "codec/ogg_opus/file_handle.hpp"
#include "codec/ogg_opus/ogg_opus_encoder.hpp"
#include "codec/ogg_opus/opus_headers.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {
namespace {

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

// The kept file's stream: mono at the keep rate and bit rate, the encoder's lookahead as its pre-skip,
// a page ended after every 100 ms of audio (so the file grows by about a page per chunk), pages
// gathered in 8 KiB batches (the outbox's default).
codec::OggOpusSettings keep_stream() {
    codec::OggOpusSettings keep;
    keep.serial = kKeepSerial;
    keep.encoder = {.sample_rate = kKeepRate,
                    .channels = 1,
                    .application = codec::kOpusApplicationVoip,
                    .bitrate = kKeepBitrate,
                    .max_packet = 1500};
    keep.pre_skip = codec::PreSkip::kLookahead;
    keep.page_every = 4800;
    return keep;
}

// The set-up failure in the keep writer's words (the sink maker's own are taken as they are).
std::string keep_open_failure_text(const codec::OggOpusOpenFailure& f) {
    using Step = codec::OggOpusOpenFailure::Step;
    switch (f.step) {
        case Step::kEncoder: return "keep encoder: " + codec::opus_failure_text("opus_encoder_create", f.code);
        case Step::kBitrate: return "keep bitrate: " + codec::opus_failure_text("opus_encoder_ctl(OPUS_SET_BITRATE)", f.code);
        case Step::kLookahead: return "keep lookahead: " + f.text;
        case Step::kSink: return f.text;
        case Step::kHeaders: break;
    }
    return keep_write_error_text(f.text);
}

// The encoder and the Ogg stream of one kept file.
class KeepStream {
public:
    ~KeepStream() { release(); }

    // Creates the encoder, then the sink (make_sink), then writes the two header pages; the first
    // failure is the result.
    Status open(const codec::OggOpusEncoder::SinkMaker& make_sink) {
        auto opened = codec::OggOpusEncoder::open(keep_stream(), make_sink);
        if (!opened) return fail(keep_open_failure_text(opened.error()));
        stream_.emplace(std::move(*opened));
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
            if (auto s = stream_->flush(); !s) set_failure("keep flush: " + s.error());
        }
    }

    // Pads, writes the last packet and flushes; `sync` makes the file durable.
    Result<std::uint64_t> end(const std::function<Status()>& sync) {
        if (failure_) return fail(*failure_);
        const int lookahead = stream_->lookahead();
        std::size_t r = pending_.size();
        std::size_t want = (r + static_cast<std::size_t>(lookahead) + kKeepFrame - 1) / kKeepFrame * kKeepFrame;
        pending_.resize(want, 0);
        for (std::size_t at = 0; at < want; at += kKeepFrame) {
            if (auto s = encode(std::span(pending_).subspan(at, kKeepFrame)); !s) return fail(s.error());
        }
        pending_.clear();
        // The held packet ends the stream. Its page waits for the flush with the last few packets (each
        // chunk's flush emptied the batch), so what can fail here is the flush.
        if (auto s = stream_->close(3 * (total_ + static_cast<std::uint64_t>(lookahead))); !s)
            return fail("keep flush: " + s.error());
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
    int lookahead() const { return stream_ ? stream_->lookahead() : 0; }

private:
    // One 20 ms frame: encode it; the stream writes the packet held before it and holds the new one.
    Status encode(std::span<const std::int16_t> frame) {
        auto packet = stream_->encode(frame);
        if (!packet) return fail("keep encode: " + packet.error());
        granule_ += 960;
        if (auto s = stream_->write_packet(*packet, granule_); !s) return fail(keep_write_error_text(s.error()));
        return {};
    }

    // What waits is written out as far as the file takes it, and the file is closed.
    void release() { stream_.reset(); }

    std::optional<codec::OggOpusEncoder> stream_;
    std::uint64_t granule_ = 0;  // at the end of the newest packet, at 48 kHz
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
        return stream.open([&]() -> Result<std::unique_ptr<codec::ByteSink>> {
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
            return std::unique_ptr<codec::ByteSink>(std::move(sink));
        });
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
    if (auto s = stream.open([&out]() -> Result<std::unique_ptr<codec::ByteSink>> {
            return std::unique_ptr<codec::ByteSink>(std::make_unique<codec::MemorySink>(out.bytes));
        });
        !s)
        return fail(s.error());
    out.lookahead = stream.lookahead();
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
