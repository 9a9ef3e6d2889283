#include "capture/scan/scan_child.hpp"

#include <opus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "capture/encode/buffered_file_reader.hpp"
#include "codec/ogg_opus/file_handle.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "codec/ogg_opus/opus_frame_encoder.hpp"
#include "capture/encode/piece_files.hpp"
#include "capture/scan/background_priority.hpp"
#include "capture/scan/parent_watch.hpp"
#include "capture/scan/engine/engine.hpp"
#include "capture/scan/scan_reader.hpp"
#include "capture/scan/stream_claims.hpp"

namespace mivo::capture {

using codec::FileHandle;
using codec::ogg_tail_duration;
using codec::opus_failure_text;

std::filesystem::path scan_temp_dir(std::uint32_t pid) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ("mivo-scan-" + std::to_string(pid));
}

namespace {

records::Scanned failed(std::string why) {
    records::Scanned s;
    s.why = std::move(why);
    return s;
}

struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// How many sample frames the piece may decode to so far: what its pages' granule positions have
// claimed, never more than the longest piece the capture writes, plus a margin.
std::uint64_t frames_allowed(std::uint64_t claimed) { return std::min(claimed, kPieceSamples) + kScanMarginSamples; }

// Room for what the piece's last page claims (0 when it has no readable one), made before decoding so
// that the samples are appended without ever being moved.
std::size_t frames_to_reserve(const std::filesystem::path& piece) {
    auto tail = ogg_tail_duration(piece);
    if (!tail || !*tail) return 0;
    return static_cast<std::size_t>(frames_allowed((*tail)->granule));
}

// Seconds of `frames` at 48 kHz to a tenth, as "1.0".
std::string seconds_text(std::uint64_t frames) {
    const std::uint64_t tenths = (frames + 2400) / 4800;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

Result<DecodedPiece> decode_piece(const std::filesystem::path& piece) {
    // The channels are decimated to the model's 16 kHz as they are decoded: the piece is held at a
    // third of its size, and no second pass over it is needed.
    const std::size_t expected = frames_to_reserve(piece);
    Decimator left(expected), right(expected);
    DecodedPiece out;
    {
        auto file = FileHandle::open_read(piece);
        if (!file) return fail(file.error());
        BufferedFileReader buffered = new_buffered_file_reader(BufferedFileReader::kScanCapacity, std::move(*file));
        OggPacketReader reader = open_scan_reader(buffered, true);
        int err = OPUS_OK;
        std::unique_ptr<OpusDecoder, DecoderDeleter> dec(opus_decoder_create(48000, 2, &err));
        if (err != OPUS_OK || !dec) return fail(opus_failure_text("opus_decoder_create", err == OPUS_OK ? OPUS_ALLOC_FAIL : err));
        constexpr int kMaxFrames = 5760;
        std::vector<float> buf(2 * kMaxFrames);
        std::uint64_t packets = 0;
        std::int64_t granule_seen = 0;
        GranuleClaims claims;
        std::uint64_t page_at = 0;  // of the page whose packets are being decoded (the first page is never one)
        auto stop = [&](const std::string& why) {
            out.stop = "the file stopped reading after " + std::to_string(packets) + " packets: " + why;
        };
        for (;;) {
            auto next = reader.next();
            if (next.kind == OggPacketReader::Kind::kEnd) {
                if (packets < 2) return fail(std::string("not an Ogg/Opus file"));
                break;
            }
            if (next.kind == OggPacketReader::Kind::kError) {
                if (packets <= 2) return fail(next.error);
                stop(next.error);
                break;
            }
            ++packets;
            // The header packets: a stream that is not the one its OpusHead describes is not read at
            // all.
            if (packets == 1) {
                if (auto fault = opus_head_fault(next.packet); !fault.empty()) return fail(std::move(fault));
                continue;
            }
            if (packets == 2) {
                if (!is_opus_tags(next.packet)) return fail(std::string("not an Ogg/Opus file"));
                continue;
            }
            // A page that says otherwise than its packets (no position, a position that goes back, or
            // one that claims audio the file does not hold) contradicts itself: the piece is not judged
            // on it.
            if (next.page_at != page_at) {
                page_at = next.page_at;
                if (auto fault = claims.page_begun(next.page_at, next.granule); !fault.empty()) {
                    stop(fault);
                    break;
                }
            }
            granule_seen = std::max(granule_seen, next.granule);
            const auto& p = next.packet;
            const int n = opus_decode_float(dec.get(), p.empty() ? nullptr : p.data(), static_cast<opus_int32>(p.size()),
                                            buf.data(), kMaxFrames, 0);
            if (n < 0) return fail(opus_failure_text("opus_decode_float", n));
            // A piece that would decode past what it may hold is cut there (empty packets, each
            // concealed as 120 ms, would otherwise make a small file fill the memory), and says so:
            // it is not judged on the part before the cut.
            const std::uint64_t claimed = static_cast<std::uint64_t>(std::max<std::int64_t>(granule_seen, 0));
            const std::uint64_t allowed = frames_allowed(claimed);
            const std::size_t room = out.frames < allowed ? static_cast<std::size_t>(allowed - out.frames) : 0;
            const std::size_t take = std::min(static_cast<std::size_t>(n), room);
            left.add_strided(buf.data(), take, 2);
            right.add_strided(buf.data() + 1, take, 2);
            out.frames += take;
            if (take < static_cast<std::size_t>(n)) {
                stop("its packets decode past the " + seconds_text(std::min(claimed, kPieceSamples)) + " s its pages claim");
                break;
            }
            if (next.last_on_page) {
                if (auto fault = claims.page_ended(next.page_at, next.granule, next.ends_stream, out.frames); !fault.empty()) {
                    stop(fault);
                    break;
                }
            }
        }
    }
    out.left = std::move(left).finish();
    out.right = std::move(right).finish();
    return out;
}

records::Scanned scan_piece_file(const std::filesystem::path& piece, const std::function<const SpeechModelOutcome&()>& model) {
    auto decoded = decode_piece(piece);
    if (!decoded) return failed(decoded.error());
    records::Scanned s;
    s.duration_sec = static_cast<double>(decoded->frames) / 48000.0;
    if (!decoded->stop.empty()) {
        s.why = std::move(decoded->stop);
        return s;
    }
    const std::filesystem::path scratch = scan_temp_dir(static_cast<std::uint32_t>(::getpid()));
    auto l = speech_scores_decimated(decoded->left, model());
    auto r = speech_scores_decimated(decoded->right, model());
    std::error_code ec;
    std::filesystem::remove(scratch, ec);  // only when empty; failures ignored
    if (l) s.left = std::move(*l);
    if (r) s.right = std::move(*r);
    if (!r)
        s.why = r.error();
    else if (!l)
        s.why = l.error();
    return s;
}

std::string scanned_line(const records::Scanned& s) { return json::write(s) + "\n"; }

bool run_scan_child_if_asked(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out,
                             const std::function<const SpeechModelOutcome&()>& model) {
    if (args.size() < 2 || args[1] != kScanSwitch) return false;
    // First of all: a child whose program is gone answers no one.
    if (!end_with_parent()) return true;
    if (args.size() < 3) return true;
    // Background work whoever started it, unless a person waits for it; a priority that cannot be
    // lowered leaves the scan as it is.
    const char* foreground = std::getenv(std::string(kScanForegroundVariable).c_str());
    if (!foreground || std::string_view(foreground) != "1") (void)lower_to_background_priority();
    // Set here, in the child, before the model loads: the caller's environment has no say.
    engine::use_one_thread();
    out(scanned_line(scan_piece_file(args[2], model)));
    return true;
}

}  // namespace mivo::capture
