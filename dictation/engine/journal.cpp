/*
 * Appends dictation records as JSON lines to a journal in the data folder, and decides which lines
 * may no longer be written. Each writer goes through write_line under the one journal lock;
 * append_line also syncs before it lets go of that lock, while write_dictation_record_heard hands
 * back an open file for the caller to sync later. Three in-memory id sets (forgotten, hidden,
 * given up) are checked before a line goes in, and a refused line counts as success. Giving up a
 * dictation also blanks its lines already on disk, and journal_rewrites counts those changes.
 */
#include "dictation/engine/journal.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/runtime/unique_fd.hpp"
#include "core/runtime/whole_write.hpp"
#include "core/json/text_reader.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {
namespace {

// An id set with its own mutex, used for three separate sets. Ids are only added, and they last as
// long as the process. std::less<> lets a string_view be looked up without building a string.
struct Forgotten {
    std::mutex m;
    std::set<std::string, std::less<>> ids;
};

Forgotten& forgotten() {
    static Forgotten f;
    return f;
}

// Ids whose audio is hidden: their kept line is refused, but their other lines still go in.
Forgotten& hidden() {
    static Forgotten f;
    return f;
}

Forgotten& given_up() {
    static Forgotten f;
    return f;
}

// Atomic because journal_rewrites reads it without the journal lock.
std::atomic<std::uint64_t>& rewrites() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

bool audio_hidden(std::string_view id) {
    auto& h = hidden();
    std::lock_guard g(h.m);
    return h.ids.find(id) != h.ids.end();
}

void remove_kept_audio(const std::filesystem::path& data, std::string_view id) {
    // The id becomes part of a path to delete, so one with a slash or a dot must not get past
    // here.
    if (!is_dictation_history_id(id)) return;
    std::error_code ignored;
    std::filesystem::remove(data / records::kept_audio_path(id), ignored);
}


std::string write_error(int code) {
    // kWroteNothing is write_whole's own code, not an errno, so it needs its own text.
    return code == kWroteNothing ? std::string("failed to write whole buffer") : os_error_text(code);
}


// The last byte of the open file, or none for an empty or unreadable file.
bool ends_in_line_feed_or_empty(int fd) {
    struct stat st {};
    // A file that can't be examined counts as ending well, here and at the read below, so the
    // caller adds no line feed.
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = 0;
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n != 1 || last == '\n';
}

// Cuts the file back to the length it had before a failed append, and asks for that on the disk.
void cut_back(int fd, off_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, length);
    } while (rc != 0 && errno == EINTR);
    // Best effort: the caller reports the error that led here, not one from the cut or this sync.
    if (rc == 0) ::fsync(fd);
}

// Writes the line under the journal lock and gives the open file, still to be made durable; no
// file (an empty handle) when the line is not written at all (a forgotten or hidden dictation).
struct WrittenLine {
    UniqueFd file{};
    off_t before = 0;
    bool created = false;
};
// The caller must hold dictation_journal_lock: the length, the last byte, the append and a
// possible cut back are only right together if no other append comes between them.
Result<WrittenLine> write_line(const std::filesystem::path& data, const records::JournalLine& line, bool survives,
                               bool names_audio) {
    // `survives` overrides forgetting only; a given-up id is refused whatever the flags. Refusal
    // also removes the audio, which catches a file that appeared after the id was forgotten,
    // hidden or given up.
    if ((!survives && dictation_id_forgotten(line.id)) || (names_audio && audio_hidden(line.id)) ||
        dictation_given_up(line.id)) {
        remove_kept_audio(data, line.id);
        return WrittenLine{};
    }
    std::error_code ec;
    make_private_folders(data, ec);
    if (ec) return fail("history folder: " + os_error_text(ec.value()));

    const auto path = dictation_journal_path(data);
    WrittenLine out;
    int raw;
    do {
        // O_EXCL makes the open succeed only if this call creates the file, which is how `created`
        // is learned; an existing file takes the second open.
        raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
        out.created = true;
    } else if (errno == EEXIST) {
        do {
            raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
        } while (raw < 0 && errno == EINTR);
    }
    if (raw < 0) return fail("history open: " + os_error_text(errno));
    out.file = UniqueFd(raw);

    struct stat before {};
    if (::fstat(out.file.get(), &before) != 0) return fail("history open: " + os_error_text(errno));
    // Taken before the repairing line feed is added, so a cut back removes that too. With 120
    // bytes in the journal and a write that fails after 30, the file returns to 120.
    out.before = before.st_size;
    std::string bytes;
    // An unfinished last line gets its line feed first, so the new record starts on a line of its
    // own instead of being joined to the fragment.
    if (!ends_in_line_feed_or_empty(out.file.get())) bytes.push_back('\n');
    bytes += line.text;
    // A failed append takes back whatever part of it reached the file, so that no partial line (a
    // character cut in two among it) stays behind for the next append to seal in.
    if (int code = write_whole(out.file.get(), bytes); code != 0) {
        cut_back(out.file.get(), out.before);
        return fail("history write: " + write_error(code));
    }
    return out;
}

Status append_line(const std::filesystem::path& data, const records::JournalLine& line, bool survives,
                   bool names_audio = false) {
    // Held through the sync as well: if the sync fails, cutting back to the old length can then
    // remove only this line.
    std::lock_guard journal(dictation_journal_lock());
    auto written = write_line(data, line, survives, names_audio);
    if (!written) return fail(written.error());
    if (written->file.get() < 0) return {};
    // A new file's folder entry needs its own sync, or the file may be missing after a power loss
    // even though its bytes were synced.
    if (written->created) sync_folder(data);
    if (int code = sync_file_to_disk(written->file.get()); code != 0) {
        cut_back(written->file.get(), written->before);
        return fail(history_sync_error_text(code));
    }
    return {};
}

}  // namespace

int sync_file_to_disk(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

UnsyncedJournalLine::UnsyncedJournalLine(UniqueFd file, std::filesystem::path folder, bool created)
    : file_(std::move(file)), folder_(std::move(folder)), created_(created) {}

Status UnsyncedJournalLine::make_durable(const std::function<int(int)>& sync) {
    if (file_.get() < 0) return {};
    // The descriptor is moved out and closes on return, whether or not the sync works. A failure
    // cuts nothing back: the journal lock is no longer held, and other lines may have followed
    // this one.
    UniqueFd file = std::move(file_);
    if (created_) sync_folder(folder_);
    if (int code = sync ? sync(file.get()) : sync_file_to_disk(file.get()); code != 0)
        return fail(history_sync_error_text(code));
    return {};
}

Result<UnsyncedJournalLine> write_dictation_record_heard(const std::filesystem::path& data,
                                                         const records::HeardRecord& record) {
    std::lock_guard journal(dictation_journal_lock());
    auto written = write_line(data, records::journal_line(record), false, false);
    if (!written) return fail(written.error());
    return UnsyncedJournalLine(std::move(written->file), data, written->created);
}

// Not recursive: a thread that holds it must not call the append functions,
// write_dictation_record_heard or give_up_dictation. The id sets' mutexes are taken inside it, not
// the other way round.
std::mutex& dictation_journal_lock() {
    static std::mutex m;
    return m;
}

void add_forgotten_dictation_id(std::string id) {
    auto& f = forgotten();
    std::lock_guard g(f.m);
    f.ids.insert(std::move(id));
}

bool dictation_id_forgotten(std::string_view id) {
    auto& f = forgotten();
    std::lock_guard g(f.m);
    return f.ids.find(id) != f.ids.end();
}

namespace {

// How far back from the journal's end a given-up dictation's lines are looked for: its lines were
// all written in the last seconds, so they lie among the last ones.
constexpr std::uint64_t kGiveUpReach = 4u << 20;
constexpr std::uint64_t kGiveUpPiece = 64u << 10;

bool names_dictation(std::string_view line, std::string_view id) {
    json::Value v;
    std::string error;
    if (!json::parse_value_text(line, v, error) || !v.is_object()) return false;
    auto it = v.find("id");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Overwrites every line of `id` among the last kGiveUpReach bytes with blanks; 0 or an errno.
int blank_dictation_lines(const std::filesystem::path& data, std::string_view id, bool& blanked) {
    int raw;
    do {
        // Opened without O_APPEND, because on Linux pwrite on such a descriptor appends and
        // ignores the offset.
        raw = ::open(dictation_journal_path(data).c_str(), O_RDWR | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno == ENOENT ? 0 : errno;
    UniqueFd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errno;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t reach = size > kGiveUpReach ? size - kGiveUpReach : 0;
    // Matches only when there is no space around the colon, so it relies on journal lines being
    // written that way.
    const std::string search = "\"id\":\"" + std::string(id) + "\"";
    std::string piece;
    std::uint64_t end = size;  // the lines before `end` are still to be looked at
    while (end > reach) {
        // Pieces run from the end backwards. For 100,000 bytes the first starts at 34,464; if its
        // first line feed is at offset 99, the next piece ends at 34,564 and holds the cut line
        // whole.
        const std::uint64_t from = end - std::min(end - reach, kGiveUpPiece);
        piece.resize(static_cast<std::size_t>(end - from));
        std::size_t got = 0;
        while (got < piece.size()) {
            const ssize_t n = ::pread(file.get(), piece.data() + got, piece.size() - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            got += static_cast<std::size_t>(n);
        }
        // Whole lines only: the part before the first line feed belongs to the next piece back.
        std::size_t first = 0;
        if (from > 0) {
            const std::size_t nl = piece.find('\n');
            if (nl == std::string::npos) break;  // a line longer than a piece: no dictation's line
            first = nl + 1;
        }
        for (std::size_t pos = first; pos < piece.size();) {
            std::size_t nl = piece.find('\n', pos);
            if (nl == std::string::npos) nl = piece.size();
            std::string_view line = std::string_view(piece).substr(pos, nl - pos);
            // The text search spares most lines a parse; the parse then makes sure the id is the
            // record's own and not one in a nested object.
            if (line.find(search) != std::string_view::npos && names_dictation(line, id)) {
                // Same length, line feed untouched: no other line moves, and the file keeps its
                // size.
                const std::string blanks(line.size(), ' ');
                std::size_t put = 0;
                while (put < blanks.size()) {
                    const ssize_t n = ::pwrite(file.get(), blanks.data() + put, blanks.size() - put,
                                               static_cast<off_t>(from + pos + put));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return n < 0 ? errno : EIO;
                    put += static_cast<std::size_t>(n);
                }
                blanked = true;
            }
            pos = nl + 1;
        }
        if (from <= reach) break;
        end = from + first;
    }
    if (blanked) {
        if (int code = sync_file_to_disk(file.get()); code != 0) return code;
    }
    return 0;
}

}  // namespace

Result<bool> give_up_dictation(const std::filesystem::path& data, std::string_view id) {
    std::lock_guard journal(dictation_journal_lock());
    bool first;
    {
        auto& g = given_up();
        std::lock_guard l(g.m);
        // Recorded before the blanking and under the journal lock, so no line of this id can be
        // appended afterwards. Only the first insertion gives true; a repeated call blanks again
        // and returns false.
        first = g.ids.insert(std::string(id)).second;
    }
    remove_kept_audio(data, id);
    bool blanked = false;
    const int code = blank_dictation_lines(data, id, blanked);
    // Counted before the error check, since bytes may have changed even when a later step failed.
    if (blanked) rewrites().fetch_add(1);
    if (code != 0) return fail("history rewrite: " + os_error_text(code));
    return first;
}

bool dictation_given_up(std::string_view id) {
    auto& g = given_up();
    std::lock_guard l(g.m);
    return g.ids.find(id) != g.ids.end();
}

std::uint64_t journal_rewrites() { return rewrites().load(); }

bool data_folder_full(const std::filesystem::path& data) {
    struct statvfs fs {};
    // The data folder may not exist yet (it could not be made): its nearest existing parent holds it.
    std::filesystem::path at = data;
    while (::statvfs(at.c_str(), &fs) != 0) {
        // The root is its own parent, so the comparison ends the climb. If no folder answers, the
        // disk counts as not full.
        if (!at.has_parent_path() || at.parent_path() == at) return false;
        at = at.parent_path();
    }
    constexpr std::uint64_t kRoom = 64u << 10;  // less than a few seconds of kept sound and its lines
    // With 4,096-byte blocks, 15 free ones (61,440 bytes) count as full and 16 (65,536) do not.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < kRoom;
}

bool is_dictation_history_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A line that doesn't parse, or has no text `kind`, does not survive.
bool kind_survives_forgetting(std::string_view line) {
    json::Value v;
    std::string error;
    if (!json::parse_value_text(line, v, error) || !v.is_object()) return false;
    auto it = v.find("kind");
    if (it == v.end() || !it->is_string()) return false;
    const auto& kind = it->get_ref<const std::string&>();
    return kind == "owner" || kind == "unsent" || kind == "deleted";
}

std::string os_error_text(int error_number) {
    char buf[256];
    // This strerror_r returns the text and may leave `buf` unused, so only the returned pointer is
    // read. Error 28 on Linux gives "No space left on device (os error 28)".
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return std::string(text ? text : "unknown error") + " (os error " + std::to_string(error_number) + ")";
}

std::string history_sync_error_text(int error_number) { return "history sync: " + os_error_text(error_number); }

Status append_dictation_record_kept(const std::filesystem::path& data, const records::KeptRecord& record) {
    return append_line(data, records::journal_line(record), false, true);
}

void hide_dictation_audio(const std::filesystem::path& data, std::string id) {
    {
        auto& h = hidden();
        std::lock_guard g(h.m);
        // Added before the removal, so a kept line that comes later is refused and its audio
        // removed.
        h.ids.insert(id);
    }
    remove_kept_audio(data, id);
}
Status append_dictation_record_heard(const std::filesystem::path& data, const records::HeardRecord& record) {
    return append_line(data, records::journal_line(record), false);
}
Status append_dictation_record_said(const std::filesystem::path& data, const records::SaidRecord& record) {
    return append_line(data, records::journal_line(record), false);
}
Status append_dictation_record_outcome(const std::filesystem::path& data, const records::OutcomeRecord& record) {
    return append_line(data, records::journal_line(record), false);
}
Status append_dictation_record_mark(const std::filesystem::path& data, const records::MarkRecord& record) {
    // Only an unsent mark is still written for a forgotten dictation; other marks are dropped.
    return append_line(data, records::journal_line(record), record.kind == records::MarkKind::Unsent);
}
Status append_dictation_record_owner(const std::filesystem::path& data, const records::OwnerRecord& record) {
    return append_line(data, records::journal_line(record), true);
}
Status append_dictation_record_measured(const std::filesystem::path& data, const records::MeasuredRecord& record) {
    return append_line(data, records::journal_line(record), false);
}

}  // namespace mivo::dictation
