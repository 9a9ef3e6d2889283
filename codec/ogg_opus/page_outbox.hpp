// Whole Ogg pages on their way into a file. Pages gather in memory and go out together once 8 KiB have
// gathered (a page as large as that goes out at once), or when asked. The file only ever holds whole
// pages: a write that the disk refuses halfway is cut back to the end of the last whole page on it,
// and every page not written waits, in order, for the next try. Nothing the outbox took is dropped.
//
// The writes can run on a writer thread of the outbox's own ("mivo-disk", start_writer): the file is
// then the writer's alone, and whoever hands in pages (a capture thread, under the mixer lock) only
// queues them, so a disk that takes seconds for a write holds up nobody. What waits meanwhile is the
// caller's to bound (the stream's writer bounds it as it bounds a full disk). Without a writer thread
// the writes run on the caller's thread, as they are asked for.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "codec/ogg_opus/byte_sink.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::codec {

// A write that takes this long finds the disk slow.
inline constexpr std::chrono::milliseconds kSlowWrite{1000};
// How long a flush (the end of a recording) waits for a writer thread that is still writing.
inline constexpr std::chrono::seconds kFlushLimit{20};

// How slow the disk has been for this file: the writes that took kSlowWrite or more, the time they took
// in all and the longest one; and, while a write has been under way that long already, since when.
struct DiskSlowness {
    std::uint64_t slow_writes = 0;
    double slow_secs = 0.0;
    double longest_secs = 0.0;
    std::optional<double> now_secs;  // the write under way has taken this long so far
    bool any() const { return slow_writes > 0 || now_secs.has_value(); }
};

class PageOutbox {
public:
    static constexpr std::size_t kDefaultBatch = 8192;

    explicit PageOutbox(std::unique_ptr<ByteSink> sink, std::size_t batch = kDefaultBatch);
    PageOutbox(PageOutbox&&) noexcept;
    PageOutbox& operator=(PageOutbox&&) = delete;
    PageOutbox(const PageOutbox&) = delete;
    PageOutbox& operator=(const PageOutbox&) = delete;
    // Ends the writer thread once it has no write under way (waiting at most kFlushLimit for one; a
    // write the disk never finishes is left to the thread, which closes the file when it ends).
    ~PageOutbox();

    // Hands the file to a writer thread of its own; the clock times its writes. Fails when no thread
    // can be started (the writes then stay on the caller's thread).
    Status start_writer(Clock& clock);
    bool has_writer() const;

    // Takes one whole page whose granule position is `granule`; once `batch` bytes have gathered, writes
    // out what waits (with a writer thread: asks the thread to). A failure is a write's: the page waits
    // with the others. With a writer thread, the failure is that of a write the thread made since the
    // last call that gave one.
    Status put(std::span<const std::uint8_t> page, std::uint64_t granule);
    // Writes out every page that waits and gives how that went; with a writer thread, waits for it (at
    // most kFlushLimit).
    Status flush() { return flush_within(kFlushLimit); }
    // flush() that waits at most `limit` for a writer thread; a write still under way then gives no
    // failure (the pages wait: refused() stays false, waiting_pages() tells).
    Status flush_within(Nanos limit);
    // Tries again to write out what waits without waiting for it: with a writer thread, asks the thread
    // and gives a failure it had since the last call that gave one; without, a flush.
    Status nudge();
    // The file stays as it is now, once its figures have been read: what still waits is dropped and
    // nothing more is written, not by a later flush, nor by the writer thread. A write under way
    // when this is called is taken back out of the file once it returns.
    void seal();

    std::size_t waiting_bytes() const;
    std::size_t waiting_pages() const;
    // Pages wait because the disk refused the last write (not merely to gather a batch).
    bool refused() const;
    // Bytes of the whole pages in the file.
    std::uint64_t bytes_on_disk() const;
    // The granule position of the last page in the file whose position is not −1 (0 before any).
    std::uint64_t granule_on_disk() const;
    // The granule position of the last page taken (written or waiting) whose position is not −1.
    std::uint64_t granule_taken() const;
    DiskSlowness slowness() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace mivo::codec
