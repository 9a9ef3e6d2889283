// What the upload tests against the stand-in share: the stand-in, a virtual clock that is
// moved on whenever the code under test pauses (so the 4 s and 8 s retry pauses cost nothing),
// a data folder, the events sent, and the requests the stand-in saw.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "service/client/service_env.hpp"
#include "core/runtime/clock.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo::service::testing {

namespace fs = std::filesystem;

class EventLog final : public EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lk(lock_);
        events_.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lk(lock_);
        return std::exchange(events_, {});
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> events_;
};

inline std::string random_bytes(std::size_t n, std::uint64_t seed = 7) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A request as the stand-in logged it, with only the headers this program names itself (curl's
// own are written with capitals and left out).
struct Seen {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The virtual clock with its pauses taken at once: a sleep moves the virtual time on by its
// length and is written down, so tests see exactly which pauses the code made.
class PausingClock final : public Clock {
public:
    std::int64_t wall_ms() const override { return time.wall_ms(); }
    Nanos awake() const override { return time.awake(); }
    Nanos boot() const override { return time.boot(); }
    void sleep_for(Nanos d) override {
        {
            std::lock_guard lk(lock_);
            slept_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        }
        time.advance(d);
    }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override {
        return time.wait_until(lk, cv, deadline, pred);
    }
    std::vector<std::chrono::seconds> take_pauses() {
        std::lock_guard lk(lock_);
        return std::exchange(slept_, {});
    }

    VirtualClock time;

private:
    std::mutex lock_;
    std::vector<std::chrono::seconds> slept_;
};

class StandinTest : public ::testing::Test {
protected:
    StandinTest() : data_(standin_.temp() / "data") { fs::create_directories(recordings()); }

    fs::path recordings() const { return data_ / "recordings"; }

    ServiceEnv env() {
        ServiceEnv e;
        e.clock = &clock_;
        e.events = &events_;
        e.data = data_;
        e.picked = &picked_;
        return e;
    }

    std::vector<Seen> seen() const {
        static const std::set<std::string> ours = {"authorization", "x-mivo-lang",   "content-type",  "x-mivo-knows",
                                                   "content-length", "x-mivo-name", "x-mivo-origin", "x-mivo-at-sec"};
        std::vector<Seen> out;
        for (const auto& e : standin_.log()) {
            Seen s{e["method"], e["path"], {}};
            for (const auto& h : e["headers"]) {
                const std::string name = h[0];
                if (ours.count(name)) s.headers.emplace_back(name, h[1]);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& s : seen()) out.push_back(s.method + " " + s.path);
        return out;
    }

    std::string stored(const std::string& id_file_name, const std::string& rel) const {
        return test_support::read_file(standin_.store() / "recordings" / id_file_name / rel);
    }

    test_support::Standin standin_;
    PausingClock clock_;
    EventLog events_;
    PickedFiles picked_;
    fs::path data_;
};

}  // namespace mivo::service::testing
