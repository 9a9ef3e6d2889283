// The scan child end to end over real Ogg/Opus pieces (the model is a stand-in that scores each window
// by its loudness, so the scores show which samples reached which channel), its damaged-file outcomes
// and its exact line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "codec/ogg_opus/ogg_crc.hpp"
#include "capture/scan/scan_child.hpp"
#include "capture/scan/scan_reader.hpp"
#include "capture/scan/stream_claims.hpp"
#include "tests/capture/scan/piece_fixture.hpp"

namespace mivo::capture {

using codec::ogg_page_crc;

namespace {

using test::page_starts;
using test::read_all;
using test::TempDir;
using test::write_all_bytes;
using test::write_piece;

// Scores a window by its peak: 100 × the largest absolute sample.
class PeakSession final : public SpeechSession {
public:
    Result<std::span<const engine::Output>> run(std::span<const float> w) override {
        float peak = 0.0f;
        for (float x : w) peak = std::max(peak, std::fabs(x));
        values_.assign(521, 0.0f);
        values_[2] = peak;
        out_ = {engine::Output{"y", engine::DType::kF32, {1, 521}, values_.data(), 521}};
        return std::span<const engine::Output>(out_);
    }

private:
    std::vector<float> values_;
    std::vector<engine::Output> out_;
};
class PeakModel final : public SpeechModel {
public:
    Result<std::unique_ptr<SpeechSession>> new_session() const override {
        return std::unique_ptr<SpeechSession>(std::make_unique<PeakSession>());
    }
};

const SpeechModelOutcome& peak_model() {
    static const SpeechModelOutcome m = std::shared_ptr<const SpeechModel>(std::make_shared<PeakModel>());
    return m;
}

records::Scanned scan(const std::filesystem::path& p) { return scan_piece_file(p, peak_model); }

TEST(ScanChild, ScoresBothChannelsOfAPiece) {
    TempDir dir;
    const auto piece = dir.path() / "1.opus";
    // 3 s: left a loud tone throughout, right silent for 1.5 s and then a quieter tone.
    write_piece(piece, 144000, [](std::size_t i) { return test::tone(i, 440, 0.8); },
                [](std::size_t i) { return i < 72000 ? 0.0f : test::tone(i, 700, 0.3); });
    const auto s = scan(piece);
    ASSERT_FALSE(s.why) << *s.why;
    ASSERT_TRUE(s.duration_sec);
    EXPECT_EQ(*s.duration_sec, 3.0);
    ASSERT_TRUE(s.left && s.right);
    // 48 000 decimated samples: windows at 0, 7800, 15600, 23400, 31200 and 32400.
    ASSERT_EQ(s.left->size(), 6u);
    ASSERT_EQ(s.right->size(), 6u);
    for (auto v : *s.left) EXPECT_NEAR(v, 80, 8);  // the codec's peaks move a little
    EXPECT_LE(s.right->front(), 2);  // the first window ends at 0.975 s: silence (and the codec's start)
    for (std::size_t k = 2; k < 6; ++k) EXPECT_NEAR((*s.right)[k], 30, 5);
}

TEST(ScanChild, ThePartsLineForms) {
    records::Scanned a;
    a.duration_sec = 1.5;
    a.left = std::vector<std::int32_t>{3, 41, 0};
    a.right = std::vector<std::int32_t>{0, 0, 1};
    EXPECT_EQ(scanned_line(a), "{\"durationSec\":1.5,\"left\":[3,41,0],\"right\":[0,0,1],\"why\":null}\n");
    records::Scanned b;
    b.why = "not an Ogg/Opus file";
    EXPECT_EQ(scanned_line(b), "{\"durationSec\":null,\"left\":null,\"right\":null,\"why\":\"not an Ogg/Opus file\"}\n");
    records::Scanned c;
    c.duration_sec = 60.0;
    c.left = std::vector<std::int32_t>{};
    c.why = "a \"quoted\"\\ line\n";
    EXPECT_EQ(scanned_line(c), "{\"durationSec\":60.0,\"left\":[],\"right\":null,\"why\":\"a \\\"quoted\\\"\\\\ line\\n\"}\n");
    // The line reads back as the same record.
    auto back = records::parse_json_text_scanned("{\"durationSec\":1.5,\"left\":[3,41,0],\"right\":[0,0,1],\"why\":null}");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->left, a.left);
}

TEST(ScanChild, DamagedPiecesGiveTheirOutcome) {
    TempDir dir;
    const auto good = dir.path() / "good.opus";
    write_piece(good, 960000, [](std::size_t i) { return test::tone(i, 300, 0.5); }, [](std::size_t) { return 0.0f; });
    const auto bytes = read_all(good);
    const auto pages = page_starts(bytes);
    ASSERT_GE(pages.size(), 4u);  // head, tags and at least two audio pages

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool has_duration;
        std::string why_prefix;
    };
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)); };
    auto flipped = [&](std::size_t at) {
        auto b = bytes;
        b[at] ^= 0x5a;
        return b;
    };
    auto with_garbage = [&]() {
        auto b = bytes;
        const std::vector<std::uint8_t> junk(300, 0x41);
        b.insert(b.begin() + static_cast<long>(pages[3]), junk.begin(), junk.end());
        return b;
    };
    // Page k as it is, written again right after itself.
    auto repeated = [&](std::size_t k) {
        auto b = bytes;
        const std::vector<std::uint8_t> page(bytes.begin() + static_cast<long>(pages[k]), bytes.begin() + static_cast<long>(pages[k + 1]));
        b.insert(b.begin() + static_cast<long>(pages[k + 1]), page.begin(), page.end());
        return b;
    };
    // Page k changed by `change` and given its right checksum again, so that only the change is wrong.
    auto restamped = [&](std::size_t k, const std::function<void(std::vector<std::uint8_t>&)>& change) {
        auto b = bytes;
        std::vector<std::uint8_t> page(bytes.begin() + static_cast<long>(pages[k]), bytes.begin() + static_cast<long>(pages[k + 1]));
        change(page);
        const std::uint32_t crc = ogg_page_crc(page);
        std::memcpy(page.data() + 22, &crc, 4);
        std::copy(page.begin(), page.end(), b.begin() + static_cast<long>(pages[k]));
        return b;
    };
    const std::string head_text = "OggS";
    std::vector<Case> cases = {
        {"empty", {}, false, "not an Ogg/Opus file"},
        {"text", std::vector<std::uint8_t>(head_text.begin(), head_text.end()), false, "the file ends inside the Ogg page at byte 0"},
        {"not ogg", std::vector<std::uint8_t>(100, 0x20), false, "no Ogg page starts at byte 0"},
        {"head page only", cut(pages[1]), false, "not an Ogg/Opus file"},
        {"head page damaged", flipped(pages[0] + 30), false, "the Ogg page at byte 0 fails its checksum"},
        {"cut inside the first audio page", cut(pages[2] + 40), false, "the file ends inside the Ogg page at byte " + std::to_string(pages[2])},
        {"cut inside a later page", cut(pages[3] + 10), true, "the file stopped reading after "},
        {"audio page damaged", flipped(pages[3] + 40), true, "the file stopped reading after "},
        {"garbage between pages", with_garbage(), true, "the file stopped reading after "},
        // A stream that goes on wrongly: a page again, a page of another stream, pages after its end.
        {"a page repeated", repeated(3), true, "the file stopped reading after "},
        {"another stream's page", restamped(3, [](std::vector<std::uint8_t>& page) { page[14] ^= 0x01; }), true,
         "the file stopped reading after "},
        {"an end of stream before the file's end", restamped(3, [](std::vector<std::uint8_t>& page) { page[5] |= 0x04; }),
         true, "the file stopped reading after "},
    };
    for (const auto& c : cases) {
        const auto p = dir.path() / "case.opus";
        write_all_bytes(p, c.bytes);
        const auto s = scan(p);
        EXPECT_EQ(s.duration_sec.has_value(), c.has_duration) << c.name;
        EXPECT_FALSE(s.left) << c.name;
        EXPECT_FALSE(s.right) << c.name;
        EXPECT_TRUE(s.why) << c.name;
        if (s.why) {
            EXPECT_EQ(s.why->substr(0, c.why_prefix.size()), c.why_prefix) << c.name << ": " << *s.why;
        }
    }
    // Each way a stream goes on wrongly is named; the length is what came before the fault.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> named = {
        {repeated(3), "the Ogg page at byte " + std::to_string(pages[4]) + " repeats page 3 of the stream"},
        {restamped(3, [](std::vector<std::uint8_t>& page) { page[14] ^= 0x01; }),
         "the Ogg page at byte " + std::to_string(pages[3]) + " belongs to another stream"},
        {restamped(3, [](std::vector<std::uint8_t>& page) { page[5] |= 0x04; }),
         "the Ogg page at byte " + std::to_string(pages[4]) + " comes after the end of the stream"},
    };
    for (const auto& [b, text] : named) {
        write_all_bytes(dir.path() / "n.opus", b);
        const auto n = scan(dir.path() / "n.opus");
        EXPECT_TRUE(n.why) << text;
        if (n.why) {
            EXPECT_NE(n.why->find(text), std::string::npos) << *n.why;
        }
        EXPECT_FALSE(n.left || n.right) << text;
        EXPECT_TRUE(n.duration_sec) << text;
        if (n.duration_sec) {
            EXPECT_GT(*n.duration_sec, 1.0) << text;
            EXPECT_LT(*n.duration_sec, 20.0) << text;
        }
    }
    // Cut short keeps the length decoded before the fault: whole packets of the pages before it.
    write_all_bytes(dir.path() / "c.opus", cut(pages[3] + 10));
    const auto s = scan(dir.path() / "c.opus");
    ASSERT_TRUE(s.duration_sec);
    EXPECT_GT(*s.duration_sec, 1.0);
    EXPECT_LT(*s.duration_sec, 20.0);
    EXPECT_EQ(std::llround(*s.duration_sec * 48000.0) % 960, 0);
}

// A piece whose pages say otherwise than its packets (checksums all right) is not judged on its
// sound: each contradiction is named. One in the header leaves the piece unread (no length, so the
// day takes it for unreadable); one further on keeps the length read before it, as a damaged page
// does. A last page that trims its own audio, as the stream's end may, is no contradiction.
TEST(ScanChild, PiecesWhosePagesContradictThemselvesSayWhatIsWrong) {
    TempDir dir;
    const auto good = dir.path() / "good.opus";
    write_piece(good, 960000, [](std::size_t i) { return test::tone(i, 300, 0.5); }, [](std::size_t) { return 0.0f; });
    const auto bytes = read_all(good);
    auto pages = page_starts(bytes);
    ASSERT_GE(pages.size(), 6u);
    const std::size_t last = pages.size() - 1;
    pages.push_back(bytes.size());  // the end of the last page
    auto granule_of = [&](std::size_t k) {
        std::int64_t g;
        std::memcpy(&g, bytes.data() + pages[k] + 6, 8);
        return g;
    };
    auto seconds = [](std::int64_t samples) { return claim_seconds_text(static_cast<std::uint64_t>(samples)); };
    auto at = [&](std::size_t k) { return "the Ogg page at byte " + std::to_string(pages[k]); };
    // Page k changed by `change` and given its right checksum again, so that only the change is wrong.
    auto restamped = [&](std::size_t k, const std::function<void(std::uint8_t*)>& change) {
        auto b = bytes;
        std::vector<std::uint8_t> page(bytes.begin() + static_cast<long>(pages[k]), bytes.begin() + static_cast<long>(pages[k + 1]));
        change(page.data());
        std::memset(page.data() + 22, 0, 4);
        const std::uint32_t crc = ogg_page_crc(page);
        std::memcpy(page.data() + 22, &crc, 4);
        std::copy(page.begin(), page.end(), b.begin() + static_cast<long>(pages[k]));
        return b;
    };
    auto with_granule = [&](std::size_t k, std::int64_t g) {
        return restamped(k, [g](std::uint8_t* page) { std::memcpy(page + 6, &g, 8); });
    };
    auto without_page = [&](std::size_t k) {
        auto b = bytes;
        b.erase(b.begin() + static_cast<long>(pages[k]), b.begin() + static_cast<long>(pages[k + 1]));
        return b;
    };
    // The head packet starts after the 27 bytes of the page header and its one lacing value.
    auto head_byte = [&](std::size_t offset, std::uint8_t value) {
        return restamped(0, [=](std::uint8_t* page) { page[28 + offset] = value; });
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<double> duration;  // none: the piece is not read
        std::string why;                 // the end of the why
    };
    const Case cases[] = {
        {"a granule that goes back", with_granule(4, granule_of(3) - 960), granule_of(3) / 48000.0,
         at(4) + " goes back to " + seconds(granule_of(3) - 960) + " s, after " + seconds(granule_of(3)) + " s on the page before it"},
        {"a last page claiming 600 s more than it holds", with_granule(last, granule_of(last) + 600 * 48000), 20.0,
         at(last) + " claims 620.0 s, but the packets up to it hold 20.0 s"},
        {"a page claiming a little more than it holds", with_granule(3, granule_of(3) + 960), granule_of(3) / 48000.0,
         at(3) + " claims " + seconds(granule_of(3) + 960) + " s, but the packets up to it hold " + seconds(granule_of(3)) + " s"},
        {"a page that ends packets without a position", with_granule(3, -1), granule_of(2) / 48000.0,
         at(3) + " ends a packet but gives no position"},
        {"a page missing", without_page(4), granule_of(3) / 48000.0, at(4) + " is page 5 of the stream, after page 3: page 4 is missing"},
        {"the head page missing", without_page(0), std::nullopt, "the Ogg page at byte 0 is page 1 of the stream: page 0 is missing"},
        {"an OpusHead of 9 channels in mapping family 0", head_byte(9, 9), std::nullopt,
         "the OpusHead gives 9 channels for channel mapping family 0, which holds 1 or 2"},
        {"an OpusHead of no channels", head_byte(9, 0), std::nullopt, "the OpusHead gives 0 channels"},
        {"an OpusHead of a later major version", head_byte(8, 0x10), std::nullopt, "the OpusHead has the unknown version 16"},
        {"an OpusHead of mapping family 1", head_byte(18, 1), std::nullopt,
         "the OpusHead names channel mapping family 1, of which the scan reads only family 0"},
        {"no OpusHead", head_byte(0, 'X'), std::nullopt, "not an Ogg/Opus file"},
        {"no OpusTags", restamped(1, [](std::uint8_t* page) { page[28] = 'X'; }), std::nullopt, "not an Ogg/Opus file"},
    };
    for (const auto& c : cases) {
        const auto p = dir.path() / "case.opus";
        write_all_bytes(p, c.bytes);
        const auto s = scan(p);
        EXPECT_EQ(s.duration_sec, c.duration) << c.name;
        EXPECT_FALSE(s.left || s.right) << c.name;
        if (!s.why) {
            ADD_FAILURE() << c.name << ": read as whole, without a why";
            continue;
        }
        EXPECT_TRUE(s.why->ends_with(c.why)) << c.name << ": " << *s.why;
        if (c.duration) {
            EXPECT_TRUE(s.why->starts_with("the file stopped reading after ")) << c.name << ": " << *s.why;
        }
    }
    // The stream's end trimmed inside its last page: read whole and scored.
    write_all_bytes(dir.path() / "trimmed.opus", with_granule(last, granule_of(last) - 500));
    const auto trimmed = scan(dir.path() / "trimmed.opus");
    EXPECT_FALSE(trimmed.why) << *trimmed.why;
    EXPECT_EQ(trimmed.duration_sec, 20.0);
    EXPECT_TRUE(trimmed.left && trimmed.right);
}

TEST(ScanChild, APieceHoldsNoMoreThanItsGranulesClaimPlusASecond) {
    // 2 000 empty packets, each concealed as 120 ms when decoded (four minutes of audio from 2 KB), on
    // pages that claim one second; and a real piece of 2 s for comparison, decoded whole.
    TempDir dir;
    const auto empty = dir.path() / "empty.opus";
    {
        auto w = create_recording_file(empty, 7);
        ASSERT_TRUE(w) << w.error();
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w->write_packet({}, 48'000));
        ASSERT_TRUE(w->close(48'000));
    }
    const auto s = scan(empty);
    ASSERT_TRUE(s.duration_sec);
    EXPECT_GT(*s.duration_sec, 1.0);
    EXPECT_LE(*s.duration_sec, 2.0);
    // Cut short there, with its reason: a second of such a piece is not judged as the whole.
    ASSERT_TRUE(s.why);
    EXPECT_EQ(s.why->rfind("the file stopped reading after ", 0), 0u) << *s.why;
    EXPECT_NE(s.why->find("decode past the 1.0 s its pages claim"), std::string::npos) << *s.why;
    EXPECT_FALSE(s.left || s.right);

    const auto real = dir.path() / "real.opus";
    write_piece(real, 96'000, [](std::size_t i) { return test::tone(i, 440, 0.5); }, [](std::size_t) { return 0.0f; });
    ASSERT_EQ(scan(real).duration_sec, 2.0);
}

TEST(ScanChild, MissingFileGivesTheSystemsText) {
    const auto s = scan("/nonexistent-folder-of-mivo/1.opus");
    EXPECT_FALSE(s.duration_sec);
    ASSERT_TRUE(s.why);
    EXPECT_EQ(*s.why, "No such file or directory");
}

TEST(ScanChild, ModelLoadFailureReachesWhyWithBothChannelsNull) {
    TempDir dir;
    const auto piece = dir.path() / "1.opus";
    write_piece(piece, 9600, [](std::size_t) { return 0.0f; }, [](std::size_t) { return 0.0f; });
    static const SpeechModelOutcome broken = fail(std::string("the speech model would not load: the operator Foo is not supported"));
    const auto s = scan_piece_file(piece, [] -> const SpeechModelOutcome& { return broken; });
    ASSERT_TRUE(s.duration_sec);
    EXPECT_EQ(*s.duration_sec, 0.2);
    EXPECT_FALSE(s.left);
    EXPECT_FALSE(s.right);
    EXPECT_EQ(s.why, "the speech model would not load: the operator Foo is not supported");
}

TEST(ScanChild, TheSwitchIsExactAndOnlyFirst) {
    TempDir dir;
    const auto piece = (dir.path() / "1.opus").string();
    write_piece(piece, 960, [](std::size_t) { return 0.0f; }, [](std::size_t) { return 0.0f; });
    struct Case {
        std::vector<std::string> args;
        bool taken;
        bool printed;
    };
    const Case cases[] = {
        {{"mivo"}, false, false},
        {{"mivo", "--mivo-scan"}, true, false},
        {{"mivo", "--mivo-scan", piece}, true, true},
        {{"mivo", "--mivo-scan", piece, "extra"}, true, true},
        {{"mivo", "--MIVO-scan", piece}, false, false},
        {{"mivo", "--mivo-scan ", piece}, false, false},
        {{"mivo", "--other", "--mivo-scan", piece}, false, false},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool taken = run_scan_child_if_asked(c.args, [&](std::string_view s) { out += s; }, peak_model);
        EXPECT_EQ(taken, c.taken) << c.args.size();
        EXPECT_EQ(!out.empty(), c.printed);
        if (c.printed) {
            EXPECT_EQ(out, "{\"durationSec\":0.02,\"left\":[0],\"right\":[0],\"why\":null}\n");
        }
    }
}

// A child lowers itself to the background unless its parent's word says that a person waits for
// it. Each case runs in a forked process, since a priority once lowered stays lowered.
TEST(ScanChild, KeepsItsPriorityOnlyWhenAPersonWaits) {
    TempDir dir;
    const auto piece = (dir.path() / "1.opus").string();
    write_piece(piece, 960, [](std::size_t) { return 0.0f; }, [](std::size_t) { return 0.0f; });
    const int own = ::getpriority(PRIO_PROCESS, 0);
    struct Case {
        const char* word;  // null: none
        int nice;
    } cases[] = {{nullptr, 19}, {"1", own}, {"0", 19}, {"yes", 19}};
    for (const auto& c : cases) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.word) ::setenv(std::string(kScanForegroundVariable).c_str(), c.word, 1);
            else ::unsetenv(std::string(kScanForegroundVariable).c_str());
            std::string out;
            const bool taken = run_scan_child_if_asked({"mivo", "--mivo-scan", piece}, [&](std::string_view t) { out += t; },
                                                       peak_model);
            int code = 0;
            if (!taken || out.empty()) code |= 1;
            if (::getpriority(PRIO_PROCESS, 0) != c.nice) code |= 2;
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (c.word ? c.word : "no word") << ": 1: no answer, 2: not at nice " << c.nice;
    }
}

}  // namespace
}  // namespace mivo::capture
