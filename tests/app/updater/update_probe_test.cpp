/*
 * Plays the update server in memory and checks the one line of text that probe_update answers for
 * an address. A test sets a FakeServer's answer, hands its fetch() to probe_update, and then
 * compares the text and, where the number of requests matters, the addresses kept in asked. The
 * callback from fetch() points back at its FakeServer, so the server has to stay alive while the
 * callback is in use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updater/update_probe.hpp"

namespace mivo::updater {
namespace {

const std::string kPrefix = "https://updates.example/updates/";

// A server played by the test: answers by address; every address asked is kept.
struct FakeServer {
    std::vector<std::string> asked;
    std::function<std::expected<http::Response, http::Error>(const std::string&)> answer;
    UpdateFetch fetch() {
        return [this](const std::string& url) {
            asked.push_back(url);
            return answer(url);
        };
    }
};

http::Response status(std::uint16_t code, http::Headers headers = {}) {
    http::Response r;
    r.status = code;
    r.headers = std::move(headers);
    return r;
}

TEST(UpdateProbe, AddressesOutsideThePrefixAreNotProbed) {
    // Each entry misses the prefix in its own way: another host, plain http, the folder further
    // down the path, no final slash, a longer host name, an empty address, and a capital letter,
    // which counts as a difference.
    const char* urls[] = {"https://elsewhere.example/updates/x", "http://updates.example/updates/x",
                          "https://updates.example/x/updates/", "https://updates.example/updates",
                          "https://updates.example.evil.example/updates/x", "", "https://updates.example/Updates/x"};
    for (const char* url : urls) {
        FakeServer s;
        // A request that did go out would be answered 200, so the text and the empty asked both
        // show that none was made.
        s.answer = [](const std::string&) { return status(200); };
        EXPECT_EQ(probe_update(url, kPrefix, s.fetch()), "not probed: not the update server") << url;
        EXPECT_TRUE(s.asked.empty()) << url;
    }
}

TEST(UpdateProbe, AnswersTheStatusOrTheNetworkText) {
    FakeServer s;
    s.answer = [](const std::string&) { return status(204); };
    EXPECT_EQ(probe_update(kPrefix + "linux/x86_64/0.2.253", kPrefix, s.fetch()), "answered 204");
    s.answer = [](const std::string&) { return status(404); };
    // The bare prefix counts as inside it.
    EXPECT_EQ(probe_update(kPrefix, kPrefix, s.fetch()), "answered 404");
    s.answer = [](const std::string& url) -> std::expected<http::Response, http::Error> {
        http::Error e;
        e.kind = http::ErrorKind::Request;
        e.fault = http::Fault::Timeout;
        e.url = url;
        e.causes.push_back({"operation timed out after 20000 milliseconds", false, true});
        return std::unexpected(e);
    };
    auto text = probe_update(kPrefix + "x", kPrefix, s.fetch());
    EXPECT_TRUE(text.starts_with("timed out")) << text;
}

TEST(UpdateProbe, RedirectsAreFollowedOnlyInsideThePrefix) {
    struct Row {
        const char* name;
        const char* location;  // nullptr: no Location header
        std::string answer;
        std::size_t requests;
    } rows[] = {
        {"inside, absolute", "https://updates.example/updates/y", "answered 200", 2},
        {"inside, from the root", "/updates/y", "answered 200", 2},
        {"another host", "https://mirror.example/updates/y", "answered 302", 1},
        {"out of the folder", "/downloads/y", "answered 302", 1},
        {"plain http", "http://updates.example/updates/y", "answered 302", 1},
        {"scheme-relative", "//mirror.example/updates/y", "answered 302", 1},
        {"no location", nullptr, "the server did not say where to go", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeServer s;
        // Only x redirects; any other address answers 200, so two requests mean that the Location
        // was followed.
        s.answer = [&](const std::string& url) {
            if (url == kPrefix + "x") {
                http::Headers h;
                if (r.location) h.push_back({"Location", r.location});
                return status(302, h);
            }
            return status(200);
        };
        EXPECT_EQ(probe_update(kPrefix + "x", kPrefix, s.fetch()), r.answer);
        EXPECT_EQ(s.asked.size(), r.requests);
    }
    // Every address redirects here, and the header name is in lower case. The first request plus
    // kProbeRedirectLimit followed ones are made, then the last 301 is the answer; a limit of 3
    // would give 4 requests.
    FakeServer loop;
    loop.answer = [](const std::string&) { return status(301, {{"location", "/updates/again"}}); };
    EXPECT_EQ(probe_update(kPrefix + "x", kPrefix, loop.fetch()), "answered 301");
    EXPECT_EQ(loop.asked.size(), std::size_t(kProbeRedirectLimit + 1));
}

}  // namespace
}  // namespace mivo::updater
