// Damaged inputs, swept: every kind of cut, flipped byte and inserted junk in a piece and in a model
// must end in an answer or a sentence, never a crash (run under the sanitizers this also catches
// reads out of bounds). The sweep is deterministic and small enough for a unit test.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "capture/scan/engine/engine.hpp"
#include "capture/scan/scan_child.hpp"
#include "capture/scan/scan_reader.hpp"
#include "tests/capture/scan/piece_fixture.hpp"

namespace mivo::capture {
namespace {

// Every way of damaging `good` the sweep tries: cuts, byte flips and junk inserted, at a stride.
std::vector<std::vector<std::uint8_t>> damaged(const std::vector<std::uint8_t>& good, std::size_t stride) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0; at < good.size(); at += stride) {
        out.emplace_back(good.begin(), good.begin() + static_cast<long>(at));
        for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
            auto b = good;
            b[at] ^= mask;
            out.push_back(std::move(b));
        }
        auto ins = good;
        const std::uint8_t junk[] = {'O', 'g', 'g', 'S', 0, 0xff, 0xff, 0xff, 0xff};
        ins.insert(ins.begin() + static_cast<long>(at), std::begin(junk), std::end(junk));
        out.push_back(std::move(ins));
    }
    return out;
}

TEST(DamagedInputs, PieceReaderGivesPacketsEndOrOneError) {
    test::TempDir dir;
    const auto piece = dir.path() / "p.opus";
    test::write_piece(piece, 19200, [](std::size_t i) { return test::tone(i, 500, 0.4); }, [](std::size_t) { return 0.0f; });
    const auto good = test::read_all(piece);
    for (const auto& bytes : damaged(good, 7)) {
        for (bool verify : {true, false}) {
            std::size_t at = 0;
            OggPacketReader r(
                [&](std::span<std::uint8_t> out) -> Result<bool> {
                    const std::size_t n = std::min(out.size(), bytes.size() - at);
                    if (n > 0) std::memcpy(out.data(), bytes.data() + at, n);
                    at += n;
                    return n == out.size();
                },
                verify);
            std::size_t total = 0;
            for (int guard = 0; guard < 10000; ++guard) {
                auto n = r.next();
                if (n.kind == OggPacketReader::Kind::kEnd) break;
                if (n.kind == OggPacketReader::Kind::kError) {
                    ASSERT_FALSE(n.error.empty());
                    ASSERT_EQ(r.next().kind, OggPacketReader::Kind::kError);  // stays failed
                    break;
                }
                total += n.packet.size();
                ASSERT_LE(total, bytes.size());  // packets come only from the file's bytes
            }
        }
    }
}

TEST(DamagedInputs, ScanChildAlwaysAnswersALine) {
    test::TempDir dir;
    const auto piece = dir.path() / "p.opus";
    test::write_piece(piece, 9600, [](std::size_t i) { return test::tone(i, 500, 0.4); }, [](std::size_t) { return 0.0f; });
    const auto good = test::read_all(piece);
    static const SpeechModelOutcome none = fail(std::string("the speech model would not load: not in this test"));
    for (const auto& bytes : damaged(good, 23)) {
        test::write_all_bytes(piece, bytes);
        const auto s = scan_piece_file(piece, [] -> const SpeechModelOutcome& { return none; });
        ASSERT_TRUE(s.why);  // the model is missing, so every outcome says why
        ASSERT_FALSE(s.left || s.right);
        if (s.duration_sec) {
            EXPECT_LE(*s.duration_sec, 1.0);
        }
        const std::string line = scanned_line(s);
        ASSERT_EQ(line.back(), '\n');
        ASSERT_TRUE(records::parse_json_text_scanned(line.substr(0, line.size() - 1))) << line;
    }
}

TEST(DamagedInputs, ModelLoaderGivesAModelOrASentence) {
    const std::pair<const char*, std::vector<std::int64_t>> models[] = {
        {"conv_quantized_weights", {1, 3, 6, 6}}, {"split_sizes", {2, 7, 3}}, {"pad_reflect", {2, 3, 4}}};
    for (const auto& [name, shape] : models) {
        std::ifstream f(std::string(MIVO_SOURCE_DIR) + "/tests/capture/scan/engine/goldens/" + name + ".onnx", std::ios::binary);
        const std::vector<std::uint8_t> good{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(good.empty()) << name;
        for (const auto& bytes : damaged(good, 13)) {
            auto m = engine::Model::load(bytes, shape);
            if (!m) {
                ASSERT_FALSE(m.error().empty());
                continue;
            }
            auto s = (*m)->new_session();
            ASSERT_TRUE(s);
            std::vector<float> zeros((*m)->input_count());
            auto out = s->run(zeros);
            if (!out) {
                ASSERT_FALSE(out.error().empty());
            }
        }
    }
}

}  // namespace
}  // namespace mivo::capture
