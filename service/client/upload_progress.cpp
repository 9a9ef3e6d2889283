/*
 * Keeps two atomic counters and reports their capped sum; reach() and advance() send an event,
 * while piece_done() only moves the counts.
 */
#include "service/client/upload_context.hpp"

#include <algorithm>

#include "core/records/upload_reach.hpp"

namespace mivo::service {

std::uint64_t UploadProgress::sent() const {
    std::uint64_t sum = 0;
    // An overflowing sum saturates, then the cap applies: 800 earlier plus 300 current of a total
    // of 1000 gives 1000.
    if (__builtin_add_overflow(earlier_.load(), current_.load(), &sum)) sum = UINT64_MAX;
    return std::min(sum, total_);
}

void UploadProgress::reach(std::uint64_t count) {
    current_.store(count);
    emit();
}

void UploadProgress::advance(std::uint64_t bytes) {
    current_.fetch_add(bytes);
    emit();
}

void UploadProgress::piece_done(std::uint64_t bytes) {
    earlier_.fetch_add(bytes);
    current_.store(0);
}

void UploadProgress::emit() const {
    if (total_ == 0 || sink_ == nullptr) return;
    sink_->emit(kUploadReachEvent, records::serialize_upload_progress({recording_id_, sent(), total_}));
}

}  // namespace mivo::service
