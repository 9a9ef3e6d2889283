/*
 * Measures microphone levels through meters that stay open between asks. Each ask brings the
 * shared book in line with the wanted ids, opens what is lacking and takes the peaks; a detached
 * keeper thread empties the book when the asks stop. Both work under the book's lock, which also
 * guards the flag that tells whether a keeper runs.
 */
#include "capture/plugin/meters.hpp"

#include <cmath>
#include <thread>

#include "capture/audio/capture_failure.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::plugin {
namespace {

using namespace std::chrono_literals;

class RealMeter final : public OpenMeter {
public:
    explicit RealMeter(audio::MeterHandle h) : handle_(std::move(h)) {}
    float take_peak() override { return handle_.take_peak(); }
    bool ended() const override { return handle_.ended_by_itself(); }

private:
    audio::MeterHandle handle_;
};

// Any holder's failure leaves the book usable: the meters are used all the same.
Guarded<MeterBook>::Guard lock_book(Guarded<MeterBook>& book) { return book.lock(); }

bool keeper_round_on(Guarded<MeterBook>& book, Clock& clock) {
    auto g = lock_book(book);
    MeterBook& b = *g;
    // With a round every 500 ms, the meters close roughly 2 to 2.5 s after the last ask.
    // Forgetting the refusals too gives a refused device a new try at the next ask.
    if (b.last_asked && clock.awake() - *b.last_asked >= 2s) {
        b.open.clear();
        b.refusals.clear();
        b.shut.clear();
    }
    if (b.open.empty()) {
        // The flag falls under the same lock that found the book empty, so a later ask that opens
        // a meter sees that it must start a new keeper.
        b.keeper_running = false;
        return false;
    }
    return true;
}

// A refusal as it is kept and answered: the device's id, wherever the failure text repeats it,
// becomes "<device>".
std::string refusal_text(std::string text, const std::string& id) {
    // An empty id would be found at every position and the replacing would never end.
    if (id.empty()) return text;
    static constexpr std::string_view kMark = "<device>";
    // The search goes on behind the mark, so an id such as "dev" is not found again inside
    // "<device>".
    for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + kMark.size()))
        text.replace(at, id.size(), kMark);
    return text;
}

}  // namespace

MeterOpener default_meter_opener(std::shared_ptr<mivo::audio::Backend> be) {
    MeterOpener o;
    o.refusal = [be](const std::string& id) { return audio::meter_refusal(*be, id); };
    o.open = [be](const std::string& id) -> Result<std::unique_ptr<OpenMeter>> {
        auto h = audio::open_level_meters(be, id);
        if (!h) return fail(audio::capture_error_text(h.error()));
        return std::unique_ptr<OpenMeter>(std::make_unique<RealMeter>(std::move(*h)));
    };
    return o;
}

Meters::Meters(MeterOpener opener, Clock* clock)
    : opener_(std::move(opener)),
      clock_(clock ? clock : &system_clock()),
      book_(std::make_shared<Guarded<MeterBook>>()),
      ending_(std::make_shared<std::atomic<bool>>(false)) {}

// The keeper is not waited for: it sees the flag after its current sleep, and its share keeps the
// book alive until then.
Meters::~Meters() { ending_->store(true); }

records::MicLevels Meters::measure(const std::vector<std::string>& uids) {
    auto g = lock_book(*book_);
    MeterBook& b = *g;
    b.last_asked = clock_->awake();
    // The set drops duplicates, so an id listed twice gets one meter and its peak is taken once.
    const std::set<std::string> wanted(uids.begin(), uids.end());
    std::erase_if(b.open, [&](const auto& e) { return !wanted.contains(e.first); });
    std::erase_if(b.refusals, [&](const auto& e) { return !wanted.contains(e.first); });
    // A meter whose thread ended by itself is closed here and opened afresh below.
    std::erase_if(b.open, [](const auto& e) { return e.second->ended(); });
    std::erase_if(b.shut, [&](const auto& id) { return !wanted.contains(id); });
    for (const auto& id : wanted) {
        // A device that was refused or would not open is not tried again on each ask, only after
        // an ask that left it out or after the book was cleared.
        if (b.open.contains(id) || b.refusals.contains(id) || b.shut.contains(id)) continue;
        if (opener_.refusal(id)) {
            b.shut.insert(id);
            continue;
        }
        auto m = opener_.open(id);
        if (!m) {
            log_warning("capture", "a level meter would not open: " + m.error());
            b.refusals.emplace(id, refusal_text(m.error(), id));
            continue;
        }
        b.open.emplace(id, std::move(*m));
    }
    if (!b.open.empty() && !b.keeper_running) {
        b.keeper_running = true;
        start_keeper();
    }
    records::MicLevels out;
    for (auto& [id, meter] : b.open) {
        const float peak = meter->take_peak();
        // Peaks above full scale are cut to 1, and a peak that is not a number is shown as 1,
        // since std::min would let it through.
        out.levels[id] = std::isnan(peak) ? 1.0f : std::min(peak, 1.0f);
    }
    out.refused = b.refusals;
    out.shut = static_cast<std::uint32_t>(b.shut.size());
    return out;
}

bool Meters::keeper_round() { return keeper_round_on(*book_, *clock_); }

bool Meters::keeper_running() { return lock_book(*book_)->keeper_running; }

void Meters::start_keeper() {
    // The keeper holds the book, the clock and the ending flag, never the Meters itself.
    std::thread t = spawn_named("mivo-meter-keeper", [book = book_, ending = ending_, clock = clock_] {
        while (!ending->load()) {
            clock->sleep_for(500ms);
            if (ending->load() || !keeper_round_on(*book, *clock)) return;
        }
    });
    t.detach();
}

}  // namespace mivo::capture::plugin
