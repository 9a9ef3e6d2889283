#include "codec/ogg_opus/page_outbox.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/named_thread.hpp"

namespace mivo::codec {
namespace {

constexpr std::uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;

double secs_of(Nanos d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

struct PageOutbox::Shared {
    struct Waiting {
        std::size_t end;  // where the page ends in `waiting`
        std::uint64_t granule;
    };

    std::unique_ptr<ByteSink> sink;
    std::size_t batch;

    mutable std::mutex mu;
    std::condition_variable wake;  // the writer thread: something to write, or the end
    std::condition_variable done;  // a flush: an attempt finished
    std::vector<std::uint8_t> waiting;  // the pages not yet in the file, back to back
    std::deque<Waiting> pages;
    std::uint64_t on_disk = 0;
    std::uint64_t granule_on_disk = 0;
    std::uint64_t granule_taken = 0;
    bool refused = false;
    bool sealed = false;   // the file stays as it is: nothing more is written
    bool writing = false;  // an attempt has let go of the lock while the disk writes
    std::optional<std::string> unreported;  // a writer thread's failure no caller has been given yet

    // The writer thread, when there is one.
    Clock* clock = nullptr;
    bool threaded = false;
    std::uint64_t asked = 0;     // attempts asked for
    std::uint64_t finished = 0;  // attempts made (the one numbered `asked` covers everything asked)
    std::optional<Nanos> writing_since;
    DiskSlowness slow;
    bool ending = false;
    bool ended = false;

    // One attempt at writing out everything that waits; `lk` is held on entry and exit and let go while
    // the disk writes.
    Status attempt(std::unique_lock<std::mutex>& lk) {
        if (waiting.empty() || sealed) {
            refused = false;
            return {};
        }
        // The bytes (and where their pages end) are copied out, so that pages handed in meanwhile can
        // grow the buffer.
        const std::vector<std::uint8_t> bytes = waiting;
        std::vector<std::size_t> ends;
        ends.reserve(pages.size());
        for (const Waiting& w : pages) ends.push_back(w.end);
        const std::uint64_t file_end = on_disk;
        if (clock) writing_since = clock->awake();
        writing = true;
        lk.unlock();
        std::size_t written = 0;
        Status status = write_all(*sink, bytes, &written);
        // The pages that reached the file whole stay there; a page cut short is taken back out of it.
        std::size_t whole = 0;
        for (std::size_t end : ends) {
            if (end > written) break;
            whole = end;
        }
        if (written > whole) {
            if (auto cut = sink->cut_to(file_end + whole); !cut && status) status = cut;
        }
        lk.lock();
        writing = false;
        if (sealed) {
            // Sealed while the disk wrote: the file was read as it stood before this write.
            if (written > 0) (void)sink->cut_to(file_end);
            drop_waiting();
            writing_since.reset();
            return {};
        }
        if (clock && writing_since) {
            const double took = secs_of(clock->awake() - *writing_since);
            if (took >= secs_of(kSlowWrite)) {
                ++slow.slow_writes;
                slow.slow_secs += took;
                if (took > slow.longest_secs) slow.longest_secs = took;
            }
            writing_since.reset();
        }
        while (!pages.empty() && pages.front().end <= whole) {
            if (pages.front().granule != kNoPosition) granule_on_disk = pages.front().granule;
            pages.pop_front();
        }
        on_disk += whole;
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(whole));
        for (Waiting& w : pages) w.end -= whole;
        refused = !status;
        return status;
    }

    void drop_waiting() {
        waiting.clear();
        pages.clear();
        refused = false;
    }

    // Asks the writer thread for an attempt; `lk` held.
    std::uint64_t ask() {
        ++asked;
        wake.notify_one();
        return asked;
    }

    Status take_unreported() {
        if (!unreported) return {};
        Status s = fail(*unreported);
        unreported.reset();
        return s;
    }

    void run() {
        std::unique_lock lk(mu);
        for (;;) {
            wake.wait(lk, [&] { return ending || asked > finished; });
            if (asked == finished) break;  // ending, and nothing more was asked
            const std::uint64_t covering = asked;
            Status status = attempt(lk);
            if (!status) unreported = status.error();
            finished = covering;
            done.notify_all();
        }
        ended = true;
        done.notify_all();
    }
};

PageOutbox::PageOutbox(std::unique_ptr<ByteSink> sink, std::size_t batch) : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    shared_->batch = batch == 0 ? 1 : batch;
    shared_->waiting.reserve(shared_->batch);
}

PageOutbox::PageOutbox(PageOutbox&&) noexcept = default;

PageOutbox::~PageOutbox() {
    if (!shared_) return;
    std::unique_lock lk(shared_->mu);
    if (!shared_->threaded) return;
    shared_->ending = true;
    shared_->wake.notify_one();
    // The thread holds the state with it: when a write never finishes, it is left to end by itself.
    Clock& clock = *shared_->clock;
    (void)clock.wait_for(lk, shared_->done, kFlushLimit, [&] { return shared_->ended; });
}

Status PageOutbox::start_writer(Clock& clock) {
    std::unique_lock lk(shared_->mu);
    if (shared_->threaded) return {};
    shared_->clock = &clock;
    auto thread = try_spawn_named("mivo-disk", [shared = shared_] { shared->run(); });
    if (!thread) {
        shared_->clock = nullptr;
        return fail(thread.error());
    }
    thread->detach();  // it ends by itself once asked to and done; the state lives as long as it does
    shared_->threaded = true;
    return {};
}

bool PageOutbox::has_writer() const {
    std::lock_guard lk(shared_->mu);
    return shared_->threaded;
}

Status PageOutbox::put(std::span<const std::uint8_t> page, std::uint64_t granule) {
    Shared& s = *shared_;
    std::unique_lock lk(s.mu);
    if (s.sealed) return {};
    s.waiting.insert(s.waiting.end(), page.begin(), page.end());
    s.pages.push_back({s.waiting.size(), granule});
    if (granule != kNoPosition) s.granule_taken = granule;
    if (s.threaded) {
        if (s.waiting.size() >= s.batch) s.ask();
        return s.take_unreported();
    }
    if (s.waiting.size() < s.batch) return {};
    return s.attempt(lk);
}

Status PageOutbox::flush_within(Nanos limit) {
    Shared& s = *shared_;
    std::unique_lock lk(s.mu);
    if (!s.threaded) return s.attempt(lk);
    if (s.waiting.empty() && s.asked == s.finished) {
        s.refused = false;
        return s.take_unreported();
    }
    const std::uint64_t mine = s.ask();
    if (!s.clock->wait_for(lk, s.done, limit, [&] { return s.finished >= mine || s.ended; })) {
        if (limit < kFlushLimit) return s.take_unreported();
        return fail("the disk took no write for " + std::to_string(kFlushLimit.count()) + " s");
    }
    return s.take_unreported();
}

Status PageOutbox::nudge() {
    Shared& s = *shared_;
    std::unique_lock lk(s.mu);
    if (!s.threaded) return s.attempt(lk);
    if (!s.waiting.empty()) s.ask();
    return s.take_unreported();
}

void PageOutbox::seal() {
    Shared& s = *shared_;
    std::unique_lock lk(s.mu);
    s.sealed = true;
    if (!s.writing) s.drop_waiting();  // else the attempt under way drops it when it returns
}

std::size_t PageOutbox::waiting_bytes() const {
    std::lock_guard lk(shared_->mu);
    return shared_->waiting.size();
}

std::size_t PageOutbox::waiting_pages() const {
    std::lock_guard lk(shared_->mu);
    return shared_->pages.size();
}

bool PageOutbox::refused() const {
    std::lock_guard lk(shared_->mu);
    return shared_->refused && !shared_->pages.empty();
}

std::uint64_t PageOutbox::bytes_on_disk() const {
    std::lock_guard lk(shared_->mu);
    return shared_->on_disk;
}

std::uint64_t PageOutbox::granule_on_disk() const {
    std::lock_guard lk(shared_->mu);
    return shared_->granule_on_disk;
}

std::uint64_t PageOutbox::granule_taken() const {
    std::lock_guard lk(shared_->mu);
    return shared_->granule_taken;
}

DiskSlowness PageOutbox::slowness() const {
    std::lock_guard lk(shared_->mu);
    DiskSlowness d = shared_->slow;
    if (shared_->clock && shared_->writing_since) {
        const double so_far = secs_of(shared_->clock->awake() - *shared_->writing_since);
        if (so_far >= secs_of(kSlowWrite)) d.now_secs = so_far;
    }
    return d;
}

}  // namespace mivo::codec
