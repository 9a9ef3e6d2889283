// The journal's index kept per data folder between calls, and brought up to date by the lines
// appended since: a journal replaced, or rewritten other than in place, starts it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/runtime/data_dir.hpp"
#include "core/runtime/resident_pages.hpp"
#include "core/runtime/unique_fd.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/delivery/journal_tokens.hpp"
#include "dictation/delivery/journal_window.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {

using namespace std::string_view_literals;
using namespace journal_parts;

namespace {

constexpr std::size_t kTailCheck = 256;

struct KeptIndex {
    std::filesystem::path data;
    std::uint64_t generation = 0;
    std::uint64_t rewrites = 0;  // journal_rewrites() when the index was begun
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t consumed = 0;  // bytes folded, always up to a line end
    std::string tail;            // the last bytes folded, to notice a file rewritten in place
    JournalIndex index;
};

struct InPlace {
    std::filesystem::path data;
    std::uint64_t offset;
    std::string bytes;
};

struct IndexCache {
    std::mutex m;
    std::uint64_t generation = 1;
    std::unique_ptr<KeptIndex> kept;
    // Changes made in place while a reading held the index; the next reading takes them in.
    std::mutex changes_m;
    std::vector<InPlace> changes;
};

// Only the bytes kept to recognise the file need the change; the lines' places are the same, and
// the values that moved within their line are found again there when an answer is written.
void patch_tail(KeptIndex& kept, const InPlace& change) {
    if (kept.data != change.data) return;
    const std::uint64_t tail_start = kept.consumed - kept.tail.size();
    for (std::size_t i = 0; i < change.bytes.size(); ++i) {
        const std::uint64_t at = change.offset + i;
        if (at >= tail_start && at < kept.consumed) kept.tail[at - tail_start] = change.bytes[i];
    }
}

IndexCache& index_cache() {
    static IndexCache c;
    return c;
}

// Reads up to `size` bytes at `offset` into `out` from `into` on; false with errno set on failure.
bool read_at(int fd, std::uint64_t offset, std::string& out, std::size_t into, std::size_t size) {
    out.resize(into + size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(into + got);
    return true;
}

std::string read_error(int code) { return "history read: " + os_error_text(code); }
constexpr std::string_view kNotUtf8 = "history read: the journal is not valid UTF-8 text";
// New bytes are read and folded this much at a time.
constexpr std::size_t kFoldChunk = 1u << 20;

std::unique_ptr<KeptIndex> fresh(const std::filesystem::path& data, std::uint64_t generation) {
    auto k = std::make_unique<KeptIndex>();
    k->data = data;
    k->generation = generation;
    k->rewrites = journal_rewrites();
    return k;
}

}  // namespace

std::optional<std::uint64_t> kept_journal_bytes(const std::filesystem::path& data) {
    auto& c = index_cache();
    std::lock_guard g(c.m);
    if (!c.kept || c.kept->data != data) return std::nullopt;
    return c.kept->consumed;
}

void journal_replaced() {
    auto& c = index_cache();
    std::lock_guard g(c.m);
    ++c.generation;
}

void journal_changed_in_place(const std::filesystem::path& data, std::uint64_t offset, std::string_view bytes) {
    auto& c = index_cache();
    // Never waits for a reading under way (a delivery calls this): the change is left for the next.
    std::lock_guard g(c.changes_m);
    c.changes.push_back({data, offset, std::string(bytes)});
}

Status with_current_index(const std::filesystem::path& data, bool lock_journal,
                          const std::function<void(JournalIndex&, LineSource&)>& use) {
    auto& cache = index_cache();
    // The journal's lock first, as a rewrite takes it before telling the cache (journal_replaced):
    // the other order could deadlock a rewrite against a reading.
    std::unique_lock<std::mutex> journal_lock;
    if (lock_journal) journal_lock = std::unique_lock(dictation_journal_lock());
    std::lock_guard g(cache.m);

    auto& kept = cache.kept;
    if (!kept || kept->data != data) kept = fresh(data, cache.generation);
    {
        std::lock_guard c(cache.changes_m);
        for (const auto& change : cache.changes) patch_tail(*kept, change);
        cache.changes.clear();
    }
    int raw;
    do {
        raw = ::open(dictation_journal_path(data).c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno != ENOENT) return fail(read_error(errno));
        kept = fresh(data, cache.generation);
        TextLines none("");
        use(kept->index, none);
        return {};
    }
    UniqueFd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(read_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    bool same = kept->generation == cache.generation && kept->rewrites == journal_rewrites() &&
                kept->dev == st.st_dev && kept->ino == st.st_ino && size >= kept->consumed;
    if (same && !kept->tail.empty()) {
        std::string now_there;
        if (!read_at(file.get(), kept->consumed - kept->tail.size(), now_there, 0, kept->tail.size()))
            return fail(read_error(errno));
        same = now_there == kept->tail;
    }
    if (!same) {
        kept = fresh(data, cache.generation);
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
        kept->index.expect_bytes(size);
    }
    // The new bytes, a piece at a time into one buffer; the index takes whole lines only, and a
    // line cut by the piece's end is carried to the front for the next piece.
    std::string piece;
    if (size - kept->consumed > kFoldChunk) {
        // Twice the room a piece needs, so that most of it lies in whole large pages.
        piece.reserve(4 * kFoldChunk);
        prefer_large_pages(piece.data(), piece.capacity());
    }
    JournalLineFacts facts;
    std::uint64_t piece_start = kept->consumed;
    for (std::uint64_t at = kept->consumed; at < size;) {
        const std::size_t carried = piece.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFoldChunk, size - at));
        if (!read_at(file.get(), at, piece, carried, want)) return fail(read_error(errno));
        if (piece.size() == carried) break;
        at += piece.size() - carried;
        const std::size_t last_nl = piece.rfind('\n');
        if (last_nl == std::string::npos) continue;
        const std::size_t whole = last_nl + 1;
        const std::string_view lines = std::string_view(piece).substr(0, whole);
        if (!valid_text(lines)) return fail(std::string(kNotUtf8));
        for (std::size_t pos = 0; pos < whole;) {
            const std::size_t nl = lines.find('\n', pos);
            std::string_view line = lines.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            read_journal_line(line, facts);
            kept->index.add_line(facts, piece_start + pos);
            pos = nl + 1;
        }
        kept->consumed = piece_start + whole;
        if (whole >= kTailCheck) {
            kept->tail.assign(lines.substr(whole - kTailCheck));
        } else {
            kept->tail.append(lines);
            if (kept->tail.size() > kTailCheck) kept->tail.erase(0, kept->tail.size() - kTailCheck);
        }
        piece.erase(0, whole);
        piece_start += whole;
    }
    kept->index.folded_to(kept->consumed);
    if (journal_lock.owns_lock()) journal_lock.unlock();
    if (!valid_text(piece)) return fail(std::string(kNotUtf8));
    std::string_view partial = piece;
    if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
    if (!partial.empty()) read_journal_line(partial, facts);
    // A last line without its line end (written by hand, or being written): it counts for this call
    // only, so that once it is ended it is folded as a whole line.
    std::optional<JournalIndex> with_partial;
    if (!partial.empty() && facts.read != JournalLineFacts::Read::none) {
        with_partial.emplace(kept->index);
        with_partial->add_line(facts, kept->consumed);
    }
    // The pieces' room goes back before the answer takes its own.
    std::string().swap(piece);
    FileLines lines(file.get(), size);
    use(with_partial ? *with_partial : kept->index, lines);
    return {};
}

}  // namespace mivo::dictation
