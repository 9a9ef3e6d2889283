// The dictation history read ahead of the pages: the journal folded on the pool, the listing after
// it the same as without it, and a journal that cannot be read failing as the listing does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dictation/delivery/history.hpp"
#include "dictation/delivery/history_ahead.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "tests/support/temp_dir.hpp"

namespace mivo::dictation {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// `count` dictations of three lines each, a second apart; answers the journal's size.
std::uintmax_t write_journal(const fs::path& data, int count) {
    fs::create_directories(data / "dictations");
    std::ofstream out(data / "dictations.jsonl", std::ios::binary);
    for (int i = 0; i < count; ++i) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", 1'741'338'303'042ULL + static_cast<unsigned long long>(i) * 1000ULL);
        const std::string id = std::string(hex) + "-d" + std::to_string(i % 7 + 1);
        const std::string at = "2025-03-07T09:" + std::string(i / 60 % 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) +
                               ":" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ".042Z";
        out << R"({"id":")" << id << R"(","at":")" << at << R"(","heard":"dictation number )" << i << R"(","language":"en"})" "\n";
        out << R"({"id":")" << id << R"(","at":")" << at << R"(","said":"dictation number )" << i << R"(","text":"Dictation number )" << i
            << R"(.","language":"en","app":"notes"})" "\n";
        out << R"({"id":")" << id << R"(","at":")" << at << R"(","kind":"owner","user":"u1"})" "\n";
    }
    out.close();
    return fs::file_size(data / "dictations.jsonl");
}

TEST(HistoryAhead, TheJournalIsFoldedOnThePoolAndTheListingAfterItIsTheSame) {
    TempDir ahead, plain;
    const auto size = write_journal(ahead.path(), 3000);
    ASSERT_EQ(write_journal(plain.path(), 3000), size);
    // What a listing gives without a reading ahead (which leaves its own folder's index kept).
    auto want = dictation_history_json(plain.path(), 100);
    ASSERT_TRUE(want.has_value()) << want.error();
    ASSERT_EQ(kept_journal_bytes(ahead.path()), std::nullopt);
    {
        BlockingPool pool(1);
        ASSERT_TRUE(read_history_ahead(pool, ahead.path()));
    }  // the pool ends once the work it took is done
    EXPECT_EQ(kept_journal_bytes(ahead.path()), size);
    auto got = dictation_history_json(ahead.path(), 100);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *want);
    EXPECT_NE(got->find(R"("total":3000)"), std::string::npos);
}

TEST(HistoryAhead, NoJournalIsAnEmptyHistoryAndAnUnreadableOneFailsAsTheListingDoes) {
    TempDir none, broken;
    ASSERT_TRUE(read_history_now(none.path()).has_value());
    EXPECT_EQ(kept_journal_bytes(none.path()), 0u);
    EXPECT_EQ(dictation_history_json(none.path()).value_or("failed"), "[]");

    {
        std::ofstream out(broken.path() / "dictations.jsonl", std::ios::binary);
        out << R"({"id":"a","at":"2025-03-07T09:05:03.042Z","heard":")" << '\xff' << R"("})" "\n";
    }
    auto read = read_history_now(broken.path());
    ASSERT_FALSE(read.has_value());
    auto listing = dictation_history_json(broken.path());
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(read.error(), listing.error());
    // On the pool the failure is said on stderr, and the work is still taken.
    ::testing::internal::CaptureStderr();
    {
        BlockingPool pool(1);
        EXPECT_TRUE(read_history_ahead(pool, broken.path()));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the dictation history could not be read ahead: " + read.error()), std::string::npos) << err;
}

}  // namespace
}  // namespace mivo::dictation
