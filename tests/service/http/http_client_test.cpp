// The HTTP client against the local service stand-in: every way an exchange can fail, and
// what reaches the server when it works.
#include "service/http/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "service/client/net_errors.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Standin;

// Everything is taken by value and moved into the request, so a caller can pass braced lists and
// temporaries directly. Headers keep the order given here, which the header order test relies on,
// and a call that leaves out the body gives a request with an empty one.
http::Request req(std::string method, std::string url, http::Headers headers = {}, http::Body body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// Passed by value into each request, so no test can alter it for another. The lower-case name
// matters: the log checks expect it to reach the server spelled exactly like this.
const http::Headers kAuth = {{"authorization", "Bearer test-token"}};

// The defaults, 5 s to connect and 20 s in total, are for tests that should not meet a time limit;
// the time-out tests pass shorter ones. It throws instead of using an ASSERT macro because those
// only work in functions returning void, and gtest reports the exception as a failure of the test.
http::Client client(std::chrono::milliseconds connect = 5000ms, std::chrono::milliseconds total = 20000ms) {
    http::ClientConfig cfg;
    cfg.connect_timeout = connect;
    cfg.total_timeout = total;
    auto c = http::Client::make(cfg);
    if (!c) throw std::runtime_error("no client");
    return std::move(*c);
}

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937,
// so a mismatch can be reproduced. Each draw supplies its low 8 bits, so zero bytes and line
// breaks occur in the data too.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& ch : out) ch = static_cast<char>(gen() & 0xFF);
    return out;
}

// Binary mode and an explicit size keep zero bytes and line breaks as they are. The stream closes
// on return, so the data has left its buffer before a client opens the file.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Requests the stand-in saw, control routes excluded.
std::vector<json> requests(const Standin& s) {
    std::vector<json> out;
    for (const auto& e : s.log()) out.push_back(e);
    return out;
}

// A listening socket on `addr` whose accept queue is already full, so a new connection
// attempt waits for the connect time limit.
struct FullListener {
    int fd = -1;
    std::vector<int> fillers;
    int port = 0;
    // The port is left at zero, so the kernel picks a free one at bind, and getsockname then
    // writes it back into the address. The fillers below need that address complete, so they come
    // last.
    FullListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // On Linux a backlog of 0 still lets one finished connection wait. The first filler takes
        // that place and, as nothing here calls accept, keeps it; the other two make sure the
        // queue is full even if one attempt goes astray.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a blocking connect to a full queue would hold up the
            // constructor itself.
            const int x = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(x, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(x);
        }
        // The connects above return before their handshakes are done; this pause lets the queue
        // fill before a test tries its own connection.
        std::this_thread::sleep_for(50ms);
    }
    ~FullListener() {
        for (int x : fillers) ::close(x);
        ::close(fd);
    }
};

// Binds to a port the kernel picks but never listens on it, then closes the socket. A connection
// to that number on loopback is therefore refused at once instead of waiting for a time limit.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The address was filled in before the close, so the number is still at hand; it is stored in
    // network byte order and has to be turned round for use in a URL.
    return ntohs(a.sin_port);
}

class HttpClientTest : public ::testing::Test {
protected:
    Standin standin;
    std::string url(const std::string& path) const { return standin.base() + path; }
};

TEST_F(HttpClientTest, RefusedConnectionCouldNotConnect) {
    const std::string u = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/x";
    const auto r = client().send(req("GET", u, kAuth));
    // The lines below read the error, which is there only when the send failed, so the test has to
    // stop here if an answer came. The other failure tests do the same.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, http::Fault::Connect);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Request);
    EXPECT_EQ(describe_net_error(r.error()), "could not connect: the service could not be reached");
    const std::string text = net_error_details(r.error());
    // The details are built in layers: the short verdict, the request with its URL, then libcurl's
    // words. The port and the elapsed time lie between the part checked here and the ending
    // checked below, because the time differs from run to run.
    EXPECT_TRUE(text.starts_with("could not connect: error sending request for url (" + u +
                                 "): Couldn't connect to server: Failed to connect to 127.0.0.1 port "))
        << text;
    EXPECT_TRUE(text.ends_with(": Connection refused")) << text;
}

TEST_F(HttpClientTest, ConnectTimeLimitCouldNotConnect) {
    FullListener full;
    const std::string u = "http://127.0.0.1:" + std::to_string(full.port) + "/v1/x";
    // The connect limit of 300 ms lies far below the total of 10 s, so it has to be the one that
    // runs out. With the two close together the fault could be Timeout instead of ConnectTimeout.
    const auto r = client(300ms, 10000ms).send(req("GET", u, kAuth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, http::Fault::ConnectTimeout);
    EXPECT_EQ(describe_net_error(r.error()), "could not connect: the connection to the service took too long to open");
    const std::string text = net_error_details(r.error());
    // libcurl words the same connect time-out two ways, depending on whether its connect attempt
    // or its transfer timer notices it first; the fault and the start are ours.
    const std::string start = "could not connect: error sending request for url (" + u + "): Timeout was reached: ";
    EXPECT_TRUE(text.starts_with(start + "Failed to connect to 127.0.0.1 port " + std::to_string(full.port) + " after ") ||
                text.starts_with(start + "Connection timeout after "))
        << text;
}

TEST_F(HttpClientTest, WholeRequestTimeLimitTimedOut) {
    standin.set_faults(json::parse(R"([{"path": "^/v1/slow", "delay": 5}])"));
    // The connection opens at once, so the 5 s connect limit plays no part; the answer is held
    // back beyond the 400 ms allowed for the whole request.
    const auto r = client(5000ms, 400ms).send(req("GET", url("/v1/slow"), kAuth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, http::Fault::Timeout);
    EXPECT_EQ(describe_net_error(r.error()), "timed out: the service took too long to answer");
    const std::string text = net_error_details(r.error());
    EXPECT_TRUE(text.starts_with("timed out: error sending request for url (" + url("/v1/slow") +
                                 "): Timeout was reached: Operation timed out after "))
        << text;
    // No byte of the answer came before the limit, so the count is 0; the milliseconds before it
    // vary and are left unchecked.
    EXPECT_TRUE(text.ends_with(" milliseconds with 0 bytes received")) << text;
}

TEST_F(HttpClientTest, ConnectionResetMidUploadIsNoAnswer) {
    const auto file = standin.temp() / "big.bin";
    // 8 MiB is 8388608 bytes, far more than the 65536 after which the server drops the connection.
    // A small body could fit whole into the socket buffers, and the client would then have sent
    // everything before the reset.
    write_file(file, random_bytes(8u << 20, 1));
    standin.set_faults(json::parse(R"([{"method": "PUT", "path": "/audio", "dropAfterBytes": 65536}])"));
    std::uint64_t last_sent = 0;
    http::SendOptions opts;
    // The callback writes to a local variable by reference, so that variable has to outlive the
    // send.
    opts.on_upload_progress = [&](std::uint64_t sent, std::uint64_t) { last_sent = sent; };
    const auto r = client().send(req("PUT", url("/v1/recordings/r1/audio"), kAuth, http::FileRange{file, 0, 8u << 20}), opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, http::Fault::Reset);
    EXPECT_TRUE(describe_net_error(r.error()).starts_with("no answer: the connection broke")) << describe_net_error(r.error());
    const std::string text = net_error_details(r.error());
    EXPECT_TRUE(text.starts_with("no answer: error sending request for url (" + url("/v1/recordings/r1/audio") + "): "))
        << text;
    // Searched for anywhere in the text, since libcurl puts different words before it depending on
    // whether sending or receiving noticed the reset.
    EXPECT_NE(text.find("Connection reset by peer"), std::string::npos) << text;
    // Only less than the whole is certain: the kernel's buffers take in some bytes beyond those
    // the server read, so progress may well pass 65536.
    EXPECT_LT(last_sent, 8u << 20);
    EXPECT_FALSE(std::filesystem::exists(standin.recording_file("r1", "audio")));
}

TEST_F(HttpClientTest, ServerErrorIsAnAnswerNotAFailure) {
    standin.set_faults(json::parse(R"([{"path": "^/v1/recordings/r1/audio/chunks$", "status": 503, "body": "busy, try later"}])"));
    const auto r = client().send(req("POST", url("/v1/recordings/r1/audio/chunks"), kAuth));
    // A 503 counts as a success of the exchange: the result holds a response, and callers have to
    // look at its status themselves. Only an exchange without a status gives an error.
    ASSERT_TRUE(r) << describe_net_error(r.error());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body_text(), "busy, try later");
    // Turned into a failure on request, a 5xx reads as a server error.
    EXPECT_EQ(net_error_details(http::Error::status_error(r->status, url("/v1/x"))),
              "no answer: HTTP status server error (503 Service Unavailable) for url (" + url("/v1/x") + ")");
    // The short sentence leaves the URL out, while the details above carry it; both are made from
    // the status number alone.
    EXPECT_EQ(describe_net_error(http::Error::status_error(r->status, url("/v1/x"))),
              "no answer: the service answered HTTP-503 Service Unavailable");
}

TEST_F(HttpClientTest, FileRangeArrivesByteForByteWithBoundedProgress) {
    const std::string bytes = random_bytes(5'000'000, 2);
    const auto file = standin.temp() / "rec.ogg";
    write_file(file, bytes);
    // The range touches neither end of the file: it runs from 12345 to 3012346 and leaves 1987654
    // bytes behind it. Ignoring the offset or reading on to the end of the file would both show in
    // the comparison below.
    const std::uint64_t offset = 12'345, length = 3'000'001;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    http::SendOptions opts;
    opts.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); };
    const auto r = client().send(req("PUT", url("/v1/recordings/rec-1/audio?interruptions=0&client=t"),
                                     {{"authorization", "Bearer t"}, {"x-mivo-lang", ""}, {"content-type", "audio/ogg"}},
                                     http::FileRange{file, offset, length}),
                                 opts);
    ASSERT_TRUE(r) << describe_net_error(r.error());
    EXPECT_EQ(r->status, 200);
    // Compared with the same slice of the bytes in memory, so a shifted, short or repeated block
    // fails even where the length is right.
    EXPECT_EQ(test_support::read_file(standin.recording_file("rec-1", "audio")), bytes.substr(offset, length));

    ASSERT_FALSE(reports.empty());
    std::uint64_t previous = 0;
    for (const auto& [sent, total] : reports) {
        // The total is the length of the range, 3000001, and not the 5000000 of the file.
        EXPECT_EQ(total, length);
        EXPECT_LE(sent, total);
        // Two reports in a row may name the same count, but none may go back.
        EXPECT_GE(sent, previous);
        previous = sent;
    }
    // The last report has to reach the full length, or a progress display would stop short of the
    // end.
    EXPECT_EQ(reports.back().first, length);

    const auto log = requests(standin);
    ASSERT_EQ(log.size(), 1u);
    // The log holds the header's text, hence the comparison with a string.
    EXPECT_EQ(log[0]["contentLength"], std::to_string(length));
}

TEST_F(HttpClientTest, HeadersGoOutInOrderWithEmptyValuesKept) {
    // These are 11 bytes, the Content-Length expected below; the caller gives no length, so the
    // client has to work it out.
    const std::string body = R"({"count":2})";
    const auto r = client().send(req("POST", url("/v1/recordings/r9/audio/pieces?interruptions=1&client=x"),
                                     {{"authorization", "Bearer t"},
                                      {"x-mivo-lang", ""},
                                      {"x-mivo-knows", "401,404,410,413,422"},
                                      {"content-type", "application/json"}},
                                     body));
    ASSERT_TRUE(r) << describe_net_error(r.error());
    EXPECT_EQ(r->status, 409);  // no pieces in place yet: an answer like any other

    const auto log = requests(standin);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/v1/recordings/r9/audio/pieces?interruptions=1&client=x");
    // Arrays compare element by element, so this fixes the order and the spelling as well as the
    // values: Accept first, the caller's headers as given, then the computed length. The empty
    // language value has to arrive as an empty header, which libcurl would drop if given just the
    // name and a colon.
    const json expected = json::parse(R"([["Accept","*/*"],["authorization","Bearer t"],["x-mivo-lang",""],
        ["x-mivo-knows","401,404,410,413,422"],["content-type","application/json"],["Content-Length","11"]])");
    json seen = log[0]["headers"];
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0][0], "Host");
    seen.erase(seen.begin());
    EXPECT_EQ(seen, expected);  // no Expect, no User-Agent, nothing added between
}

TEST_F(HttpClientTest, BodylessRequestsCarryNoContentType) {
    auto c = client();
    ASSERT_TRUE(c.send(req("POST", url("/v1/recordings/r2/audio/chunks"), kAuth)));
    ASSERT_TRUE(c.send(req("DELETE", url("/v1/recordings/r2/audio/chunks"), kAuth)));
    ASSERT_TRUE(c.send(req("POST", url("/v1/recordings/r2/audio/multipart/complete?uploadId=u"),
                           {{"authorization", "Bearer t"}, {"content-length", "0"}})));
    const auto log = requests(standin);
    ASSERT_EQ(log.size(), 3u);
    auto names = [](const json& entry) {
        std::vector<std::string> out;
        for (const auto& h : entry["headers"]) out.push_back(h[0]);
        return out;
    };
    // A POST without a body still states a length of 0, whereas the DELETE below states none at
    // all.
    EXPECT_EQ(names(log[0]), (std::vector<std::string>{"Host", "Accept", "authorization", "Content-Length"}));
    EXPECT_EQ(log[0]["contentLength"], "0");
    EXPECT_EQ(log[1]["method"], "DELETE");
    EXPECT_EQ(names(log[1]), (std::vector<std::string>{"Host", "Accept", "authorization"}));
    // The caller's own lower-case content-length stands alone; a second one added by the client
    // would appear in this list.
    EXPECT_EQ(names(log[2]), (std::vector<std::string>{"Host", "Accept", "authorization", "content-length"}));
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
    const std::string u = url("/v1/recordings/r1/attachments/a1");
    // Sent as it is, this value would end its line and put a header of its own into the request.
    // The check comes while the request is being built, so the error is of the Builder kind and
    // names the header but not its value.
    const auto r = client().send(req("PUT", u, {{"authorization", "Bearer t"}, {"x-mivo-origin", "x\r\nX-Evil: 1"}},
                                     std::string("body")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::Builder);
    EXPECT_EQ(net_error_details(r.error()),
              "could not be built: builder error for url (" + u +
                  "): the value of the header \"x-mivo-origin\" holds a control character");
    EXPECT_EQ(describe_net_error(r.error()), "could not be built: the value of the header \"x-mivo-origin\" holds a control character");
    // A credential with a line break is refused without quoting it.
    const auto t = client().send(req("GET", u, {{"authorization", "Bearer sec\nret"}}));
    ASSERT_FALSE(t);
    // The value breaks after these three letters, so finding them would mean that part of the
    // credential had got into a message people may log or see.
    EXPECT_EQ(describe_net_error(t.error()).find("sec"), std::string::npos);
    EXPECT_EQ(net_error_details(t.error()).find("sec"), std::string::npos);
    // Covers both sends above: neither reached the server.
    EXPECT_TRUE(requests(standin).empty());
}

// A non-loopback address of this machine, if it has one.
std::optional<std::string> outside_address() {
    ifaddrs* list = nullptr;
    // A failed query gives the same result as a machine with no outside address, and the caller
    // then skips.
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface may have no address at all, in which case the pointer is null, so that is
        // tested before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        // The text is copied into the string here, so it outlives both the buffer and the
        // interface list.
        found = buf;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(HttpClientTest, PlainHttpToAnOutsideAddressIsRefusedWithNothingSent) {
    // The refusal depends on the scheme and host alone, so the name need not resolve and the test
    // needs no network.
    const auto r = client().send(req("GET", "http://api.example.com/v1/me", kAuth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, http::Fault::Build);
    EXPECT_EQ(net_error_details(r.error()),
              "could not be built: builder error for url (http://api.example.com/v1/me): the service address must use "
              "https (plain http only to this computer): http://api.example.com");
    EXPECT_EQ(describe_net_error(r.error()),
              "could not be built: the service address must use https (plain http only to this computer): http://api.example.com");

    const auto address = outside_address();
    // Only the second half is skipped; the refusal by name has been checked by now.
    if (!address) GTEST_SKIP() << "this machine has no address outside loopback";
    // A listener on every address: a request that went out would reach it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes handshakes for a listening socket without any accept, so a connection
    // would be waiting in the queue even though nothing here serves it.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address belongs to this machine and something listens on the port, so the connection
    // would succeed; only the client's own rule can stop it.
    const std::string u = "http://" + *address + ":" + std::to_string(ntohs(a.sin_port)) + "/v1/me";
    const auto refused = client().send(req("GET", u, kAuth));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, http::Fault::Build);
    std::this_thread::sleep_for(200ms);
    // The socket is non-blocking, so accept fails at once when the queue is empty. The pause
    // before it gives a late connection time to arrive.
    EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "a connection reached the listener";
    ::close(fd);
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
    standin.set_faults(json::parse(R"([{"path": "^/v1/moved", "status": 302, "headers": {"Location": "/v1/landed"}}])"));
    const auto r = client().send(req("GET", url("/v1/moved"), kAuth));
    ASSERT_TRUE(r) << describe_net_error(r.error());
    EXPECT_EQ(r->status, 302);
    bool has_location = false;
    // The answer's headers reach the caller unchanged, so a caller can still read the target of a
    // redirect it was not taken to.
    for (const auto& [name, value] : r->headers) has_location |= (name == "Location" && value == "/v1/landed");
    EXPECT_TRUE(has_location);
    const auto log = requests(standin);
    // A followed redirect would show as a second entry, for the landing path.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/v1/moved");
}

TEST_F(HttpClientTest, FileRangePastTheEndIsRefusedBeforeSending) {
    const auto file = standin.temp() / "short.bin";
    write_file(file, std::string(1000, 'x'));
    const std::string u = url("/v1/recordings/r1/audio");
    struct Case {
        std::uint64_t offset, length;
    };
    // The file has 1000 bytes. The first case asks for one byte too many, the second is empty but
    // starts past the end. The last two overflow 64 bits: 500 plus the largest value wraps to 499
    // and the largest value plus 2 wraps to 1, both of which would pass a plain check of offset
    // plus length against the size.
    for (const Case c : {Case{0, 1001}, Case{1001, 0}, Case{500, ~std::uint64_t{0}}, Case{~std::uint64_t{0}, 2}}) {
        const auto r = client().send(req("PUT", u, kAuth, http::FileRange{file, c.offset, c.length}));
        ASSERT_FALSE(r);
        EXPECT_EQ(net_error_details(r.error()),
                  "no answer: request or response body error for url (" + u + "): cannot read " + file.string() +
                      ": early eof");
        EXPECT_EQ(describe_net_error(r.error()), "no answer: the file to send could not be read (it is shorter than the part to send)");
    }
    const auto missing = client().send(req("PUT", u, kAuth, http::FileRange{standin.temp() / "none", 0, 1}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().fault, http::Fault::Body);
    EXPECT_EQ(describe_net_error(missing.error()), "no answer: the file to send could not be read (No such file or directory)");
    // This has to stand before the next send, which does reach the server.
    EXPECT_TRUE(requests(standin).empty());
    // An empty range at the end is an empty body.
    const auto empty = client().send(req("PUT", u, kAuth, http::FileRange{file, 1000, 0}));
    // Offset 1000 equals the file's size and is allowed, while 1001 with the same zero length was
    // refused above.
    ASSERT_TRUE(empty) << describe_net_error(empty.error());
    EXPECT_EQ(test_support::read_file(standin.recording_file("r1", "audio")), "");
}

TEST_F(HttpClientTest, CancelFlagStopsAnUpload) {
    const auto file = standin.temp() / "big.bin";
    // 32 MiB do not fit into the socket buffers, and the server waits before it reads the body, so
    // the upload is still under way when the flag is raised after 300 ms.
    write_file(file, random_bytes(32u << 20, 3));
    standin.set_faults(json::parse(R"([{"method": "PUT", "delayBeforeBody": 1}])"));
    std::atomic<bool> cancel{false};
    http::SendOptions opts;
    // The options hold a pointer to the flag, which therefore has to live until the send returns.
    // It is atomic because another thread sets it while the send reads it.
    opts.cancel = &cancel;
    std::thread raiser([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    const std::string u = url("/v1/recordings/r1/audio");
    const auto r = client().send(req("PUT", u, kAuth, http::FileRange{file, 0, 32u << 20}), opts);
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that was not joined ends the whole program.
    raiser.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, http::Fault::Canceled);
    EXPECT_EQ(net_error_details(r.error()), "no answer: error sending request for url (" + u + "): the request was canceled");
    EXPECT_EQ(describe_net_error(r.error()), "no answer: the request was given up");
}

TEST_F(HttpClientTest, AnOversizedAnswerBodyIsCutButItsStatusStands) {
    standin.set_faults(json::parse(R"([{"path": "^/v1/big", "status": 200, "body": ")" + std::string(5000, 'b') + R"("}])"));
    http::ClientConfig cfg;
    cfg.max_response_bytes = 4096;
    auto c = http::Client::make(cfg);
    ASSERT_TRUE(c);
    const auto r = c->send(req("GET", url("/v1/big"), kAuth));
    // The send succeeds although the body was cut, so a caller that needs the whole body has to
    // check body_failure as well as the status.
    ASSERT_TRUE(r) << describe_net_error(r.error());
    EXPECT_EQ(r->status, 200);
    // The first 4096 of the 5000 bytes are kept, exactly up to the limit, and the other 904 are
    // dropped.
    EXPECT_EQ(r->body, std::string(4096, 'b'));
    ASSERT_TRUE(r->body_failure);
    EXPECT_EQ(r->body_failure->fault, http::Fault::Body);
    EXPECT_EQ(net_error_details(*r->body_failure), "no answer: request or response body error for url (" + url("/v1/big") +
                                                       "): the answer body is longer than 4096 bytes");
    EXPECT_EQ(describe_net_error(*r->body_failure), "no answer: the service's answer was longer than Mivo reads (4096 bytes)");
}

TEST_F(HttpClientTest, AStatusWhoseBodyBreaksOffIsStillTheAnswer) {
    struct Case {
        int status;
        int cut_after;
        std::string body;  // the part that arrives
    };
    // The full body has 10 bytes; the cuts leave none, half and all but one of them, under both
    // good and bad statuses.
    const Case cases[] = {{404, 0, ""}, {200, 5, "01234"}, {503, 9, "012345678"}};
    // One client serves all the cases, so a connection that broke in one must not spoil the next
    // send.
    auto c = client();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        standin.set_faults(json::array({{{"status", k.status}, {"body", "0123456789"}, {"cutBodyAfter", k.cut_after}}}));
        const auto r = c.send(req("DELETE", url("/v1/recordings/r1/audio/chunks"), kAuth));
        ASSERT_TRUE(r) << describe_net_error(r.error());
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        ASSERT_TRUE(r->body_failure);
        EXPECT_EQ(r->body_failure->fault, http::Fault::Reset);
    }
}

// A service that answers too much, or breaks its answer off: the sentence names neither the address
// nor its query, and libcurl's own words stay in the details, with the address's path alone.
TEST_F(HttpClientTest, AHostileAnswerReadsAsASentenceWithoutTheAddress) {
    struct Case {
        const char* what;
        json fault;
        std::string sentence;
        std::string detail;  // the transport's words, in the details
    } cases[] = {
        {"longer than the client reads", {{"status", 200}, {"body", std::string(5000, 'b')}},
         "no answer: the service's answer was longer than Mivo reads (4096 bytes)", "the answer body is longer than 4096 bytes"},
        {"broken off", {{"status", 200}, {"body", "0123456789"}, {"cutBodyAfter", 4}},
         "no answer: the connection closed before the whole answer arrived", "transfer closed with 6 bytes remaining to read"},
    };
    http::ClientConfig cfg;
    cfg.max_response_bytes = 4096;
    auto c = http::Client::make(cfg);
    ASSERT_TRUE(c);
    const std::string path = "/v1/recordings/r1/audio";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        standin.set_faults(json::array({k.fault}));
        const auto r = c->send(req("GET", url(path + "?interruptions=0&durationSec=10&client=%7B%7D"), kAuth));
        ASSERT_TRUE(r) << describe_net_error(r.error());
        ASSERT_TRUE(r->body_failure);
        const std::string said = describe_net_error(*r->body_failure);
        EXPECT_EQ(said, k.sentence);
        const std::string details = net_error_details(*r->body_failure);
        // The closing bracket directly after the path shows that the query was cut off, not merely
        // that the path is there.
        EXPECT_NE(details.find("for url (" + url(path) + ")"), std::string::npos) << details;
        EXPECT_NE(details.find(k.detail), std::string::npos) << details;
        EXPECT_EQ(details.find("interruptions"), std::string::npos) << details;
    }
}

TEST_F(HttpClientTest, AnAnswerBodyNotKeptIsNeitherHeldNorLimited) {
    standin.set_faults(json::parse(R"([{"method": "PUT", "status": 201, "bodyBytes": 17825792}])"));
    http::SendOptions opts;
    // With the body not kept, 17 MiB (17825792 bytes) pass through without being stored, and no
    // body_failure is set for their length.
    opts.keep_body = false;
    // The body is still watched as it arrives, piece by piece, under the answer's status.
    std::uint64_t watched = 0;
    std::size_t pieces = 0;
    std::set<std::uint16_t> statuses;
    opts.on_answer_bytes = [&](const http::Response& so_far, std::size_t bytes) {
        watched += bytes;
        ++pieces;
        // A set, so one entry at the end means that every call already saw the final status; a
        // call made before the status was known would add another value.
        statuses.insert(so_far.status);
    };
    const auto r = client().send(req("PUT", url("/v1/recordings/r1/attachments/a1"), kAuth, std::string("x")), opts);
    ASSERT_TRUE(r) << describe_net_error(r.error());
    EXPECT_EQ(r->status, 201);
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(r->body_failure);
    EXPECT_EQ(watched, 17825792u);
    // More than one call shows that the body is handed on as it arrives, not gathered first and
    // reported once.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(statuses, std::set<std::uint16_t>{201});
}

TEST_F(HttpClientTest, EachSendIsOneRequestEvenWhenTheServerClosesTheConnectionItKept) {
    // The first answer keeps its connection open; the server then resets the next request
    // without an answer. The transport must not send that request again by itself.
    const struct {
        const char* method;
        http::Body body;
    } cases[] = {{"DELETE", {}}, {"PUT", std::string(3000, 'c')}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method);
        // The first fault is used up after one request, so the second request meets the dropped
        // connection.
        standin.set_faults(json::array({{{"status", 503}, {"body", "busy"}, {"times", 1}}, {{"dropBeforeAnswer", true}}}));
        const std::size_t before = requests(standin).size();
        // A new client for each case, so the only connection it can reuse is the one its own first
        // send left open.
        auto c = client();
        const auto first = c.send(req(k.method, url("/v1/recordings/r1/audio/chunks/0/1"), kAuth, k.body));
        ASSERT_TRUE(first) << describe_net_error(first.error());
        EXPECT_EQ(first->status, 503);
        const auto second = c.send(req(k.method, url("/v1/recordings/r1/audio/chunks/0/1"), kAuth, k.body));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().fault, http::Fault::Reset);
        // One request for the 503 and one for the reset. libcurl can resend by itself when a
        // reused connection turns out dead, and that would make it 3.
        EXPECT_EQ(requests(standin).size() - before, 2u);
    }
}

TEST_F(HttpClientTest, OneClientServesSeveralThreads) {
    auto c = client();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, since the loop changes it while the threads run; the
        // client and the counter are shared by reference.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                // Thread and round together make each path unique, so no two uploads write the
                // same file.
                const auto r = c.send(req("PUT", url("/v1/recordings/t" + std::to_string(i) + "/attachments/a" + std::to_string(k)),
                                          kAuth, std::string(1000 + k, 'a')));
                if (r && r->status == 201) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with five uploads each give 20. The workers only count, and the check waits
    // until all are joined.
    EXPECT_EQ(ok.load(), 20);
    // The last upload of the last thread has k = 4, hence 1000 + 4 bytes.
    EXPECT_EQ(std::filesystem::file_size(standin.recording_file("t3", "attachments/a4")), 1004u);
}

TEST(HttpClientTls, UnverifiablePeerCouldNotConnect) {
    test_support::TempDir dir;
    const auto key = dir.path() / "key.pem", cert = dir.path() / "cert.pem";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                  key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
    // A TLS server with a self-signed certificate that answers every request with 200.
    const auto script = dir.path() / "tls.py";
    // The script lets the system choose the port and prints it at once; without the flush the
    // number would stay in Python's buffer, as its output is a pipe. It handles one connection or
    // gives up after 20 s, so it ends by itself.
    write_file(script, R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
s.timeout = 20
print(s.server_address[1], flush=True)
s.handle_request()
)");
    // With exec the shell is replaced by Python, so pclose waits for the server itself.
    FILE* p = ::popen(("exec " + test_support::python_program() + " " + script.string() + " " + cert.string() + " " + key.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    int port = 0;
    // This read blocks until the port is printed, and the script prints it only once it is
    // listening, so no pause is needed before connecting.
    ASSERT_EQ(std::fscanf(p, "%d", &port), 1);
    const std::string u = "https://127.0.0.1:" + std::to_string(port) + "/v1/me";
    const auto r = client().send(req("GET", u, kAuth));
    ::pclose(p);
    ASSERT_FALSE(r);
    // The fault has a value of its own, although the sentence starts like that of a failed
    // connection: no request goes out before the certificate is accepted.
    EXPECT_EQ(r.error().fault, http::Fault::Tls);
    EXPECT_EQ(describe_net_error(r.error()), "could not connect: the service's certificate could not be verified");
    const std::string text = net_error_details(r.error());
    EXPECT_TRUE(text.starts_with("could not connect: error sending request for url (" + u + "): ")) << text;
    EXPECT_NE(text.find("self-signed certificate"), std::string::npos) << text;
}

}  // namespace
}  // namespace mivo
