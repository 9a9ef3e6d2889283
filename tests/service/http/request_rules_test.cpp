#include <gtest/gtest.h>

#include "service/http/header_rules.hpp"
#include "service/http/retry_after.hpp"
#include "service/http/status_reason.hpp"
#include "service/http/url_rules.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo::http {
namespace {

TEST(ServiceUrl, HttpsAnywhereHttpOnlyToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.example.com/v1", true},
        {"HTTPS://api.example.com", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://127.9.8.7/", true},
        {"http://localhost:1234", true},
        {"http://[::1]:8080/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://api.example.com/v1", false},
        {"http://10.0.0.1/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://[::2]/", false},
        {"ftp://127.0.0.1/", false},
        {"ws://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"/v1/recordings", false},
        {"", false},
        {"http://127.0.0.1/\r\nx", false},
        {"http://127.0.0.1/\x01", false},
        {"https://h\x7f.example/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_service_url(c.url).has_value(), c.allowed) << c.url;
}

TEST(ServiceUrl, RefusalNamesOnlySchemeAndHost) {
    const auto r = check_service_url("http://user:secret@api.example.com/v1/x?token=abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the service address must use https (plain http only to this computer): http://api.example.com");
    EXPECT_EQ(check_service_url("nope").error(), "the service address is not a valid URL");
}

// Paths are put after a base: one with a query or a fragment would have them put inside it
// ("/api?sig=1/v1/recordings/…"), so it is refused, naming neither.
TEST(ServiceUrl, ABaseWithAQueryOrAFragmentIsRefused) {
    const std::string said =
        "the service address holds a query or a fragment (a \"?\" or \"#\"), which Mivo cannot put its paths after; "
        "give it without them: ";
    struct Case {
        const char* base;
        std::string text;  // empty: taken
    };
    const Case cases[] = {
        {"http://127.0.0.1:39422/api", ""},
        {"https://api.example.com", ""},
        {"http://127.0.0.1:39422/api?sig=QUERYSECRET&k=1", said + "http://127.0.0.1"},
        {"https://api.example.com/v1#top", said + "https://api.example.com"},
        {"https://api.example.com?", said + "https://api.example.com"},
        {"https://api.example.com/#", said + "https://api.example.com"},
        {"http://api.example.com/?x=1",
         "the service address must use https (plain http only to this computer): http://api.example.com"},
    };
    for (const Case& c : cases) {
        const auto r = check_service_base(c.base);
        EXPECT_EQ(r ? std::string() : r.error(), c.text) << c.base;
    }
    // A full request address keeps its query.
    EXPECT_TRUE(check_service_url("http://127.0.0.1:39422/v1/recordings/x/audio?interruptions=0"));
}

TEST(RetryAfter, SecondsOrADateCountedFromNow) {
    const std::int64_t date = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
    struct Case {
        const char* value;
        std::int64_t now;
        std::optional<std::uint64_t> wait;
    };
    const Case cases[] = {
        {"45", date, 45},
        {"0", date, 0},
        {"999999999", date, 999999999},
        {"Wed, 21 Oct 2015 07:28:00 GMT", date - 120, 120},
        {"Wed, 21 Oct 2015 07:28:00 GMT", date + 5, 0},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", date - 60, 60},
        {"1234567890", date, std::nullopt},
        {"-5", date, std::nullopt},
        {"4 5", date, std::nullopt},
        {"soon", date, std::nullopt},
        {"", date, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(retry_after_seconds(c.value, c.now), c.wait) << c.value;
    const Headers headers{{"Content-Type", "text/plain"}, {"RETRY-AFTER", " 45 "}, {"retry-after", "9"}};
    EXPECT_EQ(header_value(headers, "retry-after"), std::optional<std::string_view>("45"));
    EXPECT_EQ(header_value(headers, "x-none"), std::nullopt);
}

TEST(PercentEncode, EncodesEverythingButUnreservedBytes) {
    EXPECT_EQ(percent_encode_component("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode_component("*+ "), "%2A%2B%20");
    EXPECT_EQ(percent_encode_component("../x?y#z%"), "..%2Fx%3Fy%23z%25");
    EXPECT_EQ(percent_encode_component(""), "");
}

TEST(HeaderRules, ControlCharactersInValuesAreRefused) {
    EXPECT_TRUE(check_header("x-mivo-lang", ""));
    EXPECT_TRUE(check_header("authorization", "Bearer abc.DEF-123_~+/="));
    EXPECT_TRUE(check_header("x-mivo-name", "Q3%20plan%20(final).pdf"));
    const std::string bads[] = {"a\rb", "a\nb", std::string("a\0b", 3), "a\tb", "a\x7f", "\x1b[31m"};
    for (const std::string& bad : bads) {
        const auto r = check_header("x-mivo-origin", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "the value of the header \"x-mivo-origin\" holds a control character");
    }
    EXPECT_FALSE(check_header("", "v"));
    EXPECT_FALSE(check_header("bad name", "v"));
    EXPECT_FALSE(check_header("bad:name", "v"));
    EXPECT_FALSE(check_header("x\r\ny", "v"));
}

TEST(Utf8Text, LossyReadingReplacesEachIllFormedPart) {
    EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");               // cut three-byte character
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");    // overlong
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x8E\xA4"), "\xF0\x9F\x8E\xA4");
}

TEST(Utf8Text, CutKeepsWholeCharacters) {
    EXPECT_EQ(cut_with_ellipsis("abc", 3), "abc");
    EXPECT_EQ(cut_with_ellipsis("abcd", 3), "abc\xE2\x80\xA6");
    EXPECT_EQ(cut_with_ellipsis("ab\xC3\xA9", 3), "ab\xE2\x80\xA6");
    EXPECT_EQ(cut_with_ellipsis("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC\xE2\x80\xA6");
    EXPECT_EQ(cut_with_ellipsis("", 0), "");
}

TEST(StatusReason, StandardPhrasesAndUnknownCodes) {
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(409), "409 Conflict");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace mivo::http
