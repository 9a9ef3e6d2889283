// Whole Ogg pages on their way into a file. Pages gather in memory and go out together once 8 KiB have
// gathered (a page as large as that goes out at once), or when asked. The file only ever holds whole
// pages: a write that the disk refuses halfway is cut back to the end of the last whole page on it,
// and every page not written waits, in order, for the next try. Nothing the outbox took is dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/encode/byte_sink.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

class PageOutbox {
public:
    static constexpr std::size_t kDefaultBatch = 8192;

    explicit PageOutbox(std::unique_ptr<ByteSink> sink, std::size_t batch = kDefaultBatch);

    // Takes one whole page whose granule position is `granule`; writes out what waits once `batch`
    // bytes have gathered. A failure is the write's: the page waits with the others.
    Status put(std::span<const std::uint8_t> page, std::uint64_t granule);
    // Writes out every page that waits.
    Status flush();

    std::size_t waiting_bytes() const { return waiting_.size(); }
    std::size_t waiting_pages() const { return pages_.size(); }
    // Pages wait because the disk refused the last write (not merely to gather a batch).
    bool refused() const { return refused_ && !pages_.empty(); }
    // Bytes of the whole pages in the file.
    std::uint64_t bytes_on_disk() const { return on_disk_; }
    // The granule position of the last page in the file whose position is not −1 (0 before any).
    std::uint64_t granule_on_disk() const { return granule_on_disk_; }
    // The granule position of the last page taken (written or waiting) whose position is not −1.
    std::uint64_t granule_taken() const { return granule_taken_; }

private:
    struct Waiting {
        std::size_t end;  // where the page ends in `waiting_`
        std::uint64_t granule;
    };

    std::unique_ptr<ByteSink> sink_;
    std::size_t batch_;
    std::vector<std::uint8_t> waiting_;  // the pages not yet in the file, back to back
    std::deque<Waiting> pages_;
    std::uint64_t on_disk_ = 0;
    std::uint64_t granule_on_disk_ = 0;
    std::uint64_t granule_taken_ = 0;
    bool refused_ = false;
};

}  // namespace mivo::capture
