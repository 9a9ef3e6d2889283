// The distinctive words of a window's texts.
#include <gtest/gtest.h>

#include "dictation/delivery/vocabulary.hpp"

namespace mivo::dictation {
namespace {

using Words = std::vector<std::string>;

TEST(DeliveryVocabulary, NamesTermsAndWhatIsLeftOut) {
    struct Case {
        Words texts;
        Words expected;
    };
    // A capital counts only where grammar does not explain it: "Meeting" opens its text and
    // "Paris" follows a dash, so both go. "Apple" goes because "apple" occurs too, yet "Wi-Fi"
    // survives "wi-fi" through its inner capital. More frequent words come first: Eve is seen
    // three times, Bob once.
    const Case cases[] = {
        {{}, {}},
        {{"12 34 -- ..."}, {}},
        {{"we met Anna in Berlin"}, {"Anna", "Berlin"}},
        {{"Meeting notes"}, {}},
        {{"New York is big"}, {"New", "York"}},
        {{"I like Apple. apple pie"}, {}},
        {{"the iPhone and the iPhone"}, {"iPhone"}},
        {{"use Wi-Fi at McDonald now", "wi-fi mcdonald"}, {"Wi-Fi", "McDonald"}},
        {{"see NASA and Covid19 at a/B or x:Yz or Ab@c or AbCdEfGh or q Z or " + std::string(41, 'a') + "B"}, {}},
        {{"see you Monday", "Hello World"}, {"World"}},
        {{"Inbox"}, {}},
        {{"we saw (Berlin), \xE2\x80\x94 Paris said"}, {"Berlin"}},
        {{"ask Bob and Eve", "then Eve and Eve"}, {"Eve", "Bob"}},
    };
    for (const auto& c : cases) EXPECT_EQ(screen_vocabulary(c.texts), c.expected) << (c.texts.empty() ? "" : c.texts[0]);
}

TEST(DeliveryVocabulary, AtMostFortyAndTheSmallTests) {
    std::string text = "x";
    // Builds 50 different names from two letters: i = 0 gives "Nameaa", i = 27 gives "Namebb". The
    // leading "x" keeps the first name from opening the text, where its capital would not count.
    for (int i = 0; i < 50; ++i) text += " Name" + std::string(1, static_cast<char>('a' + i % 26)) + std::string(1, static_cast<char>('a' + i / 26));
    auto words = screen_vocabulary({text});
    ASSERT_EQ(words.size(), 40u);
    EXPECT_EQ(words[0], "Nameaa");
    EXPECT_TRUE(has_inner_capital("iPhone"));
    EXPECT_FALSE(has_inner_capital("Iphone"));
    EXPECT_FALSE(has_inner_capital("NASA"));
    EXPECT_FALSE(has_inner_capital(""));
    EXPECT_FALSE(is_vocabulary_word("Tuesday"));
    // This check refuses the weekday in its capitalised form; it does not itself ask for a
    // capital.
    EXPECT_TRUE(is_vocabulary_word("tuesday"));
    EXPECT_TRUE(is_vocabulary_word("\xC3\x89mile"));
}

TEST(DeliveryVocabulary, FilterKeepsInnerCapitalsAndDropsWordsAlsoSeenLowercase) {
    const std::unordered_set<std::string> lower = {"rose", "ebook", "\xC3\xA9mile"};
    EXPECT_FALSE(keep_screen_word("Rose", lower));
    EXPECT_TRUE(keep_screen_word("eBook", lower));
    EXPECT_FALSE(keep_screen_word("\xC3\x89mile", lower));  // lower-cased by Unicode's rules
    EXPECT_TRUE(keep_screen_word("Zadar", lower));
    // Rose is dropped despite its count of 5. The rest keep the order of the list handed in, so
    // eBook with 1 stands before Zadar with 2.
    const std::unordered_map<std::string, std::size_t> counts = {{"Rose", 5}, {"eBook", 1}, {"Zadar", 2}};
    EXPECT_EQ(filter_screen_words({"Rose", "eBook", "Zadar"}, counts, lower),
              (std::vector<ScreenWord>{{1, 1, "eBook"}, {2, 2, "Zadar"}}));
    // Equal counts keep the order of first appearance.
    EXPECT_EQ(screen_vocabulary({"met Bea and Ann then Ann and Bea"}), (Words{"Bea", "Ann"}));
}

}  // namespace
}  // namespace mivo::dictation
