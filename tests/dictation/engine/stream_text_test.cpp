/*
 * Checks the helpers that shape text for the speech engines' streams and read text back from them:
 * key terms, language codes, early text, language counts and error messages. Each test calls its
 * helpers directly with literal input, with no socket or clock. JSON results are compared as
 * written strings, so member names and term order count as well as values. The tests share no
 * state; the language tally lives inside one test and is built up step by step there.
 */
#include "dictation/engine/stream_text.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

using namespace mivo;
using namespace mivo::dictation;

TEST(StreamText, KeyTermsStartWithTheProductNamesAndStopAtForty) {
    auto terms = [](std::vector<std::string> in) { return json::write_value(default_key_terms(in)); };
    EXPECT_EQ(terms({}), "{\"terms\":[\"Mivo\",\"мив\"]}");
    // Trimming removes the ideographic space U+3000 as well as ASCII white space, and blank terms
    // are dropped. Duplicates are found after trimming and by exact case, so "\tAcme\n" falls to
    // "Acme" while "acme" stays.
    EXPECT_EQ(terms({" Mivo ", "", " \u3000 ", "Acme", "\tAcme\n", "acme"}),
              "{\"terms\":[\"Mivo\",\"мив\",\"Acme\",\"acme\"]}");
    // A term may have 40 characters, counted as characters and not bytes: 41 letters are dropped,
    // 80 bytes of Cyrillic are kept.
    const std::string forty(40, 'x'), forty_one(41, 'y');
    std::string cyrillic_forty;
    for (int i = 0; i < 40; ++i) cyrillic_forty += "ж";  // 40 characters, 80 bytes
    EXPECT_EQ(terms({forty, forty_one, cyrillic_forty}),
              "{\"terms\":[\"Mivo\",\"мив\",\"" + forty + "\",\"" + cyrillic_forty + "\"]}");
    std::vector<std::string> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back("t" + std::to_string(i));
    auto v = default_key_terms(fifty);
    ASSERT_EQ(v["terms"].size(), 40u);
    // The two product names count towards the 40, leaving 38 places for t0 to t37; index 39 is
    // therefore t37.
    EXPECT_EQ(v["terms"][39], "t37");
}

TEST(StreamText, LanguagesAndEarlyText) {
    const std::pair<std::string, std::string> bases[] = {{"en-US", "en"}, {"PT-br", "pt"}, {"PT", "pt"}, {"", ""},
                                                         {"zh-Hant-TW", "zh"}};
    for (const auto& [in, out] : bases) EXPECT_EQ(base_language(in), out) << in;
    // Only the exact lower-case "auto" turns identification on; "AUTO" is treated as a language
    // and lower-cased into a hint.
    const std::pair<std::string, std::string> params[] = {
        {"auto", "{\"enable_language_identification\":true}"},
        {"AUTO", "{\"language_hints\":[\"auto\"]}"},
        {"en-US", "{\"language_hints\":[\"en\"]}"},
        {"", "{\"language_hints\":[\"\"]}"},
    };
    for (const auto& [in, out] : params) EXPECT_EQ(json::write_value(language_identification_param(in)), out) << in;

    EXPECT_EQ(early_text_preview("  Hallo", ""), "Hallo");
    EXPECT_EQ(early_text_preview("Hallo ", "We"), "Hallo We");
    EXPECT_EQ(early_text_preview("a ", ""), "a ");  // trailing white space stays
    EXPECT_EQ(early_text_preview(" ", "\u00A0"), std::nullopt);
    // The limit applies to both parts joined: 20 + 20 = 40 still gives a preview, 20 + 21 = 41
    // gives none.
    EXPECT_EQ(early_text_preview(std::string(20, 'a'), std::string(20, 'b')), std::string(20, 'a') + std::string(20, 'b'));
    EXPECT_EQ(early_text_preview(std::string(20, 'a'), std::string(21, 'b')), std::nullopt);

    LanguageTally tally;
    EXPECT_EQ(most_counted_language(tally), std::nullopt);
    for (auto l : {"en", "de", "de", "en"}) count_language(tally, l);
    // Two counts each is a tie, and "en" must win it; the third "de" then decides 3 to 2.
    EXPECT_EQ(most_counted_language(tally), "en");
    count_language(tally, "de");
    EXPECT_EQ(most_counted_language(tally), "de");
}

TEST(StreamText, EngineErrorsAreRecognisedAndQuoted) {
    using V = json::Value;
    struct Case {
        V message;
        std::optional<std::string> eleven;
        std::optional<std::string> soniox;
    };
    // Each row goes through both readers, so an error of one engine must mean nothing to the
    // other. An "error" member is preferred to "message", and with neither the whole message is
    // quoted. For Soniox, code 0 is still an error but null is not, and a message that isn't a
    // string becomes empty.
    const Case cases[] = {
        {V{{"message_type", "auth_error"}, {"message", "bad token"}}, "ElevenLabs auth_error: \"bad token\"", std::nullopt},
        {V{{"message_type", "rate_limited"}}, "ElevenLabs rate_limited: {\"message_type\":\"rate_limited\"}", std::nullopt},
        {V{{"message_type", "commit_throttled"}, {"error", V{{"a", 1}}}, {"message", "m"}},
         "ElevenLabs commit_throttled: {\"a\":1}", std::nullopt},
        {V{{"message_type", "partial_transcript"}, {"text", "error"}}, std::nullopt, std::nullopt},
        {V{{"message_type", 5}, {"error", "x"}}, std::nullopt, std::nullopt},
        {V{{"error_code", 401}, {"error_message", "bad key"}}, std::nullopt, "Soniox 401: bad key"},
        {V{{"error_code", "E1"}, {"error_message", 7}}, std::nullopt, "Soniox \"E1\": "},
        {V{{"error_code", 0}}, std::nullopt, "Soniox 0: "},
        {V{{"error_code", nullptr}, {"error_message", "x"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_stream_message(c.message), c.eleven) << c.message.dump();
        EXPECT_EQ(read_soniox_error(c.message), c.soniox) << c.message.dump();
    }
}
