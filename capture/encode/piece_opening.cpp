/*
 * Makes the file on a detached thread and hands it over through a state that the worker and the
 * owner share by shared_ptr. The worker looks for a free number, starts the file's disk writer and
 * publishes the result under the state's mutex. take moves that result out, while the destructor
 * marks the state abandoned instead of waiting for the worker. Whichever side then holds the file
 * removes it.
 */
#include "capture/encode/piece_opening.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "core/runtime/named_thread.hpp"

namespace mivo::capture {
namespace {

// Something is in the way at the path (its metadata can be read).
bool something_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path numbered(const std::filesystem::path& folder, std::uint32_t n) {
    return folder / (std::to_string(n) + ".ogg");
}

// The file of a piece that was never taken: it holds headers at most.
void remove_unused(const std::filesystem::path& folder, NextPiece& next) {
    if (!next.writer) return;
    // The writer is destroyed before the name is removed, so nothing it does while closing comes
    // after the removal.
    next.writer.reset();
    std::error_code ec;
    std::filesystem::remove(numbered(folder, next.number), ec);
}

}  // namespace

NextPiece make_next_piece(const PieceCreate& create, const std::filesystem::path& folder, std::uint32_t from,
                          int tries) {
    NextPiece next;
    std::uint32_t n = from;
    for (int attempt = 0; attempt < tries; ++attempt, ++n) {
        auto made = create(folder, n);
        if (made) {
            next.writer.emplace(std::move(*made));
            next.number = n;
            return next;
        }
        // create reports only a text, so a look at the path tells a taken name from a real
        // failure, which ends the search at once. With 4.ogg and 5.ogg on disk, a search from 4
        // makes 6.ogg and leaves two notes.
        if (!something_at(numbered(folder, n))) {
            next.number = n;
            next.failure = made.error();
            return next;
        }
        next.notes.push_back("piece " + std::to_string(n) + " was already on the disk \u2014 skipped (" + made.error() + ")");
    }
    // Every number tried was taken: from 7 with 3 tries this is 10, the first one not tried, and
    // failure stays empty.
    next.number = n;
    return next;
}

void PieceOpening::finish(const std::shared_ptr<State>& s, NextPiece next, Clock* disk_clock) {
    bool abandoned = false;
    {
        std::lock_guard g(s->m);
        abandoned = s->abandoned;
    }
    // Looked at before the disk writer starts, so that none is started for a file about to be
    // removed.
    if (abandoned) {
        remove_unused(s->folder, next);
        return;
    }
    if (next.writer && disk_clock) (void)next.writer->start_disk_writer(*disk_clock);
    {
        // The owner may have given up since the first look. Checking and publishing under one lock
        // means that either the destructor finds the result or this thread sees the flag, so the
        // file has exactly one remover.
        std::lock_guard g(s->m);
        abandoned = s->abandoned;
        if (!abandoned) s->found = std::move(next);
    }
    if (abandoned) remove_unused(s->folder, next);
    s->cv.notify_all();
}

PieceOpening::PieceOpening(PieceCreate create, std::filesystem::path folder, std::uint32_t from, int tries,
                           Clock* disk_clock)
    : state_(std::make_shared<State>()) {
    // Set before the worker starts and not changed afterwards, which is why it is read without the
    // lock. It must be copied before folder is moved into the lambda below.
    state_->folder = folder;
    // Captures the state and not this, so the object may be destroyed while the worker runs.
    // disk_clock is a plain pointer and must outlive the worker.
    auto work = [s = state_, create = std::move(create), folder = std::move(folder), from, tries, disk_clock] {
        finish(s, make_next_piece(create, folder, from, tries), disk_clock);
    };
    auto thread = try_spawn_named("mivo-piece-open", work);
    if (thread)
        thread->detach();  // it holds the state; a file it makes once given up is removed
    else
        work();
}

PieceOpening::~PieceOpening() {
    if (taken_) return;
    std::optional<NextPiece> left;
    {
        std::lock_guard g(state_->m);
        state_->abandoned = true;
        left = std::exchange(state_->found, std::nullopt);
    }
    if (left) remove_unused(state_->folder, *left);
}

std::optional<NextPiece> PieceOpening::take(Clock& clock, Nanos limit) {
    // taken_ is not under the mutex, so calls to take and the destruction must not overlap.
    if (taken_) return std::nullopt;
    std::unique_lock lk(state_->m);
    // A limit of zero or less only looks, without waiting.
    if (limit > Nanos::zero()) clock.wait_for(lk, state_->cv, limit, [&] { return state_->found.has_value(); });
    if (!state_->found) return std::nullopt;
    taken_ = true;
    return std::exchange(state_->found, std::nullopt);
}

}  // namespace mivo::capture
