#include <gtest/gtest.h>

#include "platform/shell/page_origin.hpp"

namespace mivo::shell {
namespace {

TEST(PageOrigin, OnlyTheExactOriginFollowedByAPath) {
    const std::string own = "mivo-ui://app";
    struct Row {
        const char* uri;
        bool from;
    } rows[] = {
        {"mivo-ui://app/index.html", true},
        {"mivo-ui://app/", true},
        {"MIVO-UI://app/index.html", true},
        {"mivo-ui://app", false},
        {"mivo-ui://app.elsewhere.example/index.html", false},
        {"mivo-ui://app:8080/index.html", false},
        {"mivo-ui://app@evil.example/index.html", false},
        {"mivo-ui://evil@app/index.html", false},
        {"mivo-ui://appx/index.html", false},
        {"https://app/index.html", false},
        {"mivo-ui://app?x=/", false},
        {"mivo-ui://app#/", false},
        {"mivo-ui:app/index.html", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(page_from_origin(r.uri, own), r.from) << r.uri;
    // The port has to match in full: 5000 is a prefix of 50000, so a plain prefix comparison would
    // accept the second address.
    EXPECT_EQ(page_from_origin("http://127.0.0.1:5000/pill.html", "http://127.0.0.1:5000"), true);
    EXPECT_EQ(page_from_origin("http://127.0.0.1:50000/pill.html", "http://127.0.0.1:5000"), false);
}

}  // namespace
}  // namespace mivo::shell
