#include "service/client/net_errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mivo {
namespace {

using http::Error;
using http::ErrorCause;
using http::ErrorKind;

Error make(ErrorKind kind, std::optional<std::string> url, std::vector<ErrorCause> causes) {
    Error e;
    e.kind = kind;
    e.url = std::move(url);
    e.causes = std::move(causes);
    return e;
}

const std::string kEll = "\xE2\x80\xA6";

TEST(NetErrorHead, FirstMatchingRowWins) {
    struct Case {
        const char* name;
        ErrorKind kind;
        std::vector<ErrorCause> causes;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"builder beats connect and timeout", ErrorKind::Builder, {{"x", true, true}}, "could not be built"},
        {"connect beats timeout", ErrorKind::Request, {{"a", false, true}, {"b", true, false}}, "could not connect"},
        {"a connection attempt that timed out", ErrorKind::Request, {{"c", true, true}}, "could not connect"},
        {"timeout after connecting", ErrorKind::Body, {{"d", false, false}, {"e", false, true}}, "timed out"},
        {"anything else", ErrorKind::Request, {{"closed", false, false}}, "no answer"},
        {"no causes at all", ErrorKind::Decode, {}, "no answer"},
    };
    for (const auto& c : cases) {
        const std::string text = describe_net_error(make(c.kind, std::nullopt, c.causes));
        EXPECT_EQ(text.substr(0, c.head.size() + 2), c.head + ": ") << c.name << ": " << text;
    }
}

TEST(NetErrorLine, RefusedConnectionReadsHeadDescriptionThenCauses) {
    const Error e = make(ErrorKind::Request, "http://127.0.0.1:9/v1/x",
                         {{"Couldn't connect to server", true, false},
                          {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", true, false},
                          {"Connection refused", true, false}});
    EXPECT_EQ(describe_net_error(e),
              "could not connect: error sending request for url (http://127.0.0.1:9/v1/x): Couldn't connect to "
              "server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server: Connection "
              "refused");
}

TEST(NetErrorLine, RepeatedAndEmptyCausesAddNothing) {
    const Error e = make(ErrorKind::Request, std::nullopt,
                         {{"Connection reset by peer", false, false},
                          {"", false, false},
                          {"Connection reset by peer", false, false},
                          {"reset by", false, false},
                          {"error sending", false, false}});
    EXPECT_EQ(describe_net_error(e), "no answer: error sending request: Connection reset by peer");
}

TEST(NetErrorLine, DescriptionOfEachKind) {
    struct Case {
        ErrorKind kind;
        std::uint16_t status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {ErrorKind::Builder, 0, "could not be built: builder error for url (https://h/p)"},
        {ErrorKind::Request, 0, "no answer: error sending request for url (https://h/p)"},
        {ErrorKind::Redirect, 0, "no answer: error following redirect for url (https://h/p)"},
        {ErrorKind::Status, 404, "no answer: HTTP status client error (404 Not Found) for url (https://h/p)"},
        {ErrorKind::Status, 503, "no answer: HTTP status server error (503 Service Unavailable) for url (https://h/p)"},
        {ErrorKind::Status, 599, "no answer: HTTP status server error (599 <unknown status code>) for url (https://h/p)"},
        {ErrorKind::Body, 0, "no answer: request or response body error for url (https://h/p)"},
        {ErrorKind::Decode, 0, "no answer: error decoding response body for url (https://h/p)"},
        {ErrorKind::Upgrade, 0, "no answer: error upgrading connection for url (https://h/p)"},
    };
    for (const auto& c : cases) {
        Error e = make(c.kind, "https://h/p", {});
        e.status = c.status;
        EXPECT_EQ(describe_net_error(e), c.line);
    }
    EXPECT_EQ(describe_net_error(make(ErrorKind::Body, std::nullopt, {})), "no answer: request or response body error");
}

TEST(NetErrorLine, LongCauseIsCutAt180BytesOnACharacterBoundary) {
    struct Case {
        std::string cause;
        std::string written;
    };
    const std::string a179(179, 'a');
    const std::string a178(178, 'a');
    const std::string a177(177, 'a');
    const std::vector<Case> cases = {
        {std::string(180, 'a'), std::string(180, 'a')},
        {std::string(181, 'a'), std::string(180, 'a') + kEll},
        {a179 + "\xC3\xA9" + "z", a179 + kEll},                    // two-byte character over the mark
        {a178 + "\xE2\x82\xAC" + "z", a178 + kEll},                // three-byte character over the mark
        {a177 + "\xF0\x9F\x8E\xA4" + "z", a177 + kEll},            // four-byte character over the mark
        {a177 + "\xE2\x82\xAC" + "z", a177 + "\xE2\x82\xAC" + kEll},  // ends exactly on 180
    };
    for (const auto& c : cases) {
        const Error e = make(ErrorKind::Request, std::nullopt, {{c.cause, false, false}});
        EXPECT_EQ(describe_net_error(e), "no answer: error sending request: " + c.written);
    }
    // 181 ASCII bytes become 183 bytes.
    const Error e = make(ErrorKind::Request, std::nullopt, {{std::string(181, 'q'), false, false}});
    EXPECT_EQ(describe_net_error(e).size(), std::string("no answer: error sending request: ").size() + 183);
}

// Causes of distinct letters so that none holds another; "no answer: error sending request"
// is 32 bytes, each cause adds 2 + its length.
Error with_length(std::size_t total) {
    std::vector<ErrorCause> causes;
    std::size_t len = 32;
    char letter = 'A';
    while (len < total) {
        const std::size_t room = total - len;
        const std::size_t n = std::min<std::size_t>(180, room - 2);
        causes.push_back({std::string(n, letter++), false, false});
        len += 2 + n;
    }
    return make(ErrorKind::Request, std::nullopt, causes);
}

TEST(NetErrorLine, WholeLineIsCutAt900Bytes) {
    const std::string line900 = describe_net_error(with_length(900));
    EXPECT_EQ(line900.size(), 900u);
    EXPECT_FALSE(line900.ends_with(kEll));

    const Error e901 = with_length(901);
    const std::string line901 = describe_net_error(e901);
    EXPECT_EQ(line901.size(), 903u);
    EXPECT_TRUE(line901.ends_with(kEll));
    EXPECT_EQ(line901, line900 + kEll);  // the first 900 bytes of both lines are the same

    // Never longer than 903 bytes, and the cut never splits a character.
    std::vector<ErrorCause> many;
    for (int i = 0; i < 20; ++i) many.push_back({std::to_string(i) + std::string(100, 'x') + "\xE2\x82\xAC", false, false});
    const std::string big = describe_net_error(make(ErrorKind::Request, std::nullopt, many));
    EXPECT_LE(big.size(), 903u);
    EXPECT_TRUE(big.ends_with(kEll));
    const std::string body = big.substr(0, big.size() - 3);
    EXPECT_NE(static_cast<unsigned char>(body.back()) & 0xC0, 0xC0u) << "ends on a lead byte";
}

TEST(NetErrorLine, StatusLikeNumbersAreWrittenWithAHyphen) {
    struct Case {
        std::string cause;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"server said HTTP 404 here", "server said HTTP-404 here"},
        {"HTTP 500 then HTTP 502", "HTTP-500 then HTTP-502"},
        {"HTTP  404 keeps its blanks", "HTTP  404 keeps its blanks"},
        {"http 404 is not rewritten", "http 404 is not rewritten"},
        {"HTTPS 1 stays", "HTTPS 1 stays"},
        {"ends in HTTP ", "ends in HTTP "},
    };
    for (const auto& c : cases) {
        const Error e = make(ErrorKind::Request, std::nullopt, {{c.cause, false, false}});
        EXPECT_EQ(describe_net_error(e), "no answer: error sending request: " + c.written);
    }
    Error status = make(ErrorKind::Status, std::nullopt, {{"HTTP 1.1 answer", false, false}});
    status.status = 404;
    EXPECT_EQ(describe_net_error(status), "no answer: HTTP status client error (404 Not Found): HTTP-1.1 answer");
}

}  // namespace
}  // namespace mivo
