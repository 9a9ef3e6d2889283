// What the service says, made fit to keep, log and report: no markup, no terminal escapes, no
// control characters, and bounded.
#include "service/http/service_words.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mivo::http {
namespace {

// Each row goes through service_words and must come back byte for byte. The rows share one
// pattern: a removed tag, escape sequence or control character leaves a blank, runs of blanks fold
// into one, and blanks at either end go, so words on both sides of a tag never run together.
TEST(ServiceWords, KeepsTheWordsAndDropsWhatCouldSteerAScreen) {
    struct Case {
        const char* what;
        // A std::string and not a C string, since one row holds a NUL. Its length of 13 is twelve
        // written bytes plus the literal's own closing NUL, which turns into a trailing blank and
        // is trimmed.
        std::string said;
        std::string kept;
    } cases[] = {
        {"plain words", "Code expired", "Code expired"},
        {"JSON stays as it came", R"({"error":"busy","retry":3})", R"({"error":"busy","retry":3})"},
        {"an error page", "<html><head><title>502</title></head><body><h1>Bad Gateway</h1></body></html>",
         "502 Bad Gateway"},
        {"a script", "<script>alert(1)</script>Code expired", "Code expired"},
        {"a script and a style in any case, with attributes",
         "<html><head><STYLE type=\"text/css\">body{color:red}</Style ><script src=x async>var a = 1 < 2 && '</scrip';"
         "</script\t>\n</head><body>502 Bad Gateway</body></html>",
         "502 Bad Gateway"},
        {"a script's end tag read whole, a longer name ends nothing", "<script>a</scripts>b</script>c", "c"},
        {"a script never ended drops the rest", "upstream <script>alert(1) failed", "upstream"},
        {"names that begin alike are no script", "<scripted>x</scripted><styles>y", "x y"},
        {"a comment and a declaration", "<!doctype html><!-- x -->hi<?xml v?>", "hi"},
        {"a tag cut at the end", "down <scr", "down"},
        {"a lone angle is no tag", "a < b and 3 > 2, <3", "a < b and 3 > 2, <3"},
        {"colours and a title change", "\x1b[31mred\x1b[0m \x1b]0;owned\x07plain", "red plain"},
        {"an escape before a tag's name", "<\x1b[1mscript>x", "< script>x"},
        {"NUL, bell, DEL and line ends", std::string("a\0b\x07" "c\x7f" "d\r\ne\tf", 13), "a b c d e f"},
        {"C1 controls", "a\xc2\x9b" "31mb\xc2\x85" "c", "a 31mb c"},
        {"direction overrides and zero widths", "admin\xe2\x80\xae" "gpj.exe\xe2\x80\x8b!\xef\xbb\xbf", "admin gpj.exe !"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a b c"},
        {"ill-formed bytes", "ok\xff\xfe", "ok\xef\xbf\xbd\xef\xbf\xbd"},
        {"other scripts and signs stay", "Код истёк — 再試行 ✓", "Код истёк — 再試行 ✓"},
        {"blank runs fold, the ends are trimmed", "  a   <br>  b  ", "a b"},
        {"nothing but markup", "<p></p>\x1b[0m", ""},
    };
    // Every input is shorter than 300 bytes, so no row here is cut.
    for (const auto& c : cases) EXPECT_EQ(service_words(c.said, 300), c.kept) << c.what;
}

TEST(ServiceWords, AHugeAnswerGivesAFewHundredBytes) {
    // A 10 MiB error page: colours, a NUL, markup around every line.
    std::string page = "<html>\x1b[31m";
    // The length is given because "\0" read as a C string would add nothing.
    page += std::string("\0", 1);
    while (page.size() < (10u << 20)) page += "<p>the server is on fire</p>\n";
    const std::string kept = service_words(page, 300);
    // The limit counts the text alone, and the three-byte ellipsis comes on top. Each line gives
    // 22 bytes with its blank: 13 lines make 286, and the last 14 are "the server is " with its
    // blank kept.
    EXPECT_EQ(kept.size(), 300u + 3);
    EXPECT_TRUE(kept.starts_with("the server is on fire the server is on fire")) << kept.substr(0, 60);
    EXPECT_TRUE(kept.ends_with("\xE2\x80\xA6"));
    // Cut at a character boundary, never inside one.
    EXPECT_EQ(service_words(std::string(299, 'a') + "\xc3\xa9zz", 300), std::string(299, 'a') + "\xE2\x80\xA6");
    // Text of exactly the limit is whole, so it gets no ellipsis.
    EXPECT_EQ(service_words(std::string(300, 'a'), 300), std::string(300, 'a'));
}

}  // namespace
}  // namespace mivo::http
