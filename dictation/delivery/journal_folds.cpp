#include "dictation/delivery/journal_folds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/runtime/unique_fd.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/utf8.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/time_format.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {
namespace {

const std::string* string_member(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::optional<std::string> opt_string(const json::Value& obj, const char* key) {
    if (const auto* s = string_member(obj, key)) return *s;
    return std::nullopt;
}

std::optional<std::uint64_t> opt_u64(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Names of the regular files (links followed) directly in a folder; empty when it cannot be listed.
std::unordered_set<std::string> regular_files(const std::filesystem::path& folder) {
    std::unordered_set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    int dfd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            regular = ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names.emplace(e->d_name);
    }
    ::closedir(dir);
    return names;
}

// In a sending line, a known key must hold its kind of value or null.
bool sending_types_hold(const json::Value& obj) {
    static constexpr const char* texts[] = {"at", "kind", "user", "heard", "said", "text",
                                            "language", "audio", "outcome", "cleanup", "tripped"};
    for (const char* key : texts) {
        auto it = obj.find(key);
        if (it != obj.end() && !it->is_null() && !it->is_string()) return false;
    }
    for (const char* key : {"ms", "waitMs"}) {
        auto it = obj.find(key);
        if (it != obj.end() && !it->is_null() && !it->is_number_unsigned()) return false;
    }
    return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < len) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(text.data(), next, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = len;
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(text.data(), start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// ---- listing ----

void ListingFold::apply(const json::Value& line) {
    const std::string* id = string_member(line, "id");
    if (!id) return;
    if (const auto* kind = string_member(line, "kind"); kind && *kind == "deleted") {
        if (deleted_set_.insert(*id).second) deleted_.push_back(*id);
        return;
    }
    if (!line.contains("said") && !line.contains("heard") && !line.contains("audio")) return;
    auto [it, fresh] = index_.try_emplace(*id, items_.size());
    if (fresh) {
        items_.emplace_back();
        items_.back().entry.id = *id;
    }
    Item& item = items_[it->second];
    auto& e = item.entry;
    if (e.at.empty())
        if (const auto* at = string_member(line, "at")) e.at = *at;
    if (const auto* text = string_member(line, "text")) {
        e.text = *text;
        if (const auto* said = string_member(line, "said")) item.last_said = *said;
        if (const auto* app = string_member(line, "app")) e.app = *app;
    } else if (const auto* heard = string_member(line, "heard")) {
        item.last_heard = *heard;
    }
    if (const auto* language = string_member(line, "language")) e.language = *language;
    if (const auto* audio = string_member(line, "audio")) {
        e.ms = opt_u64(line, "ms");
        item.last_audio = *audio;
    }
}

std::vector<records::HistoryEntry> ListingFold::finish(const std::filesystem::path& data) const {
    for (const auto& id : deleted_) {
        if (!is_dictation_history_id(id)) continue;
        std::error_code ignored;
        std::filesystem::remove(data / records::kept_audio_path(id), ignored);
    }
    // Ordered first as pointers, so that only the finished entries are built, once each.
    std::vector<const Item*> order;
    order.reserve(items_.size());
    for (const auto& item : items_)
        if (!deleted_set_.contains(item.entry.id)) order.push_back(&item);
    std::sort(order.begin(), order.end(), [](const Item* a, const Item* b) {
        const auto& x = a->entry;
        const auto& y = b->entry;
        if (x.at.empty() != y.at.empty()) return y.at.empty();
        if (x.at != y.at) return x.at > y.at;
        return x.id > y.id;
    });
    std::optional<std::unordered_set<std::string>> files;  // listed once, when some entry needs it
    std::vector<records::HistoryEntry> out;
    out.reserve(order.size());
    for (const Item* item : order) {
        auto& e = out.emplace_back(item->entry);
        const std::optional<std::string>& candidate = item->last_said ? item->last_said : item->last_heard;
        if (!e.text) {
            e.text = candidate;
        } else if (candidate) {
            auto c = trim_unicode_space(*candidate);
            if (!c.empty() && c != trim_unicode_space(*e.text)) e.heard = *candidate;
        }
        e.audio = false;
        if (item->last_audio && is_dictation_history_id(e.id) && *item->last_audio == records::kept_audio_path(e.id)) {
            if (!files) files = regular_files(dictations_dir(data));
            e.audio = files->contains(e.id + ".ogg");
        }
    }
    return out;
}

// ---- sending ----

void SendingFold::apply(const json::Value* value) {
    const std::uint64_t number = line_++;
    (void)number;  // tallies are created in line order, so their place in `tallies_` is the order
    if (!value || !value->is_object() || !sending_types_hold(*value)) return;
    auto id_it = value->find("id");
    if (id_it == value->end() || !id_it->is_string()) return;
    const auto& id = id_it->get_ref<const std::string&>();
    if (id.empty()) return;
    auto [it, fresh] = index_.try_emplace(id, tallies_.size());
    if (fresh) {
        tallies_.emplace_back();
        tallies_.back().id = id;
    }
    Tally& t = tallies_[it->second];
    const json::Value& line = *value;
    const std::string* kind = string_member(line, "kind");
    if (!kind) {
        const std::string* at = string_member(line, "at");
        auto at_or_empty = [&] { return at ? *at : std::string(); };
        if (const auto* heard = string_member(line, "heard")) {
            if (!t.heard) t.heard = *heard;
            if (!t.said_at) t.said_at = at_or_empty();
        }
        if (const auto* said = string_member(line, "said")) {
            t.heard = *said;
            t.pasted = opt_string(line, "text");
            if (at) t.said_at = *at;
        }
        if (const auto* audio = string_member(line, "audio")) {
            t.audio = *audio;
            t.ms = opt_u64(line, "ms");
            if (!t.user) t.user = opt_string(line, "user");
            if (!t.said_at) t.said_at = at_or_empty();
        }
        if (const auto* language = string_member(line, "language")) t.language = *language;
        return;
    }
    if (*kind == "owner") {
        t.user = opt_string(line, "user");
    } else if (*kind == "measured") {
        t.measurement = records::Measured{opt_u64(line, "waitMs"), opt_string(line, "cleanup"),
                                          opt_string(line, "tripped"), opt_string(line, "outcome")};
    } else if (*kind == "uploaded" || *kind == "gone" || *kind == "refused") {
        t.done = true;
    } else if (*kind == "deleted") {
        t.deleted = true;
        t.unsent = false;
    } else if (*kind == "unsent") {
        t.unsent = true;
    }
}

records::UnsentAnswer SendingFold::choose(std::uint64_t now_ms) const {
    records::UnsentAnswer answer;
    const std::string cutoff = format_utc_ms(now_ms > kSendDelayMs ? now_ms - kSendDelayMs : std::uint64_t{0});
    for (const auto& t : tallies_) {
        if (t.deleted) {
            if (!t.unsent) answer.deletes.push_back({t.id, t.user});
            continue;
        }
        if (!t.user || t.done || !t.said_at || t.said_at->empty()) continue;
        if (t.measurement || *t.said_at <= cutoff) {
            records::UnsentEntry e;
            e.id = t.id;
            e.user = *t.user;
            e.said_at = *t.said_at;
            e.heard = t.heard;
            e.pasted = t.pasted;
            e.language = t.language;
            e.ms = t.ms;
            e.audio = t.audio;
            if (t.measurement) e.set_measured(*t.measurement);
            answer.unsent.push_back(std::move(e));
            continue;
        }
        if (auto when = read_journal_time(*t.said_at)) {
            std::uint64_t due = *when + kSendDelayMs;
            if (!answer.next_due_ms || *answer.next_due_ms > due) answer.next_due_ms = due;
        }
    }
    return answer;
}

// ---- one text of lines ----

void fold_journal_text(std::string_view text, ListingFold* listing, SendingFold* sending) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        json::Value strict;
        std::string error;
        bool strict_ok = !line.empty() && json::parse_value_text(line, strict, error) && strict.is_object();
        if (sending) sending->apply(strict_ok ? &strict : nullptr);
        if (!listing) continue;
        if (strict_ok) {
            listing->apply(strict);
        } else if (!line.empty()) {
            // A line the strict reader refuses (a key given twice) still counts for the history.
            auto loose = json::Value::parse(line.begin(), line.end(), nullptr, false);
            if (!loose.is_discarded() && loose.is_object()) listing->apply(loose);
        }
    }
}

// ---- kept folds ----
namespace {

constexpr std::size_t kTailCheck = 256;

struct KeptFolds {
    std::filesystem::path data;
    std::uint64_t generation = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t consumed = 0;  // bytes folded, always up to a line end
    std::string tail;            // the last bytes folded, to notice a file rewritten in place
    ListingFold listing;
    SendingFold sending;
};

struct FoldCache {
    std::mutex m;
    std::uint64_t generation = 1;
    std::unique_ptr<KeptFolds> folds;
};

FoldCache& fold_cache() {
    static FoldCache c;
    return c;
}

// Reads [offset, offset + size) of the file; false with errno set on failure.
bool read_at(int fd, std::uint64_t offset, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
}

std::string read_error(int code) { return "history read: " + os_error_text(code); }
constexpr std::string_view kNotUtf8 = "history read: the journal is not valid UTF-8 text";

}  // namespace

void journal_replaced() {
    auto& c = fold_cache();
    std::lock_guard g(c.m);
    ++c.generation;
}

Status with_current_folds(const std::filesystem::path& data, bool lock_journal,
                          const std::function<void(const FoldView&)>& use) {
    auto& cache = fold_cache();
    // The journal's lock first, as a rewrite takes it before telling the cache (journal_replaced):
    // the other order could deadlock a rewrite against a reading.
    std::unique_lock<std::mutex> journal_lock;
    if (lock_journal) journal_lock = std::unique_lock(dictation_journal_lock());
    std::lock_guard g(cache.m);

    auto& kept = cache.folds;
    if (!kept || kept->data != data) {
        kept = std::make_unique<KeptFolds>();
        kept->data = data;
        kept->generation = cache.generation;
    }
    int raw;
    do {
        raw = ::open(dictation_journal_path(data).c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno != ENOENT) return fail(read_error(errno));
        kept = std::make_unique<KeptFolds>();
        kept->data = data;
        kept->generation = cache.generation;
        use(FoldView{kept->listing, kept->sending});
        return {};
    }
    UniqueFd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(read_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    bool same = kept->generation == cache.generation && kept->dev == st.st_dev && kept->ino == st.st_ino &&
                size >= kept->consumed;
    if (same && !kept->tail.empty()) {
        std::string now_there;
        if (!read_at(file.get(), kept->consumed - kept->tail.size(), now_there, kept->tail.size()))
            return fail(read_error(errno));
        same = now_there == kept->tail;
    }
    if (!same) {
        kept = std::make_unique<KeptFolds>();
        kept->data = data;
        kept->generation = cache.generation;
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
    }
    std::string fresh;
    if (!read_at(file.get(), kept->consumed, fresh, static_cast<std::size_t>(size - kept->consumed)))
        return fail(read_error(errno));
    if (journal_lock.owns_lock()) journal_lock.unlock();
    if (!json::valid_utf8(fresh)) return fail(std::string(kNotUtf8));

    const std::size_t last_nl = fresh.rfind('\n');
    const std::size_t whole = last_nl == std::string::npos ? 0 : last_nl + 1;
    fold_journal_text(std::string_view(fresh).substr(0, whole), &kept->listing, &kept->sending);
    kept->consumed += whole;
    if (whole > 0) {
        std::string joined = kept->tail + fresh.substr(0, whole);
        kept->tail = joined.substr(joined.size() - std::min(joined.size(), kTailCheck));
    }
    if (whole == fresh.size()) {
        use(FoldView{kept->listing, kept->sending});
        return {};
    }
    // A last line without its line end (cut short, or written by hand): it counts for this call
    // only, so that once it is ended it is folded as a whole line.
    ListingFold listing = kept->listing;
    SendingFold sending = kept->sending;
    fold_journal_text(std::string_view(fresh).substr(whole), &listing, &sending);
    use(FoldView{listing, sending});
    return {};
}

}  // namespace mivo::dictation
