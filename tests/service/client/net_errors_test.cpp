/*
 * Pins down the two texts made from a failed request: a long one for the log, with the error's
 * description and its causes, and a short one for the page, with a plain sentence. Both open with
 * the same head, chosen from the error's kind and the connect and timeout flags of its causes. The
 * tests build errors by hand, so no network is needed, and compare whole lines where they can. The
 * cases also fix the limits on length, the removal of queries and repeated causes, and the step
 * that logs one text while returning the other.
 */
#include "service/client/net_errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_lines.hpp"

namespace mivo {
namespace {

using http::Error;
using http::ErrorCause;
using http::ErrorKind;

// Fills in only the kind, the address and the causes. Status, fault and sentence keep their
// defaults, so a test that depends on one of them sets it afterwards.
Error make(ErrorKind kind, std::optional<std::string> url, std::vector<ErrorCause> causes) {
    Error e;
    e.kind = kind;
    e.url = std::move(url);
    e.causes = std::move(causes);
    return e;
}

// The ellipsis that marks a cut, one character but three bytes in UTF-8. It is added after the
// cut, so a shortened text may be up to three bytes longer than its limit.
const std::string kEll = "\xE2\x80\xA6";

TEST(NetErrorHead, FirstMatchingRowWins) {
    struct Case {
        const char* name;
        ErrorKind kind;
        std::vector<ErrorCause> causes;
        std::string head;
    };
    // The two flags of a cause are connect, then timeout. In the second row the timeout stands in
    // the first cause and the connect in the second, and connect still wins: all causes are
    // searched for a connect before a timeout counts. A builder error ignores both flags.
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
        // The two extra bytes take in the ": " after the head, so a longer head that merely begins
        // with the same words fails.
        EXPECT_EQ(text.substr(0, c.head.size() + 2), c.head + ": ") << c.name << ": " << text;
    }
}

TEST(NetErrorDetails, RefusedConnectionReadsHeadDescriptionThenCauses) {
    const Error e = make(ErrorKind::Request, "http://127.0.0.1:9/v1/x",
                         {{"Couldn't connect to server", true, false},
                          {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", true, false},
                          {"Connection refused", true, false}});
    // The second cause contains the first and is still written in full. A cause is left out only
    // when the line already holds it, not when it holds something already in the line.
    EXPECT_EQ(net_error_details(e),
              "could not connect: error sending request for url (http://127.0.0.1:9/v1/x): Couldn't connect to "
              "server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server: Connection "
              "refused");
}

TEST(NetErrorDetails, RepeatedAndEmptyCausesAddNothing) {
    // After the first cause the line reads "no answer: error sending request: Connection reset by
    // peer". The third cause repeats it, "reset by" is a piece of it, and "error sending" is a
    // piece of the description, so none of them is added. The empty one leaves no stray ": "
    // either.
    const Error e = make(ErrorKind::Request, std::nullopt,
                         {{"Connection reset by peer", false, false},
                          {"", false, false},
                          {"Connection reset by peer", false, false},
                          {"reset by", false, false},
                          {"error sending", false, false}});
    EXPECT_EQ(net_error_details(e), "no answer: error sending request: Connection reset by peer");
}

TEST(NetErrorDetails, DescriptionOfEachKind) {
    struct Case {
        ErrorKind kind;
        std::uint16_t status;
        std::string line;
    };
    // Only the Status rows use the number: 4xx reads as a client error, 5xx as a server error, and
    // a code without a known name, such as 599, still gets a line. The causes are empty, so each
    // line ends after the address.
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
        EXPECT_EQ(net_error_details(e), c.line);
    }
    // Without an address the whole " for url (...)" part goes, not just what is between the
    // brackets.
    EXPECT_EQ(net_error_details(make(ErrorKind::Body, std::nullopt, {})), "no answer: request or response body error");
}

TEST(NetErrorDetails, LongCauseIsCutAt180BytesOnACharacterBoundary) {
    struct Case {
        std::string cause;
        std::string written;
    };
    const std::string a179(179, 'a');
    const std::string a178(178, 'a');
    const std::string a177(177, 'a');
    // The limit counts bytes, and a character that would cross it is dropped whole. With 179
    // letters, the two-byte character takes bytes 180 and 181, so the cut moves back to 179. With
    // 177 letters, a three-byte character ends exactly on 180 and stays, and only the "z" gives
    // way to the ellipsis.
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
        EXPECT_EQ(net_error_details(e), "no answer: error sending request: " + c.written);
    }
    // 181 ASCII bytes become 183 bytes.
    const Error e = make(ErrorKind::Request, std::nullopt, {{std::string(181, 'q'), false, false}});
    EXPECT_EQ(net_error_details(e).size(), std::string("no answer: error sending request: ").size() + 183);
}

// Causes of distinct letters so that none holds another; "no answer: error sending request"
// is 32 bytes, each cause adds 2 + its length.
Error with_length(std::size_t total) {
    std::vector<ErrorCause> causes;
    std::size_t len = 32;
    char letter = 'A';
    while (len < total) {
        const std::size_t room = total - len;
        // A cause stops at 180 bytes so that the limit for a single cause never shortens it and
        // the length adds up as planned. For 900, four causes of 180 bring the line to 32 + 4 *
        // 182 = 760, and the last takes 140 - 2 = 138 letters. The last cause needs room for its
        // ": " and at least one letter; totals of 900 and 901 leave 140 and 141 bytes.
        const std::size_t n = std::min<std::size_t>(180, room - 2);
        causes.push_back({std::string(n, letter++), false, false});
        len += 2 + n;
    }
    return make(ErrorKind::Request, std::nullopt, causes);
}

TEST(NetErrorDetails, WholeLineIsCutAt900Bytes) {
    const std::string line900 = net_error_details(with_length(900));
    EXPECT_EQ(line900.size(), 900u);
    EXPECT_FALSE(line900.ends_with(kEll));

    const Error e901 = with_length(901);
    const std::string line901 = net_error_details(e901);
    // One byte over the limit makes the line longer, not shorter: 900 bytes are kept and the
    // ellipsis adds 3.
    EXPECT_EQ(line901.size(), 903u);
    EXPECT_TRUE(line901.ends_with(kEll));
    EXPECT_EQ(line901, line900 + kEll);  // the first 900 bytes of both lines are the same

    // Never longer than 903 bytes, and the cut never splits a character.
    std::vector<ErrorCause> many;
    // The leading number keeps a later cause from being found in the line and dropped as a repeat.
    // Each is at most 105 bytes, so none is cut by itself, and with 20 of them the line runs well
    // past 900.
    for (int i = 0; i < 20; ++i) many.push_back({std::to_string(i) + std::string(100, 'x') + "\xE2\x82\xAC", false, false});
    const std::string big = net_error_details(make(ErrorKind::Request, std::nullopt, many));
    EXPECT_LE(big.size(), 903u);
    EXPECT_TRUE(big.ends_with(kEll));
    // Takes the ellipsis off again, so that the byte looked at is the last one kept from the line
    // itself.
    const std::string body = big.substr(0, big.size() - 3);
    // A byte whose top two bits are both set begins a character of several bytes. Ending on one
    // would mean that the rest of that character was cut away.
    EXPECT_NE(static_cast<unsigned char>(body.back()) & 0xC0, 0xC0u) << "ends on a lead byte";
}

TEST(NetErrorLine, StatusLikeNumbersAreWrittenWithAHyphen) {
    struct Case {
        std::string sentence;
        std::string written;
    };
    // The rewrite needs capital HTTP, exactly one blank and then a digit. Two blanks, small
    // letters, the S of HTTPS or the end of the text each leave the sentence as it was, and a
    // second match in the same sentence is rewritten too.
    const std::vector<Case> cases = {
        {"server said HTTP 404 here", "server said HTTP-404 here"},
        {"HTTP 500 then HTTP 502", "HTTP-500 then HTTP-502"},
        {"HTTP  404 keeps its blanks", "HTTP  404 keeps its blanks"},
        {"http 404 is not rewritten", "http 404 is not rewritten"},
        {"HTTPS 1 stays", "HTTPS 1 stays"},
        {"ends in HTTP ", "ends in HTTP "},
    };
    for (const auto& c : cases) {
        // The cause's text must not show up in the result: a sentence set on the error takes the
        // place of the transport's words.
        Error e = make(ErrorKind::Request, std::nullopt, {{"the transport's words", false, false}});
        e.sentence = c.sentence;
        EXPECT_EQ(describe_net_error(e), "no answer: " + c.written);
    }
    // With no sentence of its own, the error gets one from its fault and status. The cause holds
    // "HTTP 1.1" and still leaves no trace in the line.
    Error status = make(ErrorKind::Status, std::nullopt, {{"HTTP 1.1 answer", false, false}});
    status.fault = http::Fault::Status;
    status.status = 404;
    EXPECT_EQ(describe_net_error(status), "no answer: the service answered HTTP-404 Not Found");
}

// The line for the page: the head word and a person's sentence, never the address, its query or the
// transport's own words, whatever the error holds.
TEST(NetErrorLine, SaysWhatHappenedWithoutTheAddress) {
    struct Case {
        http::Fault fault;
        bool connect, timeout;
        std::string sentence;  // the error's own; empty: the fault's
        std::string line;
    };
    // The flags decide the words before the colon and the fault those after it. ConnectTimeout
    // sets both flags and reads "could not connect", by the same order as above. The two Reset
    // rows differ only in the error's own sentence, which wins over the fault's when it is not
    // empty.
    const std::vector<Case> cases = {
        {http::Fault::Dns, true, false, "", "could not connect: the service's name could not be looked up"},
        {http::Fault::Connect, true, false, "", "could not connect: the service could not be reached"},
        {http::Fault::Tls, true, false, "", "could not connect: the secure connection to the service could not be made"},
        {http::Fault::ConnectTimeout, true, true, "", "could not connect: the connection to the service took too long to open"},
        {http::Fault::Timeout, false, true, "", "timed out: the service took too long to answer"},
        {http::Fault::Reset, false, false, "", "no answer: the connection broke before the whole answer arrived"},
        {http::Fault::Reset, false, false, "the connection closed before the whole answer arrived",
         "no answer: the connection closed before the whole answer arrived"},
        {http::Fault::Body, false, false, "", "no answer: the answer could not be read"},
        {http::Fault::Canceled, false, false, "", "no answer: the request was given up"},
        {http::Fault::Other, false, false, "", "no answer: the exchange with the service failed"},
    };
    const std::string url = "http://127.0.0.1:9/v1/recordings/r1/audio?interruptions=0&durationSec=10&client=%7B%7D";
    for (const auto& c : cases) {
        // The kind is the same for every row, so the head can come only from the flags. Address,
        // query and causes are all filled in, and the comparison of the whole line shows that none
        // of them gets through.
        Error e = make(ErrorKind::Body, url,
                       {{"Transferred a partial file", c.connect, c.timeout},
                        {"transfer closed with 986 bytes remaining to read", c.connect, c.timeout}});
        e.fault = c.fault;
        e.sentence = c.sentence;
        EXPECT_EQ(describe_net_error(e), c.line);
    }
    // A request refused by a rule says the rule's sentence.
    EXPECT_EQ(describe_net_error(Error::builder(url, "a header name is not valid")), "could not be built: a header name is not valid");
}

TEST(NetErrorDetails, LeaveEveryQueryOut) {
    // Queries are removed in two places: from the error's own address and from an address inside a
    // cause. In the second cause "?token=abc" goes, while the blank and the word after it stay, so
    // only the query is taken and not the rest of the text.
    const Error e = make(ErrorKind::Body, "http://127.0.0.1:9/v1/recordings/r1/audio?interruptions=0&durationSec=10",
                         {{"the answer body is longer than 16777216 bytes", false, false},
                          {"redirected to https://h/next?token=abc then", false, false}});
    EXPECT_EQ(net_error_details(e),
              "no answer: request or response body error for url (http://127.0.0.1:9/v1/recordings/r1/audio): the answer "
              "body is longer than 16777216 bytes: redirected to https://h/next then");
}

// The details go to the log under the caller's topic; the caller gets the line for the page.
TEST(NetErrorDetails, AreLoggedAndTheLineIsGiven) {
    Error e = make(ErrorKind::Body, "http://127.0.0.1:9/v1/x?a=1", {{"Transferred a partial file", false, false}});
    e.fault = http::Fault::Reset;
    e.sentence = "the connection closed before the whole answer arrived";
    ::testing::internal::CaptureStderr();
    const std::string line = told_net_error("upload", e);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "no answer: the connection closed before the whole answer arrived");
    // The log line uses the cause and not the sentence set above, while the returned line does the
    // reverse. The "?a=1" of the address is missing here as well.
    EXPECT_EQ(mivo::test::without_log_times(err),
              "[mivo] warning upload: the request failed: no answer: request or response body error for url "
              "(http://127.0.0.1:9/v1/x): Transferred a partial file\n");
}

}  // namespace
}  // namespace mivo
