// A dictation engine on a simulated machine and a virtual clock, with a host that keeps every event
// in order, and a clock that keeps moving in 10 ms steps while the engine's threads wait on it.
#pragma once
#include <functional>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "dictation/engine/dictate.hpp"
#include "platform/audio/sim/sim_backend.hpp"

namespace mivo::dictation::testing {

using namespace std::chrono_literals;
namespace sim = mivo::audio::sim;

struct Event {
    std::string name;
    std::string payload;
};

class RecordingHost final : public DictationHost {
public:
    explicit RecordingHost(Clock& clock) : clock_(clock) {}
    void emit(std::string_view event, std::string payload) override {
        if (event == "dictate-level") {
            levels.fetch_add(1);
            return;
        }
        {
            std::lock_guard g(m_);
            events_.push_back(Event{std::string(event), std::move(payload)});
        }
        cv_.notify_all();
    }
    Result<std::filesystem::path> data_folder() override {
        if (data.empty()) return fail("no home folder");
        return data;
    }
    bool capture_active() override { return recording; }
    void play_cue(Cue cue) override {
        std::lock_guard g(m_);
        cues.push_back(cue);
    }
    Clock& clock() override { return clock_; }
    std::shared_ptr<audio::Backend> sound() override { return layer; }
    std::string trigger_key_name(std::uint64_t code) override { return code == 162 ? "ctrl" : std::to_string(code); }
    int sync_file(int fd) override { return sync ? sync(fd) : DictationHost::sync_file(fd); }

    std::vector<Event> events() {
        std::lock_guard g(m_);
        return events_;
    }
    std::vector<Event> take() {
        std::lock_guard g(m_);
        return std::exchange(events_, {});
    }
    // Waits (real time) until an event of that name has come; gives its payload.
    std::optional<std::string> wait_for(std::string_view name, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m_);
        std::optional<std::string> found;
        cv_.wait_for(lk, limit, [&] {
            for (const auto& e : events_)
                if (e.name == name) return found = e.payload, true;
            return false;
        });
        return found;
    }

    // Waits (real time) until some event satisfies `pred`.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return pred(events_); });
    }

    std::filesystem::path data;
    // The disk's flush, when a test stands in for it.
    std::function<int(int)> sync;
    bool recording = false;
    // The audio layer the microphone opens on; none chosen until a test hands one in.
    std::shared_ptr<audio::Backend> layer = audio::no_backend();
    std::vector<Cue> cues;
    std::atomic<int> levels{0};

private:
    Clock& clock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

inline sim::Device mic_device(std::string id, std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    sim::Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.rate = rate;
    d.channels = channels;
    d.signal = sim::Signal::tone(440.0, -12.0);
    return d;
}

class DictateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mivo-dictate-XXXXXX";
        host.data = mkdtemp(tmpl);
    }
    void TearDown() override {
        stop_ticking();
        dictate.reset();
        std::error_code ec;
        std::filesystem::remove_all(host.data, ec);
    }
    void install(sim::Machine m, Dictate::StreamRunner runner = {}) {
        backend = sim::SimBackend::create(std::move(m), clock);
        host.layer = backend;
        dictate = std::make_shared<Dictate>(host, std::move(runner));
        generation = dictate->arm(true);
    }
    static sim::Machine one_mic() {
        sim::Machine m;
        m.inputs.push_back(mic_device("mic-1", "Desk Mic"));
        m.default_input = "mic-1";
        return m;
    }
    // Keeps the clock moving in 10 ms steps, each once the streams have taken their packets.
    void start_ticking() {
        ticking = true;
        ticker = std::thread([this] {
            while (ticking.load()) {
                clock.advance(10ms);
                if (backend) backend->settle(50ms);
                std::this_thread::sleep_for(200us);
            }
        });
    }
    void stop_ticking() {
        ticking = false;
        if (ticker.joinable()) ticker.join();
    }
    // Moves the clock by d in steps (the ticker must be stopped).
    void advance(Nanos d) {
        for (Nanos t{0}; t < d; t += 10ms) {
            clock.advance(10ms);
            if (backend) backend->settle(50ms);
        }
        std::this_thread::sleep_for(20ms);
    }
    Nanos now() { return clock.awake(); }

    VirtualClock clock;
    RecordingHost host{clock};
    std::shared_ptr<sim::SimBackend> backend;
    std::shared_ptr<Dictate> dictate;
    std::uint64_t generation = 0;
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

inline std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

}  // namespace mivo::dictation::testing
