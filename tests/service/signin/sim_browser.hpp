// A browser for the sign-in tests: it is handed the address the program opens and, on a thread
// of its own as a real browser would, follows it: one request to the service page, then to where
// that page redirects (the program's loopback callback). It keeps every address and page.
#pragma once
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener/url_launcher.hpp"
#include "service/http/http_client.hpp"

namespace mivo::service::testing {

class SimBrowser final : public platform::UrlLauncher {
public:
    enum class Mode { Follow, Hold, Refuse };
    explicit SimBrowser(Mode mode = Mode::Follow) : mode_(mode) {}
    ~SimBrowser() override {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    // Refuse reports its failure at once; Hold never reports, as an opener that stays running.
    void start(std::string_view url, Report report) override {
        {
            std::lock_guard lk(lock_);
            opened_.emplace_back(url);
            if (mode_ == Mode::Hold) return;
            if (mode_ == Mode::Follow) threads_.emplace_back([this, u = std::string(url)] { follow(u); });
        }
        report(mode_ == Mode::Refuse ? Status(fail("the desktop has no browser")) : Status{});
    }

    std::vector<std::string> opened() {
        std::lock_guard lk(lock_);
        return opened_;
    }
    // The last page the loopback listener answered, once the browser has it.
    std::vector<std::string> pages() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        std::lock_guard lk(lock_);
        return pages_;
    }

private:
    void follow(std::string url) {
        auto client = http::Client::make({});
        if (!client) return;
        for (int hop = 0; hop < 3; ++hop) {
            auto r = client->send({"GET", url, {}, {}});
            if (!r) return;
            std::string location;
            for (const auto& [k, v] : r->headers)
                if (k == "Location" || k == "location") location = v;
            if (r->status >= 300 && r->status < 400 && !location.empty()) {
                url = location;
                continue;
            }
            std::lock_guard lk(lock_);
            pages_.push_back("HTTP/1.1 " + std::to_string(r->status) + "\n" + r->body);
            return;
        }
    }

    Mode mode_;
    std::mutex lock_;
    std::vector<std::string> opened_;
    std::vector<std::string> pages_;
    std::vector<std::thread> threads_;
};

}  // namespace mivo::service::testing
