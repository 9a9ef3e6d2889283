// The history listing written from the journal's index.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_set>

#include "core/json/writer.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/resident_pages.hpp"
#include "dictation/delivery/history.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/delivery/journal_time_texts.hpp"
#include "dictation/delivery/journal_tokens.hpp"
#include "dictation/engine/journal.hpp"

namespace mivo::dictation {

using namespace std::string_view_literals;
using namespace journal_parts;

// ---- listing ----

// The order is kept between calls: the dictations listed since, and those whose time was found
// since, are sorted among themselves and merged in.
void JournalIndex::sort_listing() {
    if (!order_dirty_) return;
    std::vector<std::uint32_t> fresh;
    std::size_t kept = 0;
    // This pass compacts order_ in place: the entries that stay keep their relative order, so the
    // front part remains sorted and can serve as one half of the merge below. Deleted records drop
    // out for good, while records marked reorder leave their old place and go to fresh to be
    // sorted again.
    for (std::uint32_t r : order_) {
        Record& rec = records_[r];
        if (rec.l_deleted || rec.reorder) {
            rec.in_order = false;
            if (!rec.l_deleted) fresh.push_back(r);
            rec.reorder = false;
            continue;
        }
        order_[kept++] = r;
    }
    order_.resize(kept);
    for (std::uint32_t r : pending_) {
        Record& rec = records_[r];
        rec.reorder = false;
        // A pending record that still has its place in order_ is passed over, since adding it
        // again would list it twice.
        if (!rec.l_deleted && !rec.in_order) fresh.push_back(r);
    }
    pending_.clear();
    pending_.shrink_to_fit();
    // Sorted by a small key first (the time's milliseconds), the records looked at only on a tie.
    struct Key {
        std::uint64_t ms;
        std::uint32_t r;
        std::uint32_t kind;
    };
    std::vector<Key> keys;
    reserve_large(keys, fresh.size());
    for (std::uint32_t r : fresh) keys.push_back({records_[r].at, r, static_cast<std::uint32_t>(records_[r].at_kind)});
    // Swapping with an empty vector gives the memory back at once, before order_ grows; clear()
    // would keep the capacity.
    std::vector<std::uint32_t>().swap(fresh);
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
        constexpr auto canonical = static_cast<std::uint32_t>(AtKind::canonical);
        // The larger time comes first, so the newest is listed first. The milliseconds are
        // comparable only when both times are canonical; other kinds and equal times go to
        // listed_before. This shortcut has to agree with listed_before, because the merge below
        // uses that alone.
        if (a.kind == canonical && b.kind == canonical && a.ms != b.ms) return a.ms > b.ms;
        return listed_before(records_[a.r], records_[b.r]);
    });
    // Everything before mid is the old sorted run and everything from mid on is the newly sorted
    // one.
    const std::size_t mid = order_.size();
    reserve_large(order_, mid + keys.size());
    for (const Key& k : keys) {
        order_.push_back(k.r);
        records_[k.r].in_order = true;
    }
    std::vector<Key>().swap(keys);
    // The merge needs both runs sorted by the very comparison it is given, so a change to
    // listed_before must also hold for the entries already kept in order_.
    std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(mid), order_.end(),
                       [this](std::uint32_t a, std::uint32_t b) { return listed_before(records_[a], records_[b]); });
    order_dirty_ = false;
}

void JournalIndex::clear_forgotten_audio(const std::filesystem::path& data) {
    for (std::uint32_t r : deleted_) {
        Record& rec = records_[r];
        // gone_checked is set only when unlink reports that no such file exists. A successful
        // removal is therefore followed by one more try on the next call, which settles it, and a
        // removal that failed for another reason is tried again on each call.
        if (rec.gone_checked || !rec.id_ok) continue;
        const auto path = data / records::kept_audio_path(id_of(rec));
        if (::unlink(path.c_str()) != 0 && errno == ENOENT) rec.gone_checked = true;
    }
}

// Whether each named kept audio file is there: the folder is listed again only when it changed
// since (its change time two seconds or more in the past, so that a change within the same tick of
// the file system's clock is not missed); otherwise only the files named since are looked at.
void JournalIndex::check_audio_files(const std::filesystem::path& data) {
    const auto folder = dictations_dir(data);
    struct stat st {};
    DirStamp now{};
    if (::stat(folder.c_str(), &st) == 0) {
        // The stamp is taken before the folder is read, so that a file added or removed during the
        // reading gives a different stamp at the next call. If stat fails, now stays invalid and
        // the full listing below is taken.
        now = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec, true};
    }
    timespec clock_now{};
    ::clock_gettime(CLOCK_REALTIME, &clock_now);
    // Whole seconds are compared: a folder changed in second 100 is settled from second 102 on,
    // while at 101 it is still listed in full. A clock set back before the folder's time gives a
    // negative difference, which also means a full listing.
    const bool settled = now.valid && clock_now.tv_sec - now.sec >= 2;
    const bool same = settled && dir_.valid && dir_.dev == now.dev && dir_.ino == now.ino && dir_.sec == now.sec &&
                      dir_.nsec == now.nsec;
    std::string name;
    auto file_name = [&](const Record& rec) -> const std::string& {
        name.assign(id_of(rec));
        name.append(".ogg");
        return name;
    };
    if (same) {
        for (auto& rec : records_) {
            // With the folder unchanged, earlier results stand, and only records not yet looked at
            // cost a stat.
            if (!rec.audio_named || rec.audio_checked) continue;
            struct stat f {};
            const auto path = folder / file_name(rec);
            rec.audio_file = ::stat(path.c_str(), &f) == 0 && S_ISREG(f.st_mode);
            rec.audio_checked = true;
        }
        return;
    }
    std::unordered_set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        const int dfd = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            bool regular = e->d_type == DT_REG;
            // Some file systems give no type with the entry, and a link says nothing of its
            // target. Both are asked for with fstatat, which follows links here, so the answer
            // matches that of the stat in the branch above.
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat f {};
                regular = ::fstatat(dfd, e->d_name, &f, 0) == 0 && S_ISREG(f.st_mode);
            }
            if (regular) names.emplace(e->d_name);
        }
        ::closedir(dir);
    }
    for (auto& rec : records_) {
        if (!rec.audio_named) continue;
        // The test for an empty set comes first to spare building a file name for each record when
        // the folder holds no files or can't be opened.
        rec.audio_file = !names.empty() && names.contains(file_name(rec));
        rec.audio_checked = true;
    }
    // An unsettled stamp is not kept, which makes the next call list the folder again.
    dir_ = settled ? now : DirStamp{};
}

void JournalIndex::write_listing(const std::filesystem::path& data, LineSource& lines, std::string& out,
                                 std::optional<std::size_t> newest) {
    // Removal goes first because it changes the folder's modification time, which
    // check_audio_files is about to compare. Sorting must be done before order_ is counted or
    // walked.
    clear_forgotten_audio(data);
    sort_listing();
    check_audio_files(data);
    TimeTexts times;
    std::string scratch_text, scratch_other;
    // With newest set to 2 and five dictations listed, the answer is an object with total 5 and an
    // array of two; without it, the answer is the bare array.
    if (newest) {
        out.append("{\"total\":"sv);
        append_u64(out, order_.size());
        out.append(",\"newest\":"sv);
    }
    out.push_back('[');
    bool first = true;
    std::size_t written = 0;
    for (std::uint32_t r : order_) {
        if (newest && written++ >= *newest) break;
        const Record& rec = records_[r];
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":"sv);
        append_text(out, id_of(rec));
        out.append(",\"at\":"sv);
        if (rec.at_kind == AtKind::canonical) {
            out.push_back('"');
            out.append(times(rec.at));
            out.push_back('"');
        } else {
            char buf[24];
            json::append_string(out, time_text(rec.at_kind, rec.at, buf));
        }
        // The other wording: the last said text, else the last heard text.
        const Token other = text_at(lines, rec.other, rec.other_said ? "said"sv : "heard"sv);
        out.append(",\"text\":"sv);
        if (rec.text != kNowhere) {
            const Token text = text_at(lines, rec.text, "text"sv);
            append_token(out, text);
            out.append(",\"heard\":"sv);
            bool shown = false;
            if (!other.raw.empty() && !text.raw.empty()) {
                const auto c = trimmed(token_text(other, scratch_other));
                shown = !c.empty() && c != trimmed(token_text(text, scratch_text));
            }
            if (shown) append_token(out, other);
            else out.append("null"sv);
        } else {
            // Without a text of its own the dictation shows its other wording as the text, and
            // heard is null so that the same words are not given twice.
            append_token(out, other);
            out.append(",\"heard\":null"sv);
        }
        out.append(",\"language\":"sv);
        append_token(out, text_at(lines, rec.language, "language"sv));
        out.append(",\"app\":"sv);
        append_token(out, text_at(lines, rec.app, "app"sv));
        out.append(",\"ms\":"sv);
        if (rec.has_ms) append_u64(out, rec.ms);
        else out.append("null"sv);
        out.append(rec.audio_named && rec.audio_file ? ",\"audio\":true"sv : ",\"audio\":false"sv);
        if (rec.reason != kNowhere) {
            const Token reason = text_at(lines, rec.reason, "reason"sv);
            // Unlike the members above, which are written as null when they have no value, reason
            // is left out altogether.
            if (!reason.raw.empty()) {
                out.append(",\"reason\":"sv);
                append_token(out, reason);
            }
        }
        out.push_back('}');
    }
    out.push_back(']');
    if (newest) out.push_back('}');
}

bool JournalIndex::listed_with_audio(const std::filesystem::path& data, std::string_view id) {
    clear_forgotten_audio(data);
    if (slots_.empty()) return false;
    // Open addressing with linear probing: a slot holds the record's index plus one, and 0 marks a
    // free slot, so 5 means records_[4]. The mask works only while the table's size is a power of
    // two, and the search for an unknown id ends only at a free slot. The empty table is turned
    // away first because it has no slot to look at.
    std::size_t at = std::hash<std::string_view>{}(id) & (slots_.size() - 1);
    while (slots_[at] != 0) {
        Record& rec = records_[slots_[at] - 1];
        if (id_of(rec) == id) {
            if (!rec.listed || rec.l_deleted || !rec.audio_named) return false;
            struct stat f {};
            const auto path = dictations_dir(data) / (std::string(id) + ".ogg");
            // The file itself is looked at instead of audio_file, which holds only what the last
            // listing found.
            return ::stat(path.c_str(), &f) == 0 && S_ISREG(f.st_mode);
        }
        at = (at + 1) & (slots_.size() - 1);
    }
    return false;
}

}  // namespace mivo::dictation
