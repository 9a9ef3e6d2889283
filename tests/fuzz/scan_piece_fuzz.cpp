// Fuzzes reading a piece for the speech scan. The bytes go twice through the Ogg packet reader from
// memory (with and without page checksums), then, with every whole page's checksum made right so the
// mutations reach the packets, through the scan child's own reading of a piece file: decoding and
// scoring with a small stand-in model (the real model has a fuzz target of its own). Besides "no
// crash": the reader hands out bounded packets and stays failed, and the child's answer is one of
// its outcomes and reads back through the parent's reader to the same record.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codec/ogg_opus/ogg_crc.hpp"
#include "capture/scan/scan_child.hpp"
#include "capture/scan/scan_reader.hpp"
#include "capture/scan/speech_scores.hpp"
#include "core/records/scanned.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace mivo;
using namespace mivo::capture;

// Class 0 follows the window's loudest sample, class 1 is NaN (which scoring skips), the rest 0.
class LevelSession final : public SpeechSession {
public:
    LevelSession() : values_(kScanClasses, 0.0f) {
        values_[1] = NAN;
        out_.name = "scores";
        out_.shape = {1, static_cast<std::int64_t>(kScanClasses)};
        out_.data = values_.data();
        out_.count = values_.size();
    }
    Result<std::span<const engine::Output>> run(std::span<const float> window) override {
        fuzz::check(window.size() == kScanWindow);
        float peak = 0.0f;
        for (float v : window) peak = std::max(peak, std::fabs(v));
        values_[0] = std::min(1.0f, 4.0f * peak);
        return std::span<const engine::Output>(&out_, 1);
    }

private:
    std::vector<float> values_;
    engine::Output out_;
};

class LevelModel final : public SpeechModel {
public:
    Result<std::unique_ptr<SpeechSession>> new_session() const override {
        return std::unique_ptr<SpeechSession>(std::make_unique<LevelSession>());
    }
};

void read_all_packets(std::span<const std::uint8_t> bytes, bool verify) {
    std::size_t at = 0;
    OggPacketReader reader(
        [&](std::span<std::uint8_t> out) -> Result<bool> {
            const std::size_t n = std::min(out.size(), bytes.size() - at);
            std::memcpy(out.data(), bytes.data() + at, n);
            at += n;
            return n == out.size();
        },
        verify);
    // Every packet ends at a lacing value, and each lacing value is a byte of the input.
    std::size_t packets = 0;
    for (;;) {
        auto next = reader.next();
        if (next.kind == OggPacketReader::Kind::kEnd) {
            fuzz::check(reader.next().kind == OggPacketReader::Kind::kEnd);
            return;
        }
        if (next.kind == OggPacketReader::Kind::kError) {
            fuzz::check(!next.error.empty());
            auto again = reader.next();
            fuzz::check(again.kind == OggPacketReader::Kind::kError && again.error == next.error);
            return;
        }
        fuzz::check(next.packet.size() <= OggPacketReader::kMaxPacket);
        fuzz::check(++packets <= bytes.size());
    }
}

// The bytes with the checksum of every whole page from the start put right.
std::vector<std::uint8_t> with_good_checksums(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
    std::size_t p = 0;
    while (b.size() - p >= 27 && std::memcmp(b.data() + p, "OggS", 4) == 0) {
        const std::size_t nseg = b[p + 26];
        if (b.size() - p - 27 < nseg) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < nseg; ++i) body += b[p + 27 + i];
        const std::size_t len = 27 + nseg + body;
        if (b.size() - p < len) break;
        const std::uint32_t crc = codec::ogg_page_crc({b.data() + p, len});
        for (int k = 0; k < 4; ++k) b[p + 22 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (8 * k));
        p += len;
    }
    return b;
}

void check_answer(const records::Scanned& s) {
    if (!s.duration_sec) {
        // Open, decoder, read, not Ogg/Opus or decode failure: nothing but the reason.
        fuzz::check(!s.left && !s.right && s.why && !s.why->empty());
    } else if (s.why) {
        // Cut short (the stand-in model never fails to score).
        fuzz::check(!s.left && !s.right && fuzz::starts_with(*s.why, "the file stopped reading after "));
    } else {
        fuzz::check(s.left && s.right && s.left->size() == s.right->size());
        // The duration is a whole number of frames over 48 000.
        const long long frames = std::llround(*s.duration_sec * 48000.0);
        fuzz::check(frames >= 0 && static_cast<double>(frames) / 48000.0 == *s.duration_sec);
        const std::size_t decimated = (static_cast<std::size_t>(frames) + 2) / 3;
        fuzz::check(s.left->size() == scan_window_starts(decimated).size());
        for (const auto* side : {&*s.left, &*s.right})
            for (std::int32_t v : *side) fuzz::check(v >= 0 && v <= 100);
    }
    const std::string line = scanned_line(s);
    fuzz::check(line.ends_with("\n") && line.find('\n') == line.size() - 1 && line.starts_with("{"));
    auto back = records::parse_json_text_scanned(std::string_view(line).substr(0, line.size() - 1));
    fuzz::check(back.has_value() && scanned_line(*back) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    read_all_packets(bytes, false);
    read_all_packets(bytes, true);

    const fuzz::MemoryFile piece(with_good_checksums(bytes));
    static const SpeechModelOutcome model = std::shared_ptr<const SpeechModel>(std::make_shared<LevelModel>());
    check_answer(scan_piece_file(piece.path(), [&]() -> const SpeechModelOutcome& { return model; }));
    return 0;
}
