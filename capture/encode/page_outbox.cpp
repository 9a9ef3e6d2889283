/*
 * Pages are appended to one byte buffer with their end offsets queued beside it; a flush compares
 * the bytes written with those offsets to tell which pages reached the file whole.
 */
#include "capture/encode/page_outbox.hpp"

namespace mivo::capture {
namespace {

constexpr std::uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;

}  // namespace

PageOutbox::PageOutbox(std::unique_ptr<ByteSink> sink, std::size_t batch)
    : sink_(std::move(sink)), batch_(batch == 0 ? 1 : batch) {
    waiting_.reserve(batch_);
}

Status PageOutbox::put(std::span<const std::uint8_t> page, std::uint64_t granule) {
    waiting_.insert(waiting_.end(), page.begin(), page.end());
    pages_.push_back({waiting_.size(), granule});
    if (granule != kNoPosition) granule_taken_ = granule;
    if (waiting_.size() < batch_) return {};
    return flush();
}

Status PageOutbox::flush() {
    if (waiting_.empty()) return {};
    std::size_t written = 0;
    Status status = write_all(*sink_, waiting_, &written);
    // The pages that reached the file whole stay there; a page cut short is taken back out of it.
    std::size_t whole = 0;
    // With ends 4000 and 9000 and 6000 bytes written, only the first page is whole: 2000 bytes are
    // cut off again.
    while (!pages_.empty() && pages_.front().end <= written) {
        whole = pages_.front().end;
        if (pages_.front().granule != kNoPosition) granule_on_disk_ = pages_.front().granule;
        pages_.pop_front();
    }
    // Added before the cut, which takes this total as its target.
    on_disk_ += whole;
    if (written > whole) {
        if (auto cut = sink_->cut_to(on_disk_); !cut && status) status = cut;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(whole));
    // Ends count from the buffer's front, so 9000 becomes 5000 once 4000 bytes are erased.
    for (Waiting& w : pages_) w.end -= whole;
    refused_ = !status;
    return status;
}

}  // namespace mivo::capture
