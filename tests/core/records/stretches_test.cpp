/*
 * Checks how the service's answer about held stretches is read, and the decisions taken from it:
 * how large a chunk may be, and how many leading chunks to send again. read_held takes objects and
 * arrays alike at each level, fills absent parts with empty values and prefixes its failures with
 * a fixed text. held_stream then looks up a stream in the result.
 */
#include "core/records/stretches.hpp"

#include <gtest/gtest.h>

using namespace mivo::records;

TEST(Held, EmptyBodiesReadAsNothingHeld) {
    // In array form the places are held, max and answer, in that order, and a shorter array leaves
    // the rest at their defaults.
    for (const char* body : {"{}", "[]", " [ ] ", R"({"answer":null})", R"([[],0,null])"}) {
        auto h = read_held(body);
        ASSERT_TRUE(h) << body << ": " << h.error();
        EXPECT_TRUE(h->held.empty());
        EXPECT_EQ(h->max, 0u);
        EXPECT_FALSE(h->answer);
    }
}

TEST(Held, ReadsStreamsLimitAndAnswer) {
    // Entries mix both forms: [3] sets just the stream, [4,[1]] adds chunks and [5,[],7] adds
    // reach. Unknown members such as "x" and "w" are passed over, and "at" may come before "kind".
    auto h = read_held(
        R"({"held":[{"stream":1,"chunks":[4096,4096],"reach":8192,"x":{"y":[]}},{"stream":2},[3],[4,[1]],[5,[],7],)"
        R"({"stream":1,"reach":1}],"max":4000000,"answer":{"at":"2026-12-16T10:00:00Z","kind":"done","z":1},"w":[]})");
    ASSERT_TRUE(h) << h.error();
    ASSERT_EQ(h->held.size(), 6u);
    EXPECT_EQ(h->held[0].chunks, (std::vector<std::uint64_t>{4096, 4096}));
    EXPECT_EQ(h->held[0].reach, 8192u);
    EXPECT_EQ(h->held[1].stream, 2u);
    EXPECT_TRUE(h->held[1].chunks.empty());
    EXPECT_EQ(h->held[1].reach, 0u);
    EXPECT_EQ(h->held[2].stream, 3u);
    EXPECT_EQ(h->held[3].chunks, std::vector<std::uint64_t>{1});
    EXPECT_EQ(h->held[4].reach, 7u);
    EXPECT_EQ(h->max, 4000000u);
    ASSERT_TRUE(h->answer);
    EXPECT_EQ(*h->answer, (RemoteAnswer{"done", "2026-12-16T10:00:00Z"}));
    // The first entry of a stream number counts.
    ASSERT_NE(held_stream(*h, 1), nullptr);
    EXPECT_EQ(held_stream(*h, 1)->reach, 8192u);
    // An unknown stream gives a null pointer, so callers must check before using the result.
    EXPECT_EQ(held_stream(*h, 9), nullptr);
}

TEST(Held, FailureTexts) {
    const std::string prefix = "upload failed: the answer about stretches was not readable: ";
    struct Case {
        const char* body;
        const char* failure;
    } cases[] = {
        {R"({"answer":{}})", "missing field `kind` at line 1 column 12"},
        {R"({"answer":{"kind":"k"}})", "missing field `at` at line 1 column 22"},
        {R"({"answer":[]})", "invalid length 0, expected struct RemoteAnswer with 2 elements at line 1 column 12"},
        {R"({"answer":["k","a","b"]})", "trailing characters at line 1 column 20"},
        {R"({"held":[{"chunks":[]}]})", "missing field `stream` at line 1 column 22"},
        {R"({"held":[[]]})", "invalid length 0, expected struct HeldStream with 3 elements at line 1 column 11"},
        {R"({"held":[{"stream":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {R"({"held":[{"stream":1,"reach":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 31"},
        {R"({"held":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"max":null})", "invalid type: null, expected u64 at line 1 column 11"},
        {R"({"max":1,"max":2})", "duplicate field `max` at line 1 column 14"},
        {R"([[],0,null,1])", "trailing characters at line 1 column 12"},
        {R"({} [])", "trailing characters at line 1 column 4"},
        {"nope", "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto h = read_held(c.body);
        ASSERT_FALSE(h) << c.body;
        // null is refused for held and max although it is accepted for answer. 4294967296 is one
        // more than a u32 can hold. The text "with 3 elements" names the full form, yet a single
        // element is enough to read a stream.
        EXPECT_EQ(h.error(), prefix + c.failure) << c.body;
    }
}

TEST(Held, ChunkLimits) {
    // 0 means that the service named no limit, so the built-in ceiling applies: 1 MiB live and 8
    // MiB when joining. Otherwise the smaller of the two counts, so 4000000 is cut to 1048576 live
    // but kept when joining.
    EXPECT_EQ(live_chunk_limit(0), 1048576u);
    EXPECT_EQ(live_chunk_limit(4096), 4096u);
    EXPECT_EQ(live_chunk_limit(4000000), 1048576u);
    EXPECT_EQ(join_chunk_limit(0), 8388608u);
    EXPECT_EQ(join_chunk_limit(4000000), 4000000u);
}

TEST(Held, Mp4MediaTypes) {
    // An absent type is taken as MP4, but an empty one is not. Parameters after the semicolon,
    // outer spaces and letter case do not matter; the remaining name must match in full, which
    // rules out "audio/mp4x".
    EXPECT_TRUE(is_mp4_audio(std::nullopt));
    EXPECT_TRUE(is_mp4_audio(std::string("audio/mp4")));
    EXPECT_TRUE(is_mp4_audio(std::string("  Audio/MP4 ; codecs=mp4a.40.2")));
    EXPECT_TRUE(is_mp4_audio(std::string("audio/x-m4a")));
    EXPECT_FALSE(is_mp4_audio(std::string("audio/ogg")));
    EXPECT_FALSE(is_mp4_audio(std::string("audio/mp4x")));
    EXPECT_FALSE(is_mp4_audio(std::string("")));
}

TEST(Held, LeadingChunksResentForMp4) {
    EXPECT_EQ(leading_chunks_to_resend({}), 0u);
    EXPECT_EQ(leading_chunks_to_resend({262144, 5}), 1u);
    // Chunks are added up from the front until enough bytes are covered: 200000 after two is too
    // little, 262144 after the third is enough, so the 9 is not needed.
    EXPECT_EQ(leading_chunks_to_resend({100000, 100000, 62144, 9}), 3u);
    EXPECT_EQ(leading_chunks_to_resend({100000, 100000}), 2u);  // all when they never add up
    EXPECT_EQ(leading_chunks_to_resend({~std::uint64_t{0}, ~std::uint64_t{0}}), 1u);  // no overflow
}

TEST(RemoteAnswer, WrittenAsKindThenAt) {
    EXPECT_EQ(mivo::json::write(RemoteAnswer{"done", "2026"}), R"({"kind":"done","at":"2026"})");
}
