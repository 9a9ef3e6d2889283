// Text rules of the browser shell: query values, Accept-Encoding, init scripts in a page.
#include <gtest/gtest.h>

#include "platform/shell/browser/http_text.hpp"

using namespace mivo::shell::http_text;

// A missing value and an empty one are kept apart: `window=` answers an empty string, while an
// absent key, or an escape that is malformed (%zz) or cut short (%4), answers nullopt. The key
// must match whole, and the first of two equal keys wins.
TEST(HttpText, QueryValues) {
    struct Case {
        const char* target;
        std::optional<std::string> window;
    } cases[] = {
        {"/bridge?window=main", "main"},
        {"/bridge?x=1&window=card-7&window=pill", "card-7"},
        {"/bridge?window=helper%2Dmic", "helper-mic"},
        {"/bridge?window=", ""},
        {"/bridge?windows=main", std::nullopt},
        {"/bridge", std::nullopt},
        {"/bridge?window=%zz", std::nullopt},
        {"/bridge?window=%4", std::nullopt},
        {"/bridge?window=main#frag", "main"},
    };
    for (auto& c : cases) EXPECT_EQ(query_value(c.target, "window"), c.window) << c.target;
    EXPECT_EQ(path_of("/index.html?window=main"), "/index.html");
    EXPECT_EQ(percent_encode("card-1 a/b"), "card-1%20a%2Fb");
}

// The coding counts only as a whole token, in either letter case. A weight of zero refuses it,
// however many decimals are written, and `*` alone does not accept it.
TEST(HttpText, AcceptsBrotli) {
    struct Case {
        const char* header;
        bool br;
    } cases[] = {{"", false},          {"br", true},         {"gzip, deflate, br", true}, {"BR", true},
                 {"br;q=0", false},    {"br; q=0.000", false}, {"br;q=0.5", true},          {"gzip;q=1.0, br;q=1", true},
                 {"brotli", false},    {"gzip", false},       {"*", false}};
    for (auto& c : cases) EXPECT_EQ(accepts_brotli(c.header), c.br) << c.header;
}

TEST(HttpText, InitScriptsGoBeforeThePagesFirstScript) {
    std::vector<std::string> scripts = {"a();", "b('</SCRIPT>'); // <!-- x"};
    // A closing tag inside a script's text would end the element early, so a backslash parts the
    // `<` from what follows; in a JavaScript string `\/` still reads as a slash.
    const std::string block = "<script>a();</script><script>b('<\\/SCRIPT>'); // <\\!-- x</script>";
    EXPECT_EQ(with_init_scripts("<html><HEAD lang=x><script src=m.js></script></HEAD></html>", scripts),
              "<html><HEAD lang=x>" + block + "<script src=m.js></script></HEAD></html>");
    // Without a head the block follows the html tag; `<header>` must not pass for `<head>`.
    EXPECT_EQ(with_init_scripts("<!doctype html><html lang=en><header></header><script></script>", scripts),
              "<!doctype html><html lang=en>" + block + "<header></header><script></script>");
    EXPECT_EQ(with_init_scripts("<script>own()</script>", scripts), block + "<script>own()</script>");
    EXPECT_EQ(with_init_scripts("<head>", {}), "<head>");
}
